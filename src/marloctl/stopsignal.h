#pragma once

// Ending a run between records: Ctrl+C and SIGTERM (a console close or
// Ctrl+Break on Windows) only set a flag, which ends the sleep until the next
// request, or keeps it from starting. The sleep is to an absolute time on the
// steady clock, so the rhythm does not drift.

#include <chrono>

using SteadyClock = std::chrono::steady_clock;

// Takes over the stop signals from here on. On POSIX they stay blocked except
// inside SleepUntil, so one that arrives during an exchange is held until the
// record is written, and one that arrives just before the sleep still ends it.
void CatchStopSignals();

// Sleeps until `deadline`; false when a stop signal came first.
bool SleepUntil(SteadyClock::time_point deadline);

// The due time after `previous` on the grid `first` + k * `interval`: the
// next grid point after `now` when the work overran one or more of them
// (they are skipped, not made up), else previous + interval.
SteadyClock::time_point NextDeadline(SteadyClock::time_point previous,
                                     SteadyClock::duration interval, SteadyClock::time_point now);
