// marloctl --check: the verdicts on observations made up for each fault, and
// the whole run as a process against the headless virtual kit with each of
// its fault options, in every report form. Addresses 127.0.8.10 to 127.0.8.99.

#include "ctlrun.h"
#include "kitprocess.h"
#include "marloctl/checks.h"
#include "protocol/segments.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <arpa/inet.h>
#include <set>

namespace {

using std::chrono::milliseconds;

const std::vector<std::uint8_t> Good{0x00, 0x06, 0x5B, 0x4F, 0x66};
const std::vector<std::uint8_t> WorkedReply{0x40, 0x7F, 0x00, 0x80, 0xC0, 0xFF, 0x34, 0x12, 0x05};

Arrival reply(int ms, const char *from = "127.0.8.1", std::vector<std::uint8_t> bytes = WorkedReply)
{
    Arrival a;
    a.after = milliseconds(ms);
    a.length = int(bytes.size());
    a.source.sin_family = AF_INET;
    a.source.sin_addr.s_addr = inet_addr(from);
    a.source.sin_port = htons(2345);
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 10), a.head.begin());
    return a;
}

// What a well-behaved device gives: every request answered once, at once.
Observations healthy(const CheckPlan &plan)
{
    Observations seen;
    seen.device.sin_addr.s_addr = inet_addr("127.0.8.1");
    seen.first = {Good, {reply(1)}};
    seen.paced.assign(std::size_t(plan.paceCount), Probe{Good, {reply(1)}});
    seen.quick.assign(std::size_t(plan.quickCount), Probe{Good, {reply(1)}});
    for (const int length : plan.badLengths)
        seen.bad.push_back({std::vector<std::uint8_t>(std::size_t(length), 0x06), {}});
    seen.good = {{Good, {reply(1)}}};
    for (const auto &request : CoverageRequests())
        seen.coverage.push_back({{request, {reply(1)}}, 1});
    return seen;
}

QString verdictLetters(const std::vector<CheckResult> &results)
{
    QString text;
    for (const CheckResult &r : results)
        text += VerdictText(r.verdict)[0];
    return text;
}

QString reasons(const std::vector<CheckResult> &results)
{
    QString text;
    for (const CheckResult &r : results)
        text += QStringLiteral("\n%1 %2: %3")
                    .arg(r.number)
                    .arg(VerdictText(r.verdict))
                    .arg(QString::fromStdString(r.reason));
    return text;
}

enum class Fault {
    None,
    OneDropped,
    FirstOnlyVerySlow,
    OneAt150,
    OneAt250,
    NineAndTenBytes,
    SevenBytes,
    TwelveBytes,
    OtherAddress,
    OtherPortOnly,
    Duplicate,
    Unasked,
    LowTemperatureBits,
    Silent,
    QuickOneLate,
    QuickOneMissing,
    BadAnswered,
    GoodNeverAnswered,
    GoodOnThirdTry,
    CoverageNeverAnswered,
    CoverageOnRetry,
};

