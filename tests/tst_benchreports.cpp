// The reports of scripts/bench and scripts/soak: which figure meets its
// target, and the soak's per-minute statistics and verdict.

#include "benchtable.h"
#include "soakreport.h"

#include <QtTest>

#include <sstream>

namespace {

// One tick is 10 ms of CPU time. The fixture's 6 ticks a minute are therefore 0.06 s in 60 s, or
// 0.1 %.
constexpr long TicksPerSecond = 100;

// Results that meet every target.
BenchResults goodResults()
{
    // The timer, bare and raw entries are baselines for the panel and marloctl ones, so a limit
    // may depend on two keys. Raising a baseline here moves the limit that rows of the data table
    // are built on: 49.0 for the start-up frame is 1.4 x the 35 given here.
    return {
        {"poll.panel.median_ms", 500.1},
        {"poll.timer.median_ms", 500.0},
        {"poll.panel.p99dev_ms", 1.0},
        {"poll.timer.p99dev_ms", 1.0},
        {"poll.panel.ticks", 200},
        {"poll.panel.drift_ms", 1.5},
        {"poll.timer.drift_ms", 0.5},
        {"quick.panel.median_ms", 50.5},
        {"quick.timer.median_ms", 50.1},
        {"quick.panel.p99off_ms", 2.0},
        {"quick.timer.p99off_ms", 1.0},
        {"tick.cpu_median_us", 120},
        {"raw.cpu_median_us", 10},
        {"alloc.exchange_new", 0},
        {"alloc.exchange_blocks", 0},
        {"alloc.tick_new", 3},
        {"alloc.tick_blocks", 5},
        {"alloc.tick_blocks_unchanged", 0},
        {"startup.panel.frame_ms", 40},
        {"startup.bare.frame_ms", 35},
        {"startup.panel.paint_ms", 30},
        {"startup.bare.paint_ms", 25},
        {"mem.panel.rss100_mb", 30},
        {"mem.bare.rss100_mb", 28},
        {"idle.panel.cpu_pct", 0.2},
        {"idle.bare.cpu_pct", 0.15},
        {"idle.panel.ticks", 120},
        {"oneshot.runs", 30},
        {"oneshot.marloctl.median_ms", 7.0},
        {"oneshot.raw.median_ms", 5.0},
        {"poll.marloctl.median_ms", 500.2},
        {"poll.marloctl.p99dev_ms", 1.1},
        {"poll.marloctl.ticks", 200},
        {"poll.marloctl.drift_ms", 0.4},
    };
}

// A soak of `minutes` minutes: one request every `periodMs` from 23:59:00.000
// on (so the clock passes midnight as minute 2 begins), request #150 (in
// minute 2) `lateMs` late, every tenth request dropped, a sample after each
// minute.
struct SoakFixture {
    // Each sample holds the minute, the memory in kB, the CPU ticks so far and the number of log
    // lines so far. The last two are running totals, so a minute's share is the difference from
    // the sample before.
    std::vector<SoakSample> samples;
    // The log opens with a line that is no request. That is why the first sample below already
    // counts one line.
    std::vector<std::string> log{"listening on 127.0.5.200:2345 (9-byte replies)"};
    static constexpr long long Start = (23 * 60 + 59) * 60 * 1000LL;

