#include "sim/replayclock.h"

#include "sim/virtualkit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

ReplayClock::ReplayClock(const ReplayLog &log, double speed, bool loop)
    : m_log(log), m_speed(speed), m_loop(loop)
{
    const double first = log.records.front().seconds;
    const double span = log.records.back().seconds - first;
    m_length = span;
    if (loop) {
        // One more interval, the recording's mean one, before the first record
        // again; a single record (or all at one moment) loops each second.
        const std::size_t intervals = log.records.size() - 1;
        m_length = intervals > 0 && span > 0 ? span + span / double(intervals) : 1.0;
    }
}

double ReplayClock::offset(unsigned long kit) const
{
    constexpr double GoldenFraction = 0.6180339887498949;
    if (m_length <= 0)
        return 0;
    return std::fmod(double(kit) * GoldenFraction, 1.0) * m_length;
}

ReplayPosition ReplayClock::at(double wallSeconds, double offsetSeconds) const
{
    ReplayPosition p;
    double into = std::max(wallSeconds, 0.0) * m_speed + offsetSeconds;
    if (m_loop && m_length > 0) {
        p.round = static_cast<unsigned long>(into / m_length);
        into = std::fmod(into, m_length);
    } else if (into > m_length) {
        p.ended = true;
    }
    p.seconds = into;
    const double first = m_log.records.front().seconds;
    // The last record at or before the moment.
    const auto after =
        std::upper_bound(m_log.records.begin(), m_log.records.end(), first + into,
                         [](double t, const ReplayRecord &r) { return t < r.seconds; });
    p.record =
        static_cast<std::size_t>(std::max<std::ptrdiff_t>(after - m_log.records.begin() - 1, 0));
    p.now = &m_log.records[p.record];
    return p;
}

std::string ReplayClock::describe(const ReplayPosition &p) const
{
    char head[128];
    std::snprintf(head, sizeof head,
                  "replay %.1f s of %.1f s, record %zu of %zu: ", std::min(p.seconds, m_length),
                  m_length, p.record + 1, m_log.records.size());
    std::string line = head;
    if (!p.now->answered) {
        line += "silent (no reply recorded)";
    } else {
        line += ReadingsText(p.now->inputs);
    }
    if (p.round > 0)
        line += ", round " + std::to_string(p.round + 1);
    if (p.ended)
        line += " (ended, holding the last record)";
    return line;
}

KitReplay::KitReplay(const ReplayLog &log, double speed, bool loop, Clock::time_point start,
                     double offsetSeconds)
    : m_clock(log, speed, loop), m_start(start), m_offset(offsetSeconds)
{}

ReplayPosition KitReplay::at(Clock::time_point now) const
{
    return m_clock.at(std::chrono::duration<double>(now - m_start).count(), m_offset);
}

void KitReplay::apply(VirtualKit &kit, Clock::time_point now) const
{
    const ReplayRecord &record = *at(now).now;
    kit.setSilent(!record.answered);
    if (record.answered) {
        kit.setInputs(record.inputs);
        kit.setRawWords(record.words);
    }
}

std::optional<std::string> KitReplay::report(Clock::time_point now)
{
    if (m_lastReport && now - *m_lastReport < std::chrono::seconds(1))
        return std::nullopt;
    m_lastReport = now;
    return describe(now);
}

int KitReplay::msUntilReport(Clock::time_point now) const
{
    if (!m_lastReport)
        return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *m_lastReport + std::chrono::seconds(1) - now);
    return static_cast<int>(std::max<long long>(left.count(), 0));
}