void inflict(Observations &seen, Fault fault)
{
    switch (fault) {
    case Fault::None:
        break;
    case Fault::OneDropped:
        seen.paced[3].arrivals.clear();
        break;
    case Fault::FirstOnlyVerySlow:
        seen.first.arrivals = {reply(700)};
        break;
    case Fault::OneAt150:
        seen.paced[2].arrivals = {reply(150)};
        break;
    case Fault::OneAt250:
        seen.paced[2].arrivals = {reply(250)};
        break;
    case Fault::NineAndTenBytes: {
        std::vector<std::uint8_t> ten = WorkedReply;
        ten.push_back(0);
        seen.paced[0].arrivals = {reply(1, "127.0.8.1", ten)};
        break;
    }
    case Fault::SevenBytes:
        seen.paced[4].arrivals = {reply(1, "127.0.8.1", {1, 2, 3, 4, 5, 6, 7})};
        break;
    case Fault::TwelveBytes:
        seen.paced[4].arrivals = {reply(1, "127.0.8.1", std::vector<std::uint8_t>(12, 0))};
        break;
    case Fault::OtherAddress:
        seen.paced[5].arrivals = {reply(1, "10.0.0.9")};
        break;
    case Fault::OtherPortOnly:
        seen.paced[5].arrivals[0].source.sin_port = htons(40000);
        break;
    case Fault::Duplicate:
        seen.paced[1].arrivals.push_back(reply(2));
        break;
    case Fault::Unasked:
        seen.trailing = 1;
        break;
    case Fault::LowTemperatureBits:
        // 0x7F60: bit 5, the highest of the six the panel drops.
        seen.paced[0].arrivals = {reply(1, "127.0.8.1", {0x60, 0x7F, 0, 0x80, 0, 0, 0, 0, 0})};
        break;
    case Fault::Silent:
        seen.first.arrivals.clear();
        for (auto *phase : {&seen.paced, &seen.quick, &seen.good})
            for (Probe &p : *phase)
                p.arrivals.clear();
        for (auto &c : seen.coverage)
            c.probe.arrivals.clear(), c.attempts = 3;
        break;
    case Fault::QuickOneLate:
        seen.quick[7].arrivals = {reply(230)};
        break;
    case Fault::QuickOneMissing:
        seen.quick[7].arrivals.clear();
        break;
    case Fault::BadAnswered:
        seen.bad[1].arrivals = {reply(1)};
        break;
    case Fault::GoodNeverAnswered:
        seen.good.assign(3, Probe{Good, {}});
        break;
    case Fault::GoodOnThirdTry:
        seen.good = {{Good, {}}, {Good, {}}, {Good, {reply(1)}}};
        break;
    case Fault::CoverageNeverAnswered:
        seen.coverage[4].probe.arrivals.clear();
        seen.coverage[4].attempts = 3;
        break;
    case Fault::CoverageOnRetry:
        seen.coverage[4].attempts = 2;
        break;
    }
}

} // namespace

class TestMarloctlCheck : public QObject {
    Q_OBJECT

private slots:
    void verdictOnObservations_data();
    void verdictOnObservations();
    void coverageRequestsCarryEveryCodeAndLevel();
    void againstTheVirtualKit_data();
    void againstTheVirtualKit();
};

void TestMarloctlCheck::verdictOnObservations_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("verdicts"); // checks 1 to 9: P, W, F or S
    QTest::addColumn<int>("check");        // the check whose reason is looked at
    QTest::addColumn<QString>("reason");
    QTest::newRow("healthy") << Fault::None << "PPPPPPPPP" << 1 << "10 of 10 requests";
    QTest::newRow("healthy quick pace") << Fault::None << "PPPPPPPPP" << 7
                                        << "20 of 20 exchanges on a 50 ms grid answered within "
                                           "200 ms (slowest 1.0 ms)";
    QTest::newRow("one dropped") << Fault::OneDropped << "FPPPPPPPP" << 1 << "9 of 10";
    // Slower than the pace: without the lone first request it would pass for
    // a quick reply to the next one.
    QTest::newRow("first reply after 700 ms")
        << Fault::FirstOnlyVerySlow << "PFPPPPPPP" << 2 << "max 700.0 ms";
    QTest::newRow("one at 150 ms: little margin")
        << Fault::OneAt150 << "PWPPPPPPP" << 2 << "1 later than 100 ms";
    QTest::newRow("one at 250 ms: a poll late")
        << Fault::OneAt250 << "PFPPPPPPP" << 2 << "1 came later";
    QTest::newRow("9 and 10 bytes both fine")
        << Fault::NineAndTenBytes << "PPPPPPPPP" << 3 << "9 bytes (42), 10 bytes (1)";
    QTest::newRow("7 bytes") << Fault::SevenBytes << "PPFPPPPPP" << 3 << "7 bytes (1)";
    QTest::newRow("12 bytes") << Fault::TwelveBytes << "PPFPPPPPP" << 3 << "12 bytes (1)";
    QTest::newRow("from another address")
        << Fault::OtherAddress << "PPPFPPPPP" << 4 << "1 of 43 replies from 10.0.0.9";
    QTest::newRow("another source port is reported, not judged")
        << Fault::OtherPortOnly << "PPPPPPPPP" << 4 << "source port 2345, 40000";
    QTest::newRow("a duplicate") << Fault::Duplicate << "PPPPWPPPP" << 5 << "1 datagram beyond";
    QTest::newRow("a datagram nobody asked for")
        << Fault::Unasked << "PPPPWPPPP" << 5 << "1 after the last request";
    QTest::newRow("temperature bits the panel drops")
        << Fault::LowTemperatureBits << "PPPPPWPPP" << 6 << "1 of 43 temperature words";
    QTest::newRow("a device that never answers")
        << Fault::Silent << "FSSSSSFSF" << 8 << "answered no request before the bad ones";
    QTest::newRow("quick poll answered after the wait")
        << Fault::QuickOneLate << "PPPPPPFPP" << 7 << "19 of 20 exchanges";
    QTest::newRow("quick poll missing")
        << Fault::QuickOneMissing << "PPPPPPFPP" << 7 << "19 of 20 exchanges";
    QTest::newRow("a bad request answered")
        << Fault::BadAnswered << "PPPPPPPWP" << 8 << "answered the requests of 3 bytes";
    QTest::newRow("silent after the bad requests")
        << Fault::GoodNeverAnswered << "PPPPPPPFP" << 8 << "(3 tries)";
    QTest::newRow("good one answered on the third try")
        << Fault::GoodOnThirdTry << "PPPPPPPPP" << 8 << "(3 tries)";
    QTest::newRow("a display and level never answered")
        << Fault::CoverageNeverAnswered << "PPPPPPPPF" << 9
        << "1 never answered, the first level 4";
    QTest::newRow("a display and level answered on a retry")
        << Fault::CoverageOnRetry << "PPPPPPPPP" << 9 << "(1 on a second or third try)";
}