    SoakFixture(int minutes, int periodMs, long long rssGrowthKb = 0, int lateMs = 0)
    {
        // The state before minute 1. With minutes = 0 it stays the only sample, which is the "not
        // one minute" case.
        samples.push_back({0, 30000, 0, 1});
        int request = 0;
        for (int m = 1; m <= minutes; ++m) {
            // The phase starts anew each minute. If periodMs does not divide 60000, the step into
            // the next minute is shorter: at 505 ms the last request comes at 59590 ms, so 410 ms
            // pass before the next. That is 90 ms off 500 and within the 100 ms allowed.
            for (long long t = (m - 1) * 60000LL; t < m * 60000LL; t += periodMs) {
                ++request;
                // Only this request moves. At 500 ms a minute holds 120 requests, so #150 falls in
                // minute 2; the period before it grows by lateMs and the one after it shrinks by
                // as much.
                add(Start + t + (request == 150 ? lateMs : 0), request);
            }
            // Memory grows in the last sample alone, so the growth is the same whether it is
            // measured from the first sample or from the one before. The log size ties the sample
            // to the lines written so far.
            samples.push_back(
                {m, 30000 + (m == minutes ? rssGrowthKb : 0), m * 6LL, (long long)log.size()});
        }
    }
    void add(long long ms, int request)
    {
        // Wraps at 24 hours: the first request of minute 2 reads 00:00:00.000, not 24:00:00.000.
        ms %= 24 * 3600 * 1000LL;
        const QString when = QString::asprintf("%02lld:%02lld:%02lld.%03lld", ms / 3600000,
                                               ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
        log.push_back(when.toStdString() + " 127.0.0.1:40000 #" + std::to_string(request) +
                      " 00 06 5B 4F 66 \"1234\" level 0" +
                      (request % 10 == 0 ? " -> dropped" : " -> 9 bytes: 22.0"));
    }
    SoakReport analyse(bool endedEarly = false) const
    {
        return AnalyseSoak(samples, log, endedEarly, TicksPerSecond);
    }
};

} // namespace

class TestBenchReports : public QObject {
    Q_OBJECT

private slots:
    void eachTargetIsJudgedOnItsOwn_data();
    void eachTargetIsJudgedOnItsOwn();
    void onlyResultLinesAreRead();
    void countsShowAsTheyCame();
    void soakVerdict_data();
    void soakVerdict();
    void soakCountsEachMinutesRequestsAndCpu();
    void soakSamplesMustBeWholeLines();
};

void TestBenchReports::eachTargetIsJudgedOnItsOwn_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<double>("value"); // NaN: the result is missing
    // The index of the one row in the table that must miss its target, or -1 when all are met.
    QTest::addColumn<int>("missedRow");
    QTest::addColumn<QString>("panelShown");
    // NaN can mark a missing result because no real measurement in the table uses it; the test
    // then erases the key instead of setting it.
    const double missing = std::nan("");
    QTest::newRow("all met") << "poll.panel.median_ms" << 500.5 << -1 << "500.500";
    QTest::newRow("median period 0.6 ms long") << "poll.panel.median_ms" << 500.6 << 0 << "500.600";
    QTest::newRow("median period missing") << "poll.panel.median_ms" << missing << 0 << "n/a";
    // Both bounds: 1.3 is within 1.5 but above 1.2 x the baseline's 1.0.
    QTest::newRow("p99 above 1.2 x baseline") << "poll.panel.p99dev_ms" << 1.3 << 1 << "1.300";
    // A drift counts by its size: -2.1 misses here just as +2.1 does for marloctl further down.
    QTest::newRow("drift -2.1 ms") << "poll.panel.drift_ms" << -2.1 << 2 << "-2.100";
    QTest::newRow("quick poll 48.9 ms") << "quick.panel.median_ms" << 48.9 << 3 << "48.900";
    QTest::newRow("quick poll p99 3.1 ms off") << "quick.panel.p99off_ms" << 3.1 << 4 << "3.100";
    QTest::newRow("tick 501 us") << "tick.cpu_median_us" << 501.0 << 5 << "501.0";
    // One row covers two counts, allocations by new and blocks, and is missed when either is above
    // zero. The panel column shows both.
    QTest::newRow("one block in an exchange") << "alloc.exchange_blocks" << 1.0 << 6 << "0 / 1";
    // Row 7, the allocations in a tick, is not missed by any case here; countsShowAsTheyCame looks
    // at its text. The limit for this row hangs on the baseline: 49.0 is 1.4 x 35.
    QTest::newRow("start-up frame 1.4 x") << "startup.panel.frame_ms" << 49.0 << 8 << "49.0";
    QTest::newRow("start-up paint 1.4 x") << "startup.panel.paint_ms" << 35.0 << 9 << "35.0";
    QTest::newRow("memory 1.2 x") << "mem.panel.rss100_mb" << 33.6 << 10 << "33.6";
    QTest::newRow("idle CPU 0.31 %") << "idle.panel.cpu_pct" << 0.31 << 11 << "0.310";
    // Judged against the raw one-shot of 5.0 ms: 15.5 / 5.0 is 3.1.
    QTest::newRow("marloctl one-shot 3.1 x")
        << "oneshot.marloctl.median_ms" << 15.5 << 12 << "15.50";
    QTest::newRow("marloctl period 0.6 ms short")
        << "poll.marloctl.median_ms" << 499.4 << 13 << "499.400";
    QTest::newRow("marloctl p99 1.6 ms") << "poll.marloctl.p99dev_ms" << 1.6 << 14 << "1.600";
    QTest::newRow("marloctl drift 2.1 ms") << "poll.marloctl.drift_ms" << 2.1 << 15 << "2.100";
}

