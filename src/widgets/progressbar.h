#pragma once

// A horizontal bar over 0..100 drawn as one continuous fill, no text.

#include "widgets/repaintbatch.h"

#include <QProgressBar>

class TProgressBar : public QProgressBar {
    Q_OBJECT

public:
    explicit TProgressBar(QWidget *parent) : QProgressBar(parent)
    {
        setRange(0, 100);
        setValue(0);
        setTextVisible(false);
        setOrientation(Qt::Horizontal);
        setFocusPolicy(Qt::NoFocus);
    }

    int Position() const { return value(); }
    void SetPosition(int position)
    {
        if (position == value())
            return;
        // QProgressBar repaints at once when its value changes visibly, which
        // paints and flushes the whole window in the middle of a poll tick;
        // held, it is repainted with the rest.
        const RepaintHold repaint(this);
        setValue(position);
    }
};
