#pragma once

// Ending a program between two pieces of work: Ctrl+C and SIGTERM (a console
// close or Ctrl+Break on Windows) only set one flag, which ends a wait, or
// keeps the next one from starting. Sleeps are to an absolute time on the
// steady clock, so a rhythm does not drift.

#include <chrono>
#include <ctime>
#include <time.h> // timespec: MinGW declares it here, not in namespace std

#ifndef _WIN32
#include <signal.h>
#endif

using SteadyClock = std::chrono::steady_clock;

// Takes over the stop signals from here on. On POSIX they stay blocked except
// inside a wait (SleepUntil, or a ppoll with StopWaitMask), so one that
// arrives during an exchange is held until the work in hand is done, and one
// that arrives just before the wait still ends it.
void CatchStopSignals();

// A stop signal has come.
bool StopRequested();

#ifndef _WIN32
// After CatchStopSignals, for a service that re-reads its configuration:
// SIGHUP from here on is held and let through as the stop signals are, and
// only sets a flag of its own.
void CatchReloadSignal();

// A SIGHUP has come since the last TakeReloadRequest.
bool ReloadRequested();

// As ReloadRequested, and clears the request.
bool TakeReloadRequest();
#endif

// Sleeps until `deadline`; false when a stop signal came first.
bool SleepUntil(SteadyClock::time_point deadline);

// The due time after `previous` on the grid `first` + k * `interval`: the
// next grid point after `now` when the work overran one or more of them
// (they are skipped, not made up), else previous + interval.
SteadyClock::time_point NextDeadline(SteadyClock::time_point previous,
                                     SteadyClock::duration interval, SteadyClock::time_point now);

// The time from `now` until `deadline`, as a wait with a timeout takes it:
// zero once the deadline has passed. In whole milliseconds it is rounded up
// (a wait of that many never ends before the deadline) and held to INT_MAX.
timespec TimeUntil(SteadyClock::time_point deadline, SteadyClock::time_point now);
int MillisecondsUntil(SteadyClock::time_point deadline, SteadyClock::time_point now);

#ifndef _WIN32
// The signal mask to hand to ppoll (or pselect) after CatchStopSignals: the
// mask of the caller with the stop signals let through, so that a loop waits
// for its sockets and a stop signal together. After the wait, StopRequested()
// tells whether it was the signal.
const sigset_t &StopWaitMask();
#endif
