#pragma once

// A vertical slider, minimum at the top: Down and Right arrows add one, Up
// and Left take one away, the page keys
// move by PageSize, tick marks on the right. OnChange fires for every movement
// by the user, mouse or keys, once Position holds the new value, also when
// the position stays (the end of a drag, a key at a limit), and when code
// assigns a different Position. FromBottom counts the position from the
// bottom end up (0 at the bottom, Max - Min at the top): a screen reader's
// value, raised by Up as the user sees the thumb rise.

#include "widgets/events.h"

#include <QSlider>

class TTrackBar : public QSlider {
    Q_OBJECT

public:
    TTrackBar(int min, int max, int position, QWidget *parent);

    int Min() const { return minimum(); }
    int Max() const { return maximum(); }
    int Position() const { return value(); }
    void SetPosition(int position) { setValue(position); }
    int FromBottom() const { return Max() - Position(); }
    void SetFromBottom(int steps) { SetPosition(Max() - qBound(0, steps, Max() - Min())); }

    TNotifyEvent OnChange;

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void change();

    bool m_actionPending = false;
};
