#include "widgets/timer.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimerEvent>

#ifdef Q_OS_LINUX
#include <cstdint>
#include <sys/timerfd.h>
#include <unistd.h>
#endif

TTimer::TTimer(QObject *owner, int interval) : QObject(owner), m_interval(interval)
{
#ifdef Q_OS_LINUX
    // Qt's event loop rounds each wait for a timer up to a whole millisecond,
    // counted from when it goes to sleep: a tick that follows other work (the
    // repaint after a keystroke, the previous tick) comes up to 1 ms late. The
    // kernel's timer wakes the loop through its descriptor on time and keeps
    // the period's phase by itself.
    m_timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_timerFd >= 0) {
        m_notifier = new QSocketNotifier(m_timerFd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &TTimer::expired);
    }
#endif
}

TTimer::~TTimer()
{
    delete m_notifier;
#ifdef Q_OS_LINUX
    if (m_timerFd >= 0)
        close(m_timerFd);
#endif
}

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
    // An interval of 0 means no ticks, not continuous ones.
    const bool ticking = m_enabled && m_interval > 0;
#ifdef Q_OS_LINUX
    if (m_timerFd >= 0) {
        // Arming or disarming also drops expirations not yet read.
        itimerspec period{};
        if (ticking) {
            period.it_interval.tv_sec = m_interval / 1000;
            period.it_interval.tv_nsec = long(m_interval % 1000) * 1000000;
            period.it_value = period.it_interval;
        }
        timerfd_settime(m_timerFd, 0, &period, nullptr);
        return;
    }
#endif
    // A precise timer keeps its phase (Qt's coarse one fires up to 5 % early
    // and drifts).
    if (ticking)
        m_timer.start(m_interval, Qt::PreciseTimer, this);
}

void TTimer::expired()
{
#ifdef Q_OS_LINUX
    // Nothing to read: re-armed since the loop saw it readable. However many
    // periods have passed, one tick.
    std::uint64_t periods = 0;
    if (read(m_timerFd, &periods, sizeof periods) != sizeof periods || !m_enabled)
        return;
    // No tick within a tick: while the handler runs a loop of its own (a
    // message box), a tick that falls due waits and comes once afterwards.
    m_notifier->setEnabled(false);
    const QPointer<TTimer> alive(this);
    Fire(OnTimer, this);
    if (alive)
        m_notifier->setEnabled(true);
#endif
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
