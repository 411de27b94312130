#pragma once

// A picture, the control as large as the picture. Drawn transparently, the
// picture's bottom-left colour is left out so the window shows through.

#include "widgets/accessible.h"

#include <QPixmap>
#include <QWidget>

class TImage : public QWidget {
    Q_OBJECT

public:
    explicit TImage(QWidget *parent) : QWidget(parent)
    {
        InstallAccessibleInterfaces();
        setFocusPolicy(Qt::NoFocus);
    }

    void SetPicture(const QImage &picture, bool transparent);
    const QPixmap &Picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap m_picture;
};
