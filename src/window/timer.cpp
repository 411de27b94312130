#include "timer.h"

#include <QTimerEvent>

TTimer::TTimer(QObject *owner, int interval) : QObject(owner), m_interval(interval) {}

void TTimer::SetInterval(int interval)
{
    if (interval == m_interval)
        return; // QTimer would restart the countdown here
    m_interval = interval;
    restart();
}

void TTimer::SetEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    restart();
}

void TTimer::restart()
{
    m_timer.stop();
    // A precise timer keeps its phase (Qt's coarse one fires up to 5 % early
    // and drifts); an interval of 0 means no ticks, not continuous ones.
    if (m_enabled && m_interval > 0)
        m_timer.start(m_interval, Qt::PreciseTimer, this);
}

void TTimer::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    if (!m_enabled)
        return;
    Fire(OnTimer, this);
}
