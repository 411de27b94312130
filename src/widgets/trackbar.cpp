#include "widgets/trackbar.h"

#include "widgets/accessible.h"

#include <QKeyEvent>

TTrackBar::TTrackBar(int min, int max, int position, QWidget *parent)
    : QSlider(Qt::Vertical, parent)
{
    InstallAccessibleInterfaces();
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

void TTrackBar::keyPressEvent(QKeyEvent *event)
{
    // Qt's inverted controls turn Left and Right over along with Up and Down;
    // on this slider Right moves like Down (towards Max) and Left like Up.
    const int key = event->key();
    if (key == Qt::Key_Left || key == Qt::Key_Right) {
        QKeyEvent vertical(event->type(), key == Qt::Key_Left ? Qt::Key_Up : Qt::Key_Down,
                           event->modifiers(), event->text(), event->isAutoRepeat(),
                           ushort(event->count()));
        QSlider::keyPressEvent(&vertical);
        event->setAccepted(vertical.isAccepted());
        return;
    }
    QSlider::keyPressEvent(event);
}