void TestBenchReports::eachTargetIsJudgedOnItsOwn()
{
    QFETCH(QString, key);
    QFETCH(double, value);
    QFETCH(int, missedRow);
    QFETCH(QString, panelShown);
    BenchResults results = goodResults();
    if (std::isnan(value))
        results.erase(key.toStdString());
    else
        results[key.toStdString()] = value;
    const std::vector<BenchRow> rows = BenchRows(results);
    // The number of rows is fixed. A missing result turns its row into "n/a" and a miss; it does
    // not drop the row.
    QCOMPARE(int(rows.size()), 16);
    // Every row is checked, so a change to one key must not tip a neighbour. With missedRow = -1
    // no index matches and all rows have to be met.
    for (int i = 0; i < int(rows.size()); ++i)
        QVERIFY2(rows[std::size_t(i)].met == (i != missedRow), rows[std::size_t(i)].figure.c_str());
    // The case without a miss changes the key of row 0, so that row's text is the one to compare.
    const std::size_t shown = missedRow < 0 ? 0 : std::size_t(missedRow);
    QCOMPARE(QString::fromStdString(rows[shown].panel), panelShown);
    const QString table = QString::fromStdString(BenchTable(rows));
    QVERIFY(table.endsWith(missedRow < 0 ? "all targets met\n" : "1 target(s) missed\n"));
    QCOMPARE(table.count("**no**"), missedRow < 0 ? 0 : 1);
}

void TestBenchReports::onlyResultLinesAreRead()
{
    // A line counts when it starts with RESULT and has a key and a number. The second RESULT line
    // has no number and is skipped without ending the read, since the last line is still taken;
    // its 1e2 is read as 100.
    std::istringstream in("bench_poll: 200 ticks\n"
                          "RESULT poll.panel.median_ms 500.25\n"
                          "RESULT broken\n"
                          "NOTE poll.timer.median_ms 1\n"
                          "RESULT tick.cpu_median_us 1e2\n");
    const BenchResults results = ReadBenchResults(in);
    QCOMPARE(results,
             (BenchResults{{"poll.panel.median_ms", 500.25}, {"tick.cpu_median_us", 100}}));
}

void TestBenchReports::countsShowAsTheyCame()
{
    BenchResults results = goodResults();
    results["alloc.tick_blocks"] = 79.5; // a median of counts
    const std::vector<BenchRow> rows = BenchRows(results);
    QCOMPARE(rows[7].panel, std::string("3 / 79.5"));
    // 200 ticks enclose 199 periods, so the drift is measured against 199 x 500 ms.
    QCOMPARE(rows[2].figure, std::string("poll drift, (last - first) - 199 x 500 (ms)"));
}

