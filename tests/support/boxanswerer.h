#pragma once

// Clicks OK on every modal box as soon as it shows, recording what it said.

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

class BoxAnswerer : public QObject {
    Q_OBJECT

public:
    struct Box {
        QString text;
        QString caption;
        QMessageBox::Icon icon;
        bool mainFormVisible; // the application's main form, when the box showed
    };

    BoxAnswerer();
    QList<Box> boxes;

    QStringList texts() const;
    QList<QMessageBox::Icon> icons() const;

private:
    void answer();
    QTimer m_poll;
};
