#include "soakreport.h"

#include "stats.h"

#include <cmath>
#include <cstdio>
#include <regex>
#include <sstream>

namespace {

constexpr double PeriodMs = 500;
constexpr long long DayMs = 24LL * 3600 * 1000;

// Milliseconds since midnight of the kit's "HH:MM:SS.mmm" stamp.
std::optional<long long> clockMs(const std::string &line)
{
    int h = 0, m = 0, s = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%2d:%2d:%2d.%3d", &h, &m, &s, &ms) != 4)
        return std::nullopt;
    return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

std::string format(const char *pattern, auto... values)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

} // namespace

std::optional<std::vector<SoakSample>> ReadSoakSamples(std::istream &in)
{
    std::vector<SoakSample> samples;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        SoakSample s;
        if (!(fields >> s.minute >> s.rssKb >> s.cpuTicks >> s.kitLogLines))
            return std::nullopt;
        samples.push_back(s);
    }
    return samples;
}

SoakReport AnalyseSoak(const std::vector<SoakSample> &samples,
                       const std::vector<std::string> &kitLog, bool panelEndedEarly,
                       long clockTicksPerSecond, const SoakLimits &limits)
{
    SoakReport report;
    report.limits = limits;
    report.panelEndedEarly = panelEndedEarly;
    if (samples.empty())
        return report;
    report.rssAfterConnectKb = samples.front().rssKb;

    // Row i holds the requests logged up to sample i; row 0 those up to
    // Connect, which only start the first period.
    std::vector<SoakMinute> rows(samples.size());
    std::vector<std::vector<double>> periods(samples.size());
    const std::regex request(R"( #[0-9]+ )");
    std::size_t row = 0;
    std::optional<long long> last;
    for (std::size_t i = 0; i < kitLog.size(); ++i) {
        const std::string &line = kitLog[i];
        if (!std::regex_search(line, request))
            continue;
        while (row < samples.size() && (long long)(i + 1) > samples[row].kitLogLines)
            ++row;
        if (row == samples.size())
            break;
        const auto now = clockMs(line);
        if (!now)
            continue;
        ++rows[row].requests;
        if (line.find("-> dropped") != std::string::npos)
            ++rows[row].dropped;
        if (last) {
            const long long since = (*now - *last + DayMs) % DayMs; // past midnight too
            periods[row].push_back(double(since));
            report.periodsMs.push_back(double(since));
        }
        last = now;
    }

    bool steady = true;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        SoakMinute &m = rows[i];
        m.minute = samples[i].minute;
        m.rssKb = samples[i].rssKb;
        m.cpuPercent = 100.0 * double(samples[i].cpuTicks - samples[i - 1].cpuTicks) /
                       double(clockTicksPerSecond) / 60.0;
        for (const double p : periods[i])
            m.maxDeviationMs = std::max(m.maxDeviationMs, std::abs(p - PeriodMs));
        m.medianMs = bench::median(periods[i]);
        m.steady = !periods[i].empty() &&
                   std::abs(m.medianMs - PeriodMs) <= limits.maxMedianOffMs &&
                   m.maxDeviationMs <= limits.maxDeviationMs;
        steady = steady && m.steady;
        report.minutes.push_back(m);
    }
    if (!report.minutes.empty())
        report.rssGrowthKb = report.minutes.back().rssKb - report.minutes.front().rssKb;
    report.pass = !panelEndedEarly && !report.minutes.empty() && steady &&
                  report.rssGrowthKb < limits.maxRssGrowthKb;
    return report;
}

std::string SoakReportText(const SoakReport &r)
{
    std::string text = format("\n%6s %9s %8s %10s %13s %9s %6s\n", "minute", "requests", "dropped",
                              "median ms", "max |dev| ms", "VmRSS kB", "CPU %");
    double worst = 0;
    std::string unsteady;
    for (const SoakMinute &m : r.minutes) {
        worst = std::max(worst, m.maxDeviationMs);
        const std::string median = std::isnan(m.medianMs) ? "-" : format("%.1f", m.medianMs);
        text += format("%6d %9d %8d %10s %13.0f %9lld %6.2f\n", m.minute, m.requests, m.dropped,
                       median.c_str(), m.maxDeviationMs, m.rssKb, m.cpuPercent);
        if (!m.steady)
            unsteady.append(" ").append(std::to_string(m.minute));
    }
    if (!r.minutes.empty()) {
        text += format("\nmemory: VmRSS %lld kB after Connect, %lld kB after minute 1, %lld kB "
                       "after minute %d: %+lld kB since minute 1 (limit %lld)\n",
                       r.rssAfterConnectKb, r.minutes.front().rssKb, r.minutes.back().rssKb,
                       r.minutes.back().minute, r.rssGrowthKb, r.limits.maxRssGrowthKb);
        text += format("period: largest deviation from 500 ms in any minute %.0f ms (limits: "
                       "median within %.0f ms, deviation %.0f ms)\n",
                       worst, r.limits.maxMedianOffMs, r.limits.maxDeviationMs);
    }
    if (!r.periodsMs.empty())
        text += format("period over the whole run, %zu intervals: minimum %.0f, 1st percentile "
                       "%.0f, median %.0f, 99th percentile %.0f, maximum %.0f ms\n",
                       r.periodsMs.size(), bench::quantile(r.periodsMs, 0),
                       bench::quantile(r.periodsMs, 0.01), bench::median(r.periodsMs),
                       bench::quantile(r.periodsMs, 0.99), bench::maximum(r.periodsMs));
    if (r.rssGrowthKb >= r.limits.maxRssGrowthKb)
        text += "verdict: memory grew\n";
    if (!unsteady.empty())
        text += "verdict: period off in minute(s)" + unsteady + "\n";
    if (r.minutes.empty())
        text += "verdict: not one minute was recorded\n";
    if (r.panelEndedEarly)
        text += "verdict: the panel ended early\n";
    text += r.pass ? "verdict: PASS\n" : "verdict: FAIL\n";
    return text;
}
