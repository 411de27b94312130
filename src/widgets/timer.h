#pragma once

// A periodic timer of the GUI thread, exact and without drift:
// - one tick every Interval ms counted from the last start; the handler's own
//   time does not move later ticks (while it stays below one interval);
// - assigning the Interval it already has does nothing; a different one
//   restarts the countdown when enabled, and is only recorded when not;
// - Enabled true starts the countdown, false stops the ticks at once;
// - at most one tick is ever pending: a late one is delivered once;
// - an error thrown by OnTimer is shown, and the ticks go on.

#include "widgets/events.h"

#include <QBasicTimer>
#include <QObject>

class QSocketNotifier;

class TTimer : public QObject {
    Q_OBJECT

public:
    explicit TTimer(QObject *owner, int interval = 1000);
    ~TTimer() override;

    int Interval() const { return m_interval; }
    void SetInterval(int interval);
    bool Enabled() const { return m_enabled; }
    void SetEnabled(bool enabled);

    TNotifyEvent OnTimer;

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void restart();
    void expired();

    QBasicTimer m_timer;
    // Linux: a timerfd watched by the event loop stands in for m_timer.
    int m_timerFd = -1;
    QSocketNotifier *m_notifier = nullptr;
    int m_interval;
    bool m_enabled = false;
};