void TestMarloctlCheck::verdictOnObservations()
{
    QFETCH(Fault, fault);
    QFETCH(int, check);
    QFETCH(QString, reason);
    CheckPlan plan;
    plan.paceCount = 10; // the counts in the reasons above: 1 + 10 + 20 + 1 + 11 replies
    Observations seen = healthy(plan);
    inflict(seen, fault);
    const std::vector<CheckResult> results = Evaluate(seen, plan);
    QCOMPARE(int(results.size()), 9);
    QFETCH(QString, verdicts);
    QCOMPARE(verdictLetters(results), verdicts);
    const CheckResult &looked = results[std::size_t(check - 1)];
    QCOMPARE(looked.number, check);
    QVERIFY2(QString::fromStdString(looked.reason).contains(reason), qPrintable(reasons(results)));
    // A check that does not pass says what the panel would show.
    for (const CheckResult &r : results)
        QCOMPARE(r.panel.empty(), r.verdict == Verdict::Pass || r.verdict == Verdict::Skip);
    QCOMPARE(CheckExitCode(results), verdicts.contains('F') ? 1 : 0);
}

void TestMarloctlCheck::coverageRequestsCarryEveryCodeAndLevel()
{
    std::set<int> levels;
    std::set<std::uint8_t> codes;
    for (const auto &request : CoverageRequests()) {
        QCOMPARE(request.size(), std::size_t(5));
        levels.insert(request[0]);
        codes.insert(request.begin() + 1, request.end());
    }
    QCOMPARE(levels, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    std::set<std::uint8_t> typeable;
    for (int c = 0; c < 256; ++c)
        if (IsEnterable(std::uint8_t(c)))
            typeable.insert(EncodeSegment(AsciiUpper(std::uint8_t(c))));
    QCOMPARE(codes, typeable);
    QCOMPARE(int(codes.size()), 33); // 35 characters; S is 5 and Z is 2
}

void TestMarloctlCheck::againstTheVirtualKit_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("verdicts");
    using L = QStringList;
    QTest::newRow("plain kit passes everything") << "127.0.8.10" << L{} << "text"
                                                 << "PPPPPPPPP";
    QTest::newRow("--delay 300 fails 2 (and the quick pace)")
        << "127.0.8.11" << L{"--delay", "300"} << "json"
        << "PFPPPPFPP";
    QTest::newRow("--delay 150 warns on 2") << "127.0.8.12" << L{"--delay", "150"} << "json"
                                            << "PWPPPPPPP";
    QTest::newRow("--short fails 3") << "127.0.8.13" << L{"--short"} << "text"
                                     << "PPFPPSPPP";
    QTest::newRow("--long fails 3") << "127.0.8.14" << L{"--long"} << "json"
                                    << "PPFPPSPPP";
    QTest::newRow("--from fails 4") << "127.0.8.15" << L{"--from", "127.0.8.16"} << "json"
                                    << "PPPFPPPPP";
    QTest::newRow("--drop 20 fails 1 (and the quick pace)")
        << "127.0.8.17" << L{"--drop", "20", "--seed", "2"} << "json"
        << "FPPPPPFPP";
    QTest::newRow("--jitter 120 warns on 2")
        << "127.0.8.18" << L{"--jitter", "120", "--seed", "3"} << "json"
        << "PWPPPPPPP";
    QTest::newRow("--ten passes") << "127.0.8.19" << L{"--ten"} << "json"
                                  << "PPPPPPPPP";
}

