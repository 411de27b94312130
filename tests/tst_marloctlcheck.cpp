// marloctl --check: the verdicts on observations made up for each fault, and
// the whole run as a process against the headless virtual kit with each of
// its fault options, in every report form. Addresses 127.0.8.10 to 127.0.8.99.

#include "ctlrun.h"
#include "kitprocess.h"
#include "loopbackpeer.h"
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

// The readings of WorkedReply, as an author would give them to --expect.
const char *const WorkedExpect = "temp=23.5,light=50,trim1=100,trim2=7,keys=0x05";

ExpectedReadings workedReadings()
{
    std::string problem;
    return *ParseExpected(WorkedExpect, problem);
}

// What a well-behaved device gives: every request answered once, at once.
Observations healthy(const CheckPlan &plan)
{
    Observations seen;
    seen.device.sin_addr.s_addr = inet_addr("127.0.8.1");
    seen.first = {Good, {reply(1)}};
    seen.paced.assign(std::size_t(plan.paceCount), Probe{Good, {reply(1)}});
    for (const auto &request : ChangedRequests(Good, plan.quickCount + plan.changedCount))
        (seen.quick.size() < std::size_t(plan.quickCount) ? seen.quick : seen.changed)
            .push_back({request, {reply(1)}});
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
    NoExpect,
    OneDropped,
    TwoDropped,
    SendsFailed,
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
    BigEndian,
    LightOneLess,
    KeysDiffer,
    QuickOneLate,
    QuickOneMissing,
    ChangedAt150,
    ChangedAt300,
    BadAnswered,
    GoodNeverAnswered,
    GoodOnThirdTry,
    CoverageNeverAnswered,
    CoverageOnRetry,
};