void TestBenchReports::soakVerdict_data()
{
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("periodMs");
    QTest::addColumn<int>("rssGrowthKb");
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<bool>("endedEarly");
    QTest::addColumn<bool>("pass");
    QTest::addColumn<QString>("verdict");
    QTest::newRow("steady across midnight") << 3 << 500 << 0 << 0 << false << true << "PASS";
    QTest::newRow("memory 2047 kB up") << 3 << 500 << 2047 << 0 << false << true << "PASS";
    QTest::newRow("memory 2048 kB up") << 3 << 500 << 2048 << 0 << false << false << "memory grew";
    // A median 5 ms off is the last one inside the limit.
    QTest::newRow("period 505 ms") << 2 << 505 << 0 << 0 << false << true << "PASS";
    QTest::newRow("period 506 ms")
        << 2 << 506 << 0 << 0 << false << false << "period off in minute(s) 1 2";
    // One request late: a period 100 ms long and the next as much short.
    QTest::newRow("one request 100 ms late") << 2 << 500 << 0 << 100 << false << true << "PASS";
    // The periods around the late request are 601 and 399 ms, each 101 off. The median stays at
    // 500, so this row fails by the largest deviation alone, and only in minute 2.
    QTest::newRow("one request 101 ms late")
        << 2 << 500 << 0 << 101 << false << false << "period off in minute(s) 2";
    QTest::newRow("panel ended early")
        << 2 << 500 << 0 << 0 << true << false << "the panel ended early";
    QTest::newRow("no minute recorded") << 0 << 500 << 0 << 0 << false << false << "not one minute";
}

void TestBenchReports::soakVerdict()
{
    QFETCH(int, minutes);
    QFETCH(int, periodMs);
    QFETCH(int, rssGrowthKb);
    QFETCH(int, lateMs);
    QFETCH(bool, endedEarly);
    QFETCH(bool, pass);
    QFETCH(QString, verdict);
    const SoakReport report =
        SoakFixture(minutes, periodMs, rssGrowthKb, lateMs).analyse(endedEarly);
    QCOMPARE(report.pass, pass);
    const QString text = QString::fromStdString(SoakReportText(report));
    // A failing report has its reason on a verdict line of its own and the word FAIL on the last
    // one, so the two checks look at different lines.
    QVERIFY2(text.contains("verdict: " + verdict), qPrintable(text));
    QVERIFY(text.endsWith(pass ? "verdict: PASS\n" : "verdict: FAIL\n"));
}

void TestBenchReports::soakCountsEachMinutesRequestsAndCpu()
{
    SoakFixture soak(2, 500);
    // Written to the log after the last sample's line count was taken. If lines were assigned by
    // clock or simply to the end, minute 2 would show 121 requests.
    soak.add(SoakFixture::Start + 120000, 241); // after the last sample: left out
    const SoakReport report = soak.analyse();
    QCOMPARE(int(report.minutes.size()), 2);
    for (const SoakMinute &m : report.minutes) {
        QCOMPARE(m.requests, 120);
        // Requests 10, 20 and so on up to 120 are dropped in minute 1, and 130 to 240 in minute 2:
        // twelve each.
        QCOMPARE(m.dropped, 12);
        QCOMPARE(m.medianMs, 500.0);
        // This holds for minute 2 as well, whose first period runs from 23:59:59.500 to
        // 00:00:00.000 and has to come out as 500 ms, not as almost a day backwards.
        QCOMPARE(m.maxDeviationMs, 0.0);
        QCOMPARE(m.cpuPercent, 0.1); // 6 ticks of 1/100 s in 60 s
    }
    // Minute 1 starts the count: 119 periods in it, 120 in minute 2.
    QCOMPARE(int(report.periodsMs.size()), 239);
    QCOMPARE(report.minutes[1].rssKb, 30000ll);
}

void TestBenchReports::soakSamplesMustBeWholeLines()
{
    std::istringstream good("0 30000 5 1\n1 30010 11 121\n");
    const auto samples = ReadSoakSamples(good);
    QVERIFY(samples);
    QCOMPARE(int(samples->size()), 2);
    QCOMPARE((*samples)[1].kitLogLines, 121ll);
    // The second line breaks off after two of its four numbers. The whole read is then refused;
    // the good first line is not handed back alone.
    std::istringstream cut("0 30000 5 1\n1 30010\n");
    QVERIFY(!ReadSoakSamples(cut));
}

QTEST_APPLESS_MAIN(TestBenchReports)
#include "tst_benchreports.moc"