void TestMarloctlCheck::againstTheVirtualKit()
{
    QFETCH(QString, address);
    QFETCH(QStringList, options);
    QFETCH(QString, format);
    QFETCH(QString, verdicts);
    KitProcess kit(address, options);
    QVERIFY2(kit.listening(), kit.said());
    QTemporaryDir dir;
    const QString junit = dir.filePath("report.xml");
    QStringList args{"--check", "--quick", "--junit", junit, address};
    if (format == "json")
        args.prepend("--json");
    const CtlRun run = RunMarloctl(args, 120000);

    // The verdicts as the chosen form reports them.
    QString seen;
    QJsonObject summary;
    const QString said = QString::fromUtf8(run.out);
    if (format == "json") {
        const QList<QByteArray> lines = run.lines();
        QCOMPARE(lines.size(), 10);
        for (int i = 0; i < 9; ++i) {
            const QJsonObject check = QJsonDocument::fromJson(lines[i]).object();
            QCOMPARE(check["check"].toInt(), i + 1);
            seen += check["verdict"].toString().left(1);
            QVERIFY(!check["reason"].toString().isEmpty());
        }
        summary = QJsonDocument::fromJson(lines[9]).object()["summary"].toObject();
    } else {
        static const QRegularExpression line(R"(^ ?(\d)  .{30}  (PASS|WARN|FAIL|SKIP)  \S)",
                                             QRegularExpression::MultilineOption);
        for (auto m = line.globalMatch(said); m.hasNext();)
            seen += m.next().captured(2).left(1);
        QVERIFY2(said.contains(QStringLiteral("9 checks: %1 passed, ").arg(verdicts.count('P'))),
                 qPrintable(said));
    }
    QVERIFY2(seen == verdicts, qPrintable(seen + " instead of " + verdicts + "\n" + said));
    QCOMPARE(run.exitCode, verdicts.contains('F') ? 1 : 0);
    if (format == "json") {
        QCOMPARE(summary["failed"].toInt(), int(verdicts.count('F')));
        QCOMPARE(summary["warnings"].toInt(), int(verdicts.count('W')));
        QCOMPARE(summary["exit"].toInt(), run.exitCode);
    }

    // The JUnit report: well-formed, one test case per check, failures and
    // skips where the verdicts say.
    QFile file(junit);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QString fromXml;
    int suites = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == u"testsuite") {
            ++suites;
            QCOMPARE(xml.attributes().value("tests").toInt(), 9);
            QCOMPARE(xml.attributes().value("failures").toInt(), int(verdicts.count('F')));
            QCOMPARE(xml.attributes().value("skipped").toInt(), int(verdicts.count('S')));
        } else if (xml.name() == u"testcase") {
            fromXml += 'P';
        } else if (xml.name() == u"failure") {
            fromXml.back() = 'F';
        } else if (xml.name() == u"skipped") {
            fromXml.back() = 'S';
        } else if (xml.name() == u"system-out") {
            fromXml.back() = 'W';
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(suites, 1);
    QCOMPARE(fromXml, verdicts);
}

QTEST_GUILESS_MAIN(TestMarloctlCheck)
#include "tst_marloctlcheck.moc"
