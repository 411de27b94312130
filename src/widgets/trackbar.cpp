#include "widgets/trackbar.h"

TTrackBar::TTrackBar(int min, int max, int position, QWidget *parent)
    : QSlider(Qt::Vertical, parent)
{
    setRange(min, max);
    setValue(position);
    setInvertedAppearance(true); // minimum at the top
    setInvertedControls(true);   // and Down moves towards the maximum
    setSingleStep(1);
    setPageStep(2);
    setTickPosition(QSlider::TicksRight);
    setTickInterval(1);
    setFocusPolicy(Qt::StrongFocus);
    // Connected after the set-up above: building the slider raises nothing.
    connect(this, &QSlider::valueChanged, this, [this] { change(); });
    connect(this, &QSlider::actionTriggered, this, [this] { m_actionPending = true; });
    connect(this, &QSlider::sliderReleased, this, [this] { change(); });
}

void TTrackBar::change()
{
    m_actionPending = false;
    Fire(OnChange, this);
}

bool TTrackBar::event(QEvent *e)
{
    // A user action that did not move the value (a key at a limit) still
    // counts as a movement: report it once the event has been handled.
    m_actionPending = false;
    const bool handled = QSlider::event(e);
    if (m_actionPending)
        change();
    return handled;
}
