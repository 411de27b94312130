#pragma once

// What the desktop benchmarks watch in a window process, the panel's and the
// bare baseline window's alike, so that both are measured the same way.
//
//   --startup        print "STARTUP <main> <first paint> <first frame>" (CLOCK_MONOTONIC
//                    nanoseconds) and end: the first paint is the window's first
//                    QEvent::Paint, the first frame the end of that paint pass
//   --idle SECONDS   once the window has painted, start the subject's work (the
//                    panel connects, the bare window starts its timer), then after
//                    SECONDS print "IDLE <CPU ns, user + system> <wall ns> <ticks>
//                    <peak RSS kB after 100 ticks> <peak RSS kB at the end>
//                    <voluntary context switches>" and end

#include <QObject>

#include <cstdint>
#include <functional>

class QWidget;

class WindowProbe : public QObject {
    Q_OBJECT

public:
    WindowProbe(int argc, char **argv); // reads the options above
    bool startupOnly() const { return m_idleSeconds <= 0; }
    // The value of --connect, when given.
    const char *connectAddress() const { return m_connect; }

    // Watches `window`; `begin` starts the subject's work in idle mode.
    void watch(QWidget *window, std::function<void()> begin);
    // The subject calls this at the start of each tick of its timer.
    void tick();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void framePainted();
    void finish();

    std::int64_t m_mainNs;
    std::int64_t m_paintNs = 0;
    int m_idleSeconds = 0;
    const char *m_connect = "";
    QWidget *m_window = nullptr;
    std::function<void()> m_begin;
    std::int64_t m_cpuStartNs = 0;
    long m_switchesStart = 0;
    std::int64_t m_wallStartNs = 0;
    int m_ticks = 0;
    long m_rssAfter100Kb = 0;
};
