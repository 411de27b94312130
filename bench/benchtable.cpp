#include "benchtable.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>

namespace {

std::string number(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// As it came: a count, or a median of counts that may end in .5.
std::string plain(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Reads the results a row needs; a row with one of them missing is "n/a".
class Figures {
public:
    explicit Figures(const BenchResults &results) : m_results(results) {}

    double operator()(const std::string &key)
    {
        const auto found = m_results.find(key);
        if (found == m_results.end() || !std::isfinite(found->second)) {
            m_missing = true;
            return 0;
        }
        return found->second;
    }
    // Finishes a row read since the last call: the row as given, or "n/a".
    BenchRow row(BenchRow row)
    {
        if (m_missing) {
            row.panel = row.baseline = row.ratio = "n/a";
            row.met = false;
        }
        m_missing = false;
        return row;
    }

private:
    const BenchResults &m_results;
    bool m_missing = false;
};

} // namespace

BenchResults ReadBenchResults(std::istream &in)
{
    BenchResults results;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag, key;
        double value = 0;
        if (words >> tag >> key >> value && tag == "RESULT")
            results[key] = value;
    }
    return results;
}

std::vector<BenchRow> BenchRows(const BenchResults &results)
{
    Figures v(results);
    std::vector<BenchRow> rows;
    double p = v("poll.panel.median_ms"), b = v("poll.timer.median_ms");
    rows.push_back(v.row({"poll period, median (ms)", number(p, 3), number(b, 3) + " bare QTimer",
                          number(p / b, 4), "within 0.5 of 500", std::abs(p - 500) <= 0.5}));

    p = v("poll.panel.p99dev_ms"), b = v("poll.timer.p99dev_ms");
    rows.push_back(v.row({"poll period, p99 of abs(period - 500) (ms)", number(p, 3),
                          number(b, 3) + " bare QTimer", number(p / b, 2),
                          "<= 1.5 and <= 1.2 x baseline", p <= 1.5 && p <= 1.2 * b}));

    const double ticks = v("poll.panel.ticks");
    p = v("poll.panel.drift_ms"), b = v("poll.timer.drift_ms");
    rows.push_back(
        v.row({std::string("poll drift, (last - first) - ") + plain(ticks - 1) + " x 500 (ms)",
               number(p, 3), number(b, 3) + " bare QTimer", "-", "abs <= 2", std::abs(p) <= 2}));

    p = v("quick.panel.median_ms"), b = v("quick.timer.median_ms");
    rows.push_back(v.row({"quick-poll latency, median (ms)", number(p, 3),
                          std::string("50 ideal; ") + number(b, 3) + " bare single shot",
                          number(p / 50, 4), "within 1 of 50", std::abs(p - 50) <= 1}));

    p = v("quick.panel.p99off_ms"), b = v("quick.timer.p99off_ms");
    rows.push_back(v.row({"quick-poll latency, p99 of abs(latency - 50) (ms)", number(p, 3),
                          std::string("0 ideal; ") + number(b, 3) + " bare single shot", "-",
                          "<= 3", p <= 3}));

    p = v("tick.cpu_median_us"), b = v("raw.cpu_median_us");
    rows.push_back(
        v.row({"tick CPU time, median (us)", number(p, 1), number(b, 1) + " bare send/wait/receive",
               number(p / b, 1), "<= 500", p <= 500}));

    p = v("alloc.exchange_new"), b = v("alloc.exchange_blocks");
    rows.push_back(v.row({"heap allocations in ExchangeDatagram (operator new / all blocks)",
                          plain(p) + " / " + plain(b), "0", "-", "0", p == 0 && b == 0}));

    p = v("alloc.tick_new"), b = v("alloc.tick_blocks");
    const double unchanged = v("alloc.tick_blocks_unchanged");
    rows.push_back(v.row(
        {"heap allocations in a tick, every reading changed (operator new / all blocks)",
         plain(p) + " / " + plain(b), "0", "-",
         std::string("reported (") + plain(unchanged) + " blocks when nothing changes)", true}));

    p = v("startup.panel.frame_ms"), b = v("startup.bare.frame_ms");
    rows.push_back(v.row({"start-up, spawn to first frame painted, median (ms)", number(p, 1),
                          number(b, 1) + " bare window", number(p / b, 2), "<= 1.3 x baseline",
                          p <= 1.3 * b}));

    p = v("startup.panel.paint_ms"), b = v("startup.bare.paint_ms");
    rows.push_back(v.row({"start-up, spawn to first paint event, median (ms)", number(p, 1),
                          number(b, 1) + " bare window", number(p / b, 2), "<= 1.3 x baseline",
                          p <= 1.3 * b}));

    p = v("mem.panel.rss100_mb"), b = v("mem.bare.rss100_mb");
    rows.push_back(
        v.row({"peak RSS after 100 ticks (MB)", number(p, 1), number(b, 1) + " bare window",
               number(p / b, 3), "<= 1.15 x baseline", p <= 1.15 * b}));

    const double polls = v("idle.panel.ticks");
    p = v("idle.panel.cpu_pct"), b = v("idle.bare.cpu_pct");
    rows.push_back(
        v.row({std::string("idle CPU, connected, ") + plain(polls) + " polls (% of one core)",
               number(p, 3), number(b, 3) + " bare window, 500 ms label timer", number(p / b, 2),
               "<= 0.3 and <= 1.5 x baseline", p <= 0.3 && p <= 1.5 * b}));

    const double oneshots = v("oneshot.runs");
    p = v("oneshot.marloctl.median_ms"), b = v("oneshot.raw.median_ms");
    rows.push_back(
        v.row({std::string("marloctl HOST, spawn to exit against the virtual kit, median of ") +
                   plain(oneshots) + " (ms)",
               number(p, 2), number(b, 2) + " minimal exchange program", number(p / b, 2),
               "<= 3 x baseline", p <= 3 * b}));

    p = v("poll.marloctl.median_ms"), b = v("poll.timer.median_ms");
    rows.push_back(
        v.row({"marloctl --watch period, median (ms)", number(p, 3), number(b, 3) + " bare QTimer",
               number(p / b, 4), "within 0.5 of 500", std::abs(p - 500) <= 0.5}));

    p = v("poll.marloctl.p99dev_ms"), b = v("poll.timer.p99dev_ms");
    rows.push_back(v.row({"marloctl --watch period, p99 of abs(period - 500) (ms)", number(p, 3),
                          number(b, 3) + " bare QTimer", number(p / b, 2),
                          "<= 1.5 and <= 1.2 x baseline", p <= 1.5 && p <= 1.2 * b}));

    const double watchTicks = v("poll.marloctl.ticks");
    p = v("poll.marloctl.drift_ms"), b = v("poll.timer.drift_ms");
    rows.push_back(
        v.row({std::string("marloctl --watch drift, (last - first) - ") + plain(watchTicks - 1) +
                   " x 500 (ms)",
               number(p, 3), number(b, 3) + " bare QTimer", "-", "abs <= 2", std::abs(p) <= 2}));
    return rows;
}

std::string BenchTable(const std::vector<BenchRow> &rows)
{
    std::string text = "| figure | panel | baseline (same run) | ratio | target | met |\n"
                       "|---|---|---|---|---|---|\n";
    int missed = 0;
    for (const BenchRow &r : rows) {
        text += "| " + r.figure + " | " + r.panel + " | " + r.baseline + " | " + r.ratio + " | " +
                r.target + " | " + (r.met ? "yes" : "**no**") + " |\n";
        missed += r.met ? 0 : 1;
    }
    text += "\n";
    text += missed ? std::to_string(missed) + " target(s) missed\n" : "all targets met\n";
    return text;
}
