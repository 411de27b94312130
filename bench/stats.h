#pragma once

// Small helpers every benchmark shares: clocks, order statistics and the one
// output format the bench script reads ("RESULT <key> <value>" on stdout).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

namespace bench {

// Nanoseconds of a clock: CLOCK_MONOTONIC is shared by every process of the
// machine, so a parent and its child can compare readings.
inline std::int64_t nowNs(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec t{};
    clock_gettime(clock, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Sleeps until the next moment that lies `phaseMs` after a multiple of the
// poll period (500 ms) on CLOCK_MONOTONIC, so that runs started together (a
// subject and its baseline) keep apart by that phase.
inline void sleepUntilPhase(int phaseMs)
{
    constexpr std::int64_t periodNs = 500'000'000;
    const std::int64_t phase = std::int64_t(phaseMs) * 1'000'000;
    const std::int64_t target = ((nowNs() - phase) / periodNs + 1) * periodNs + phase;
    const timespec at{time_t(target / 1'000'000'000), long(target % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

inline std::int64_t threadCpuNs()
{
    return nowNs(CLOCK_THREAD_CPUTIME_ID);
}

// The q-quantile (0..1) by linear interpolation between the closest ranks.
inline double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const double rank = q * double(values.size() - 1);
    const auto low = std::size_t(std::floor(rank));
    const auto high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (rank - double(low));
}

inline double median(std::vector<double> values)
{
    return quantile(std::move(values), 0.5);
}

inline double maximum(const std::vector<double> &values)
{
    return values.empty() ? std::nan("") : *std::max_element(values.begin(), values.end());
}

// One figure for the bench script.
inline void result(const char *key, double value)
{
    std::printf("RESULT %s %.9g\n", key, value);
    std::fflush(stdout);
}

} // namespace bench
