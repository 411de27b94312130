/*
 * Turns stop and reload requests into flags and provides the waits that a stop cuts short. On
 * POSIX, CatchStopSignals must run first: it blocks the stop signals and stores in g_waitMask a
 * mask that lets them through, which CatchReloadSignal then widens and SleepUntil hands to ppoll.
 * A blocked signal thus gets delivered inside such a wait, where its handler sets a flag for the
 * loop to test. The time helpers are plain arithmetic and touch no shared state.
 */
#include "base/stopsignal.h"

#include <algorithm>
#include <climits>
#include <csignal>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <mmsystem.h>
#else
#include <poll.h>
#endif

namespace {

// Written by a handler, hence volatile sig_atomic_t. Nothing sets it back to 0, so after one stop
// signal each later SleepUntil returns false at once.
volatile std::sig_atomic_t g_stop = 0;

#ifdef _WIN32
HANDLE g_wake = nullptr;

BOOL WINAPI onConsoleEvent(DWORD)
{
    g_stop = 1;
    if (g_wake)
        SetEvent(g_wake);
    return TRUE; // handled: the program's loop ends it itself
}
#else
sigset_t g_waitMask; // the mask inside a wait: the stop signals let through

void onStopSignal(int)
{
    g_stop = 1;
}
#endif

} // namespace

void CatchStopSignals()
{
#ifdef _WIN32
    g_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    // The default scheduler tick is 15.6 ms; 1 ms keeps the sleeps on time.
    timeBeginPeriod(1);
#else
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The caller's old mask is the base of g_waitMask, so other signals the caller had blocked
    // stay blocked inside a wait too.
    sigprocmask(SIG_BLOCK, &stopSignals, &g_waitMask);
    sigdelset(&g_waitMask, SIGINT);
    sigdelset(&g_waitMask, SIGTERM);
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
#endif
}

bool StopRequested()
{
    return g_stop != 0;
}

#ifndef _WIN32
namespace {

volatile std::sig_atomic_t g_reload = 0;

void onReloadSignal(int)
{
    g_reload = 1;
}

} // namespace

void CatchReloadSignal()
{
    sigset_t reload;
    sigemptyset(&reload);
    sigaddset(&reload, SIGHUP);
    sigprocmask(SIG_BLOCK, &reload, nullptr);
    sigdelset(&g_waitMask, SIGHUP);
    struct sigaction action {};
    action.sa_handler = onReloadSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
}

bool ReloadRequested()
{
    return g_reload != 0;
}

bool TakeReloadRequest()
{
    const bool requested = g_reload != 0;
    g_reload = 0;
    return requested;
}
#endif

bool SleepUntil(SteadyClock::time_point deadline)
{
    // The wait's own result is not looked at: whatever ended it, the flag and the clock decide on
    // the next round.
    for (;;) {
        if (g_stop)
            return false;
        const auto now = SteadyClock::now();
        if (deadline <= now)
            return true;
#ifdef _WIN32
        WaitForSingleObject(g_wake, static_cast<DWORD>(MillisecondsUntil(deadline, now)));
#else
        const timespec wait = TimeUntil(deadline, now);
        ppoll(nullptr, 0, &wait, &g_waitMask);
#endif
    }
}

SteadyClock::time_point NextDeadline(SteadyClock::time_point previous,
                                     SteadyClock::duration interval, SteadyClock::time_point now)
{
    const auto next = previous + interval;
    if (next > now)
        return next;
    // The division counts whole intervals passed. With previous 0, interval 10 and now 25 it gives
    // 2 + 1 = 3, so 30; now exactly 20 also gives 30. The interval must not be zero.
    return previous + interval * ((now - previous) / interval + 1);
}

timespec TimeUntil(SteadyClock::time_point deadline, SteadyClock::time_point now)
{
    using namespace std::chrono;
    const auto ns = std::max<long long>(duration_cast<nanoseconds>(deadline - now).count(), 0);
    return {static_cast<std::time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

int MillisecondsUntil(SteadyClock::time_point deadline, SteadyClock::time_point now)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

#ifndef _WIN32
const sigset_t &StopWaitMask()
{
    return g_waitMask;
}
#endif