void inflict(Observations &seen, ExpectedReadings &expect, Fault fault)
{
    switch (fault) {
    case Fault::None:
        break;
    case Fault::NoExpect:
        expect = {};
        break;
    case Fault::OneDropped:
        seen.paced[3].arrivals.clear();
        break;
    case Fault::TwoDropped:
        seen.paced[3].arrivals.clear();
        seen.changed[1].arrivals.clear();
        break;
    case Fault::SendsFailed:
        seen.paced[3].arrivals.clear();
        seen.paced[4].arrivals.clear();
        seen.sendFailures = 2;
        seen.sendError = "Network is unreachable";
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
        // 0x7F60: bit 5, the highest of the six the panel drops by design.
        seen.paced[0].arrivals = {
            reply(1, "127.0.8.1", {0x60, 0x7F, 0x00, 0x80, 0xC0, 0xFF, 0x34, 0x12, 0x05})};
        break;
    case Fault::BigEndian:
        seen.paced[2].arrivals = {
            reply(1, "127.0.8.1", {0x7F, 0x40, 0x80, 0x00, 0xFF, 0xC0, 0x12, 0x34, 0x05})};
        break;
    case Fault::LightOneLess: // 0x7FDF: 49 %
        seen.paced[2].arrivals = {
            reply(1, "127.0.8.1", {0x40, 0x7F, 0xDF, 0x7F, 0xC0, 0xFF, 0x34, 0x12, 0x05})};
        break;
    case Fault::KeysDiffer:
        seen.coverage[0].probe.arrivals = {
            reply(1, "127.0.8.1", {0x40, 0x7F, 0x00, 0x80, 0xC0, 0xFF, 0x34, 0x12, 0x04})};
        break;
    case Fault::Silent:
        seen.first.arrivals.clear();
        for (auto *phase : {&seen.paced, &seen.quick, &seen.changed, &seen.good})
            for (Probe &p : *phase)
                p.arrivals.clear();
        for (auto &c : seen.coverage)
            c.probe.arrivals.clear(), c.attempts = 3;
        break;
    case Fault::QuickOneLate: // no reply within the wait, one after the last exchange
        seen.quick[7].arrivals.clear();
        seen.quickStragglers = 1;
        break;
    case Fault::QuickOneMissing:
        seen.quick[7].arrivals.clear();
        break;
    case Fault::ChangedAt150:
        seen.changed[2].arrivals = {reply(150)};
        break;
    case Fault::ChangedAt300:
        seen.changed[2].arrivals = {reply(300)};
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
    void changedRequestsDifferFromTheOneBefore();
    void expectParses_data();
    void expectParses();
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
    QTest::newRow("healthy changes")
        << Fault::None << "PPPPPPPPP" << 7
        << "20 requests with a new display and level on a 50 ms grid and 6 at 500 ms: median "
           "1.0 ms";
    QTest::newRow("readings not judged without --expect")
        << Fault::NoExpect << "PPPPPSPPP" << 6 << "not judged without --expect";
    // 1 + 10 + 20 + 6 requests at the panel's paces: one may be lost.
    QTest::newRow("one lost") << Fault::OneDropped << "WPPPPPPPP" << 1
                              << "lost at the panel's paces: 1 of 37 (2 %), at most 1 in 50: the "
                                 "network or the device lost one; run again";
    QTest::newRow("two lost") << Fault::TwoDropped << "FPPPPPPPP" << 1
                              << "2 of 37 (5 %), more than 1 in 50";
    QTest::newRow("sends failed, and why")
        << Fault::SendsFailed << "FPPPPPPPP" << 1 << "; 2 sends failed: Network is unreachable";
    // Slower than the pace: without the lone first request it would pass for
    // a quick reply to the next one.
    QTest::newRow("first reply after 700 ms")
        << Fault::FirstOnlyVerySlow << "PFPPPPPPP" << 2 << "max 700.0 ms";
    QTest::newRow("one at 150 ms: little margin")
        << Fault::OneAt150 << "PWPPPPPPP" << 2 << "1 later than 100 ms";
    QTest::newRow("one at 250 ms: a poll late")
        << Fault::OneAt250 << "PFPPPPPPP" << 2 << "1 came later";
    QTest::newRow("9 and 10 bytes both fine")
        << Fault::NineAndTenBytes << "PPPPPPPPP" << 3 << "9 bytes (48), 10 bytes (1)";
    QTest::newRow("7 bytes") << Fault::SevenBytes << "PPFPPPPPP" << 3 << "7 bytes (1)";
    QTest::newRow("12 bytes") << Fault::TwelveBytes << "PPFPPPPPP" << 3 << "12 bytes (1)";
    QTest::newRow("from another address")
        << Fault::OtherAddress << "PPPFPPPPP" << 4 << "1 of 49 replies from 10.0.0.9";
    QTest::newRow("another source port is reported, not judged")
        << Fault::OtherPortOnly << "PPPPPPPPP" << 4 << "source port 2345, 40000";
    QTest::newRow("a duplicate")
        << Fault::Duplicate << "PPPPFPPPP" << 5
        << "1 datagram beyond one per request (duplicates or unasked, 0 after the last request); "
           "the panel takes exactly one datagram per poll and nothing else drains its socket";
    QTest::newRow("a datagram nobody asked for")
        << Fault::Unasked << "PPPPFPPPP" << 5 << "1 after the last request";
    QTest::newRow("temperature bits the panel drops are no fault")
        << Fault::LowTemperatureBits << "PPPPPPPPP" << 6 << "as expected";
    QTest::newRow("words sent big-endian")
        << Fault::BigEndian << "PPPPPFPPP" << 6
        << "1 of 49 replies differ from --expect; the first, reply 4: temperature 23.5 °C "
           "expected, -102.5 °C read: the words look big-endian";
    QTest::newRow("a light one percent less")
        << Fault::LightOneLess << "PPPPPFPPP" << 6
        << "light 50 % expected, 49 % read (byte-swapped the word would read 87 %)";
    QTest::newRow("keys other than expected")
        << Fault::KeysDiffer << "PPPPPFPPP" << 6 << "keys down 0.2..... expected, ..2..... read";
    QTest::newRow("a device that never answers")
        << Fault::Silent << "FSSSSSSSF" << 8 << "answered no request before the bad ones";
    QTest::newRow("quick poll answered after the wait")
        << Fault::QuickOneLate << "PPPPPPFPP" << 7 << "1 came later";
    QTest::newRow("quick poll lost: a loss, not a late reply")
        << Fault::QuickOneMissing << "WPPPPPPPP" << 1 << "1 of 37";
    QTest::newRow("changed request at 150 ms")
        << Fault::ChangedAt150 << "PPPPPPWPP" << 7 << "1 later than 100 ms";
    QTest::newRow("changed request at 300 ms")
        << Fault::ChangedAt300 << "PPPPPPFPP" << 7 << "max 300.0 ms over 26 replies";
    QTest::newRow("a bad request answered")
        << Fault::BadAnswered << "PPPPPPPWP" << 8
        << "answered the requests of 3 bytes (the panel sends 5), then a good one: the device "
           "parses loosely";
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
    plan.paceCount = 10; // the counts in the reasons above: 1 + 10 + 20 + 6 + 1 + 11 replies
    Observations seen = healthy(plan);
    ExpectedReadings expect = workedReadings();
    inflict(seen, expect, fault);
    const std::vector<CheckResult> results = Evaluate(seen, plan, expect);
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

void TestMarloctlCheck::changedRequestsDifferFromTheOneBefore()
{
    const auto requests = ChangedRequests(Good, 26);
    QCOMPARE(int(requests.size()), 26);
    std::vector<std::uint8_t> before = Good;
    std::set<std::vector<std::uint8_t>> distinct;
    for (const auto &request : requests) {
        QCOMPARE(request.size(), std::size_t(5));
        QVERIFY2(request[0] != before[0], qPrintable(QString::fromStdString(hex(request))));
        QVERIFY2(!std::equal(request.begin() + 1, request.end(), before.begin() + 1),
                 qPrintable(QString::fromStdString(hex(request))));
        QVERIFY(request[0] <= MaxLevel);
        before = request;
        distinct.insert(request);
    }
    QVERIFY(distinct.size() > 10); // not two requests in turn
}

void TestMarloctlCheck::expectParses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("parsed"); // temp light trim1 trim2 keys, - for none; or the problem
    QTest::newRow("all") << WorkedExpect << "47 50 100 7 5";
    QTest::newRow("a subset, any order") << "keys=255,temp=-0.5"
                                         << "-1 - - - 255";
    QTest::newRow("limits") << "temp=-231,light=0,trim2=100"
                            << "-462 0 - 100 -";
    QTest::newRow("not a half degree") << "temp=23.4"
                                       << "steps of 0.5";
    QTest::newRow("too hot") << "temp=281"
                             << "-231.0 to 280.5";
    QTest::newRow("over 100 %") << "light=101"
                                << "0 to 100";
    QTest::newRow("keys beyond a byte") << "keys=0x100"
                                        << "0 to 255";
    QTest::newRow("unknown reading") << "humidity=5"
                                     << "the readings are temp";
    QTest::newRow("twice") << "light=5,light=6"
                           << "light is given twice";
    QTest::newRow("no value") << "light"
                              << "is not NAME=VALUE";
    QTest::newRow("empty") << ""
                           << "is not NAME=VALUE";
}

void TestMarloctlCheck::expectParses()
{
    QFETCH(QString, text);
    QFETCH(QString, parsed);
    std::string problem;
    const auto expect = ParseExpected(text.toStdString(), problem);
    if (!expect) {
        QVERIFY2(QString::fromStdString(problem).contains(parsed), problem.c_str());
        const CommandLine command =
            ParseCommandLine({"--check", "--expect", text.toStdString(), "h"});
        QCOMPARE(command.exitCode, std::optional(ExitUsage));
        QVERIFY2(QString::fromStdString(command.err).contains(parsed), command.err.c_str());
        return;
    }
    const auto field = [](auto v) { return v ? QString::number(int(*v)) : QStringLiteral("-"); };
    QCOMPARE(QStringList({field(expect->temp), field(expect->light), field(expect->trim1),
                          field(expect->trim2), field(expect->keys)})
                 .join(' '),
             parsed);
}

void TestMarloctlCheck::againstTheVirtualKit_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("verdicts");
    using L = QStringList;
    // With --expect set to the kit's inputs (see checkAgainst) check 6 is
    // judged; the kit as it comes passes everything.
    QTest::newRow("plain kit passes everything") << "127.0.8.10" << L{} << "text"
                                                 << "PPPPPPPPP";
    QTest::newRow("--delay 300 fails 2 and 7") << "127.0.8.11" << L{"--delay", "300"} << "json"
                                               << "PFPPPPFPP";
    QTest::newRow("--delay 150 warns on 2 and 7") << "127.0.8.12" << L{"--delay", "150"} << "json"
                                                  << "PWPPPPWPP";
    QTest::newRow("--short fails 3") << "127.0.8.13" << L{"--short"} << "text"
                                     << "PPFPPSPPP";
    QTest::newRow("--long fails 3") << "127.0.8.14" << L{"--long"} << "json"
                                    << "PPFPPSPPP";
    QTest::newRow("--from fails 4") << "127.0.8.15" << L{"--from", "127.0.8.16"} << "json"
                                    << "PPPFPPPPP";
    QTest::newRow("--drop 20 fails 1") << "127.0.8.17" << L{"--drop", "20", "--seed", "2"} << "json"
                                       << "FPPPPPPPP";
    QTest::newRow("--jitter 120 warns on 2 and 7")
        << "127.0.8.18" << L{"--jitter", "120", "--seed", "3"} << "json"
        << "PWPPPPWPP";
    QTest::newRow("--ten passes") << "127.0.8.19" << L{"--ten"} << "json"
                                  << "PPPPPPPPP";
    QTest::newRow("readings other than expected fail 6")
        << "127.0.8.20" << L{"--temp", "22.5"} << "text"
        << "PPPPPFPPP";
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
    // The kit's inputs as it comes: 22.0 °C, light 60 %, trimmers 30 % and 70 %.
    QStringList args{"--check", "--quick",  "--junit",
                     junit,     "--expect", "temp=22,light=60,trim1=30,trim2=70,keys=0",
                     address};
    if (format == "json")
        args.prepend("--json");
    const CtlRun run = RunMarloctl(args, 120000);
    // Standard error is no terminal here: no progress, nothing at all.
    QVERIFY2(run.err.isEmpty(), run.err.constData());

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
