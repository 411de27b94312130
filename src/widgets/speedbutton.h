#pragma once

// A latching button worked by the mouse alone. A click turns Down over and
// then raises OnClick, so the handler sees the new state; setting Down from
// code raises nothing; a double click is two clicks; a release away from the
// button does nothing. Down, it is drawn plainly pressed: sunken, with a
// checkered face. A screen reader's press or toggle action is such a click.

#include "widgets/events.h"

#include <QPushButton>

class TSpeedButton : public QPushButton {
    Q_OBJECT

public:
    TSpeedButton(const QString &caption, QWidget *parent);

    bool Down() const { return isChecked(); }
    void SetDown(bool down) { setChecked(down); }

    TNotifyEvent OnClick;

protected:
    void paintEvent(QPaintEvent *event) override;
};
