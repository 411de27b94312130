#pragma once

// Where a replayed recording is at a given moment. The replay starts at the
// first record and moves through the records' elapsed_s times at --speed;
// each record holds until the next one. At the end it either keeps the last
// record or, with --loop, starts again one record interval later. A record
// without a reply makes the kit silent until the next record.

#include "sim/replaylog.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

struct ReplayPosition {
    double seconds = 0;      // into the recording
    std::size_t record = 0;  // the record in force, from 0
    unsigned long round = 0; // how often it has started again (--loop)
    bool ended = false;      // past the end, holding the last record
    const ReplayRecord *now = nullptr;
};

class ReplayClock {
public:
    ReplayClock(const ReplayLog &log, double speed, bool loop);

    // The recording's length in seconds: from the first record to the last,
    // and with --loop one interval more, after which it starts again.
    double length() const { return m_length; }

    // Kit k's starting point in the recording, so that many kits replaying
    // one log differ: spread over its length by the golden ratio, 0 for kit 0.
    double offset(unsigned long kit) const;

    // Where the replay is `wallSeconds` after it started, for a kit starting
    // `offsetSeconds` into the recording.
    ReplayPosition at(double wallSeconds, double offsetSeconds = 0) const;

    // "replay 12.3 s of 47.0 s, record 26 of 95: 22.5°C 60% 31% 70% keys 0x01"
    // or "...: silent (no reply recorded)"; "(ended, holding the last record)"
    // after the end. Temperatures in UTF-8.
    std::string describe(const ReplayPosition &p) const;

private:
    const ReplayLog &m_log;
    double m_speed;
    bool m_loop;
    double m_length = 0;
};

class VirtualKit;

// A kit driven by a replay: its inputs, or its silence, at each moment, and a
// line once a second that says where the replay is.
class KitReplay {
public:
    using Clock = std::chrono::steady_clock;

    // `log` must outlive it. The replay starts at `start`, `offsetSeconds` in.
    KitReplay(const ReplayLog &log, double speed, bool loop, Clock::time_point start,
              double offsetSeconds = 0);

    const ReplayClock &clock() const { return m_clock; }
    ReplayPosition at(Clock::time_point now) const;
    // Gives the kit the record in force at `now`.
    void apply(VirtualKit &kit, Clock::time_point now) const;
    // Where it is at `now`, as the clock describes a position.
    std::string describe(Clock::time_point now) const { return m_clock.describe(at(now)); }
    // The position line when a second has passed since the last one (the
    // first at the start), else nothing.
    std::optional<std::string> report(Clock::time_point now);
    // Milliseconds until report() has a line.
    int msUntilReport(Clock::time_point now) const;

private:
    ReplayClock m_clock;
    Clock::time_point m_start;
    double m_offset;
    std::optional<Clock::time_point> m_lastReport;
};
