#pragma once

// A framed area: an outer lowered and an inner raised bevel, one pixel each,
// filled with the button face colour. Not a tab stop itself.

#include "widgets/accessible.h"

#include <QWidget>

class TPanel : public QWidget {
    Q_OBJECT

public:
    explicit TPanel(QWidget *parent) : QWidget(parent)
    {
        InstallAccessibleInterfaces();
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *event) override;
};
