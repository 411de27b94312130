#include "windowprobe.h"

#include "stats.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>

namespace {

long peakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Usage {
    std::int64_t cpuNs; // user and system
    long switches;      // voluntary: each one a sleep and a wake-up
};

Usage usage()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ns = [](const timeval &t) {
        return std::int64_t(t.tv_sec) * 1000000000 + t.tv_usec * 1000;
    };
    return {ns(u.ru_utime) + ns(u.ru_stime), u.ru_nvcsw};
}

} // namespace

WindowProbe::WindowProbe(int argc, char **argv) : m_mainNs(bench::nowNs())
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc)
            m_idleSeconds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--connect") == 0 && i + 1 < argc)
            m_connect = argv[++i];
    }
}

void WindowProbe::watch(QWidget *window, std::function<void()> begin)
{
    m_window = window;
    m_begin = std::move(begin);
    window->installEventFilter(this);
}

bool WindowProbe::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Paint && m_paintNs == 0) {
        m_paintNs = bench::nowNs();
        // Posted now, run once the paint pass (the children, the flush) is over.
        QTimer::singleShot(0, this, &WindowProbe::framePainted);
    }
    return QObject::eventFilter(watched, event);
}

void WindowProbe::framePainted()
{
    const std::int64_t frameNs = bench::nowNs();
    if (startupOnly()) {
        std::printf("STARTUP %lld %lld %lld\n", static_cast<long long>(m_mainNs),
                    static_cast<long long>(m_paintNs), static_cast<long long>(frameNs));
        std::fflush(stdout);
        QCoreApplication::quit();
        return;
    }
    const Usage start = usage();
    m_cpuStartNs = start.cpuNs;
    m_switchesStart = start.switches;
    m_wallStartNs = bench::nowNs();
    if (m_begin)
        m_begin();
    QTimer::singleShot(m_idleSeconds * 1000, Qt::PreciseTimer, this, &WindowProbe::finish);
}

void WindowProbe::tick()
{
    // The start of tick 101 is the end of tick 100 and of what it painted.
    if (++m_ticks == 101)
        m_rssAfter100Kb = peakRssKb();
}

void WindowProbe::finish()
{
    const Usage end = usage();
    const std::int64_t wall = bench::nowNs() - m_wallStartNs;
    std::printf("IDLE %lld %lld %d %ld %ld %ld\n", static_cast<long long>(end.cpuNs - m_cpuStartNs),
                static_cast<long long>(wall), m_ticks, m_rssAfter100Kb, peakRssKb(),
                end.switches - m_switchesStart);
    std::fflush(stdout);
    QCoreApplication::quit();
}
