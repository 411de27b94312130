#pragma once

// The verdict of scripts/soak: per minute, the requests the virtual kit logged,
// the period between consecutive requests, and the panel's memory and CPU
// time; at the end whether memory stayed flat and the period steady.

#include <istream>
#include <optional>
#include <string>
#include <vector>

// What the script samples once a minute: minute 0 right after Connect.
struct SoakSample {
    int minute = 0;
    long long rssKb = 0;       // the panel's VmRSS
    long long cpuTicks = 0;    // the panel's user + system time, in clock ticks
    long long kitLogLines = 0; // lines in the kit's log so far
};

// "MINUTE RSS_KB CPU_TICKS KIT_LOG_LINES" per line; nullopt at a malformed line.
std::optional<std::vector<SoakSample>> ReadSoakSamples(std::istream &in);

struct SoakLimits {
    long long maxRssGrowthKb = 2048; // from the end of minute 1 to the end
    double maxMedianOffMs = 5;       // a minute's median period off 500 ms
    double maxDeviationMs = 100;     // any one period off 500 ms
};

struct SoakMinute {
    int minute = 0;
    int requests = 0;
    int dropped = 0;
    double medianMs = 0;       // of the periods ending in this minute; NaN: none
    double maxDeviationMs = 0; // of any of them from 500 ms
    long long rssKb = 0;
    double cpuPercent = 0; // of one core over the minute
    bool steady = false;
};

struct SoakReport {
    std::vector<SoakMinute> minutes; // from minute 1 on
    std::vector<double> periodsMs;   // all of them
    long long rssAfterConnectKb = 0;
    long long rssGrowthKb = 0; // since the end of minute 1
    bool panelEndedEarly = false;
    bool pass = false;
    SoakLimits limits;
};

// kitLog: the headless kit's output, one line per request ("HH:MM:SS.mmm
// ADDRESS #N ..."), which the samples count. Requests logged after the last
// sample are left out.
SoakReport AnalyseSoak(const std::vector<SoakSample> &samples,
                       const std::vector<std::string> &kitLog, bool panelEndedEarly,
                       long clockTicksPerSecond, const SoakLimits &limits = {});

// The table, the memory and period lines and the verdict.
std::string SoakReportText(const SoakReport &report);
