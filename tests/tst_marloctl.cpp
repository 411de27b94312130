// marloctl as a process against the headless virtual kit and against a
// stand-in device for the replies the kit never sends; its record texts and
// its rhythm's arithmetic directly. Addresses 127.0.7.10 to 127.0.7.99.

#include "ctlrun.h"
#include "kitprocess.h"
#include "loopbackpeer.h"
#include "marloctl/poller.h"
#include "marloctl/records.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

namespace {

// The kit's inputs of the worked example: 23.5 degrees, 50 % light, trimmers
// at 100 % and 7 %, keys 0 and 2 down.
const QStringList WorkedInputs{"--temp", "23.5",    "--light", "50",     "--trim1",
                               "100",    "--trim2", "7",       "--keys", "0x05"};

// What a record says, whatever the format.
struct Readings {
    // Kept as text with one decimal, so a comparison also checks how the temperature is written
    // and never compares floating-point values.
    QString temp; // "23.5"
    // The -1 in this and the next fields is a value no real reading has, so a field left unset
    // can't pass for a reading of 0.
    int light = -1;
    int trim1 = -1;
    int trim2 = -1;
    int keys = -1;

    friend bool operator==(const Readings &, const Readings &) = default;
};

// Reads the default, human-readable record. The pattern is anchored at both ends, so the whole
// line has to have the expected shape, from the time to the round trip in ms; anything else gives
// nullopt, and the caller shows the raw output.
std::optional<Readings> readHuman(const QByteArray &line)
{
    static const QRegularExpression format(
        R"(^\d\d:\d\d:\d\d\.\d\d\d +(-?\d+\.\d)°C  light +(\d+)%  trim1 +(\d+)%  )"
        R"(trim2 +(\d+)%  keys ([0-7.]{8}) +\d+\.\d\d\d ms$)");
    const auto m = format.match(QString::fromUtf8(line));
    if (!m.hasMatch())
        return std::nullopt;
    // Position k of the key text must show the digit k to count as key k down: "0.2....." gives 1
    // << 0 | 1 << 2 = 5. A digit in another key's place passes the pattern but sets no bit, so the
    // later comparison with the expected keys fails.
    int keys = 0;
    for (int k = 0; k < 8; ++k)
        keys |= m.captured(5)[k] == QChar('0' + k) ? 1 << k : 0;
    return Readings{m.captured(1), m.captured(2).toInt(), m.captured(3).toInt(),
                    m.captured(4).toInt(), keys};
}

// Text that doesn't parse, a record without a reply and a reply of null all end up as an empty
// object here, so one test covers the three.
std::optional<Readings> readJson(const QByteArray &line)
{
    const QJsonObject reply = QJsonDocument::fromJson(line).object()["reply"].toObject();
    if (reply.isEmpty())
        return std::nullopt;
    // The record gives the keys twice, as an array of eight booleans and as a number. The mask is
    // rebuilt from the array, true at 0 and 2 giving 5, and must equal the number before either is
    // believed.
    int keys = 0;
    const QJsonArray pressed = reply["key"].toArray();
    for (int k = 0; k < pressed.size(); ++k)
        keys |= pressed[k].toBool() ? 1 << k : 0;
    if (pressed.size() != 8 || keys != reply["keys"].toInt())
        return std::nullopt; // the two forms of the keys disagree
    // The temperature is a JSON number, so it is written out again with one decimal to be
    // comparable with the other formats: -231 becomes "-231.0". A percentage that is missing or
    // not an integer turns into -1 and fails the comparison.
    return Readings{QString::number(reply["temp_c"].toDouble(), 'f', 1), reply["light"].toInt(-1),
                    reply["trim1"].toInt(-1), reply["trim2"].toInt(-1), keys};
}

// The CSV row's field `name`, by the header.
QString csvField(const QList<QByteArray> &lines, const char *name)
{
    // Finding the column by its name keeps the tests independent of the column order. With no
    // output at all, value(0) is an empty line and the name isn't found; the text returned then
    // equals no expected value. The split is at plain commas, so it suits rows without quoted
    // fields.
    const int column = lines.value(0).split(',').indexOf(name);
    return column < 0 ? "<no column>" : QString::fromUtf8(lines.value(1).split(',').value(column));
}

// A single poll must give exactly two lines, the header and one row, and the row's status must say
// that a reply came; otherwise there are no readings to return.
std::optional<Readings> readCsv(const QList<QByteArray> &lines)
{
    if (lines.size() != 2 || csvField(lines, "status") != "reply")
        return std::nullopt;
    return Readings{csvField(lines, "temp_c"), csvField(lines, "light").toInt(),
                    csvField(lines, "trim1").toInt(), csvField(lines, "trim2").toInt(),
                    csvField(lines, "keys").toInt()};
}

// Picks the reader by the option the run was given, where an empty format stands for the default
// line. CSV is dealt with first because its header makes it two lines; the other two formats must
// give exactly one line for one poll.
std::optional<Readings> readRecord(const QString &format, const CtlRun &run)
{
    if (format == "--csv")
        return readCsv(run.lines());
    if (run.lines().size() != 1)
        return std::nullopt;
    return format == "--json" ? readJson(run.lines()[0]) : readHuman(run.lines()[0]);
}

// A device stand-in on its own thread: answers the n-th request with the
// n-th entry of its script (the last one from then on); an empty entry is no
// answer. With `stranger` set, answers leave from that second address.
class StandIn {
public:
    // The script needs at least one entry, since run() takes size() - 1 as the last index. Callers
    // check isOpen() before they start marloctl, as a socket that failed to open would look like a
    // missing reply.
    StandIn(const std::string &address, std::vector<std::vector<std::uint8_t>> script,
            const std::string &stranger = {})
        : m_device(address, 2345), m_script(std::move(script))
    {
        if (!stranger.empty())
            m_stranger.emplace(stranger, 0);
        // Started last, when both sockets and the script are in place. The thread reads them
        // without a lock, which works because nothing changes them after this point.
        m_thread = std::thread([this] { run(); });
    }
    // The flag has to be set before the join, or run() would never leave its loop. The join comes
    // before the members are destroyed, so the thread can't use a socket that is gone, and
    // std::thread isn't destroyed while still joinable, which would end the program.
    ~StandIn()
    {
        m_stop = true;
        m_thread.join();
    }
    bool isOpen() const { return m_device.isOpen() && (!m_stranger || m_stranger->isOpen()); }
    int requests() const { return m_requests; }

private:
    void run()
    {
        while (!m_stop) {
            // The wait is short so that the loop gets back to m_stop soon even when no request
            // comes; otherwise the destructor would hang in its join.
            const auto request = m_device.receive(20);
            if (!request)
                continue;
            // Counted before the answer goes out, so once marloctl has its reply, requests()
            // already includes that request. Unanswered requests count too.
            const int n = m_requests++;
            // The index stops at the last entry: with two entries, request 0 gets entry 0, request
            // 1 gets entry 1, and requests 2, 3 and so on get entry 1 again.
            const auto &answer = m_script[std::min<std::size_t>(n, m_script.size() - 1)];
            // The answer goes to where the request came from in both cases; with a stranger only
            // the sender's address differs, so it reaches marloctl's socket and has to be turned
            // down there.
            if (!answer.empty())
                (m_stranger ? *m_stranger : m_device).sendTo(request->from, answer);
        }
    }

    LoopbackPeer m_device;
    std::optional<LoopbackPeer> m_stranger;
    std::vector<std::vector<std::uint8_t>> m_script;
    // Atomic because the test's thread reads the count while run() raises it; m_stop crosses the
    // threads the other way.
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

using Script = std::vector<std::vector<std::uint8_t>>;
// The worked example's reply as the kit encodes it.
const std::vector<std::uint8_t> WorkedReply{0x40, 0x7F, 0xE0, 0x7F, 0xC0, 0xFF, 0xE8, 0x11, 0x05};

// A record cut off in the middle doesn't parse and so fails here. No output at all fails as well,
// so that a run that printed nothing can't pass by having no bad line.
bool allLinesAreJsonObjects(const CtlRun &run)
{
    for (const QByteArray &line : run.lines())
        if (!QJsonDocument::fromJson(line).isObject())
            return false;
    return !run.lines().isEmpty();
}

} // namespace

class TestMarloctl : public QObject {
    Q_OBJECT

private slots:
    void readingsInEveryFormat_data();
    void readingsInEveryFormat();
    void jsonCarriesTheWireBytes();
    void kitShowsTheDisplayAndLevelSent_data();
    void kitShowsTheDisplayAndLevelSent();
    void badUsageExits2AndSendsNothing_data();
    void badUsageExits2AndSendsNothing();
    void hostAndPort_data();
    void hostAndPort();
    void hostAndPortWithOutputsSendsAFirstThatDiffers_data();
    void hostAndPortWithOutputsSendsAFirstThatDiffers();
    void unresolvableHostExits3_data();
    void unresolvableHostExits3();
    void missingReplyExits1_data();
    void missingReplyExits1();
    void refusedRepliesExit1WithTheReason_data();
    void refusedRepliesExit1WithTheReason();
    void repeatedPollsExitCode_data();
    void repeatedPollsExitCode();
    void stopSignalsEndAfterACompleteRecord_data();
    void stopSignalsEndAfterACompleteRecord();
    void closedPipeEndsQuietly();
    void helpListsEveryOptionWithItsDefault();
    void failedSendSaysWhy();
    void versionNamesTheProjectVersion();
    void recordTexts_data();
    void recordTexts();
};

void TestMarloctl::readingsInEveryFormat_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("temp");
    QTest::addColumn<int>("light");
    QTest::addColumn<int>("trim1");
    QTest::addColumn<int>("trim2");
    QTest::addColumn<int>("keys");
    // The bottom of each range: -231.0 degrees is -462 half degrees, which the kit encodes as the
    // word 0. Key 7 alone checks the top bit of the key byte.
    const QStringList lowest{"--temp",  "-231.0", "--light", "0",    "--trim1", "0",
                             "--trim2", "0",      "--keys",  "0x80", "--ten"};
    for (const QString format : {"", "--json", "--csv"}) {
        const QString name = format.isEmpty() ? "line" : format.mid(2);
        // Two addresses for each format, n and n + 1: 10 and 11 for the line, 12 and 13 for JSON,
        // 14 and 15 for CSV.
        const int n = name == "line" ? 10 : name == "json" ? 12 : 14;
        QTest::addRow("worked example, %s", qPrintable(name))
            << QString("127.0.7.%1").arg(n) << WorkedInputs << format << "23.5" << 50 << 100 << 7
            << 0x05;
        QTest::addRow("lowest readings, ten bytes, last key, %s", qPrintable(name))
            << QString("127.0.7.%1").arg(n + 1) << lowest << format << "-231.0" << 0 << 0 << 0
            << 0x80;
    }
}

void TestMarloctl::readingsInEveryFormat()
{
    QFETCH(QString, address);
    QFETCH(QStringList, inputs);
    QFETCH(QString, format);
    QFETCH(QString, temp);
    KitProcess kit(address, inputs);
    QVERIFY2(kit.listening(), kit.said());

    // The option is added only when there is one; an empty string in the list would reach marloctl
    // as an argument of its own.
    QStringList args{address};
    if (!format.isEmpty())
        args.prepend(format);
    const CtlRun run = RunMarloctl(args);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
    // The check that follows leaves the function on failure, so the dereference at the end is
    // reached only with readings present.
    const std::optional<Readings> seen = readRecord(format, run);
    QVERIFY2(seen, run.out.constData());
    QFETCH(int, light);
    QFETCH(int, trim1);
    QFETCH(int, trim2);
    QFETCH(int, keys);
    QCOMPARE(*seen, (Readings{temp, light, trim1, trim2, keys}));
}

void TestMarloctl::jsonCarriesTheWireBytes()
{
    KitProcess kit("127.0.7.16", WorkedInputs);
    QVERIFY2(kit.listening(), kit.said());
    const CtlRun direct =
        RunMarloctl({"--json", "--display", "P_ 7", "--level", "7", "127.0.7.16"});
    QCOMPARE(direct.exitCode, 0);
    const QJsonObject record = QJsonDocument::fromJson(direct.out).object();
    QCOMPARE(record["host"].toString(), "127.0.7.16");
    QCOMPARE(record["port"].toInt(), 2345);
    // The level comes first, then one byte of segments for each character: 0x73 for P, 0x08 for
    // the underscore, 0x00 for the space and 0x07 for the digit 7. The first 7 is the level and
    // the last the pattern of a digit; that they are equal is chance.
    QCOMPARE(record["sent"].toArray(), (QJsonArray{7, 0x73, 0x08, 0x00, 0x07}));
    const QJsonObject reply = record["reply"].toObject();
    // Nine bytes are four words, low byte first, and the key byte. The temperature's bytes 40 7F
    // are the word 0x7F40 = 32576, which is (47 + 462) * 64.
    QCOMPARE(reply["length"].toInt(), 9);
    // Raw words as the kit encodes them: (half degrees + 462) << 6 for the
    // temperature, the smallest word that reads as the percentage for the rest.
    QCOMPARE(reply["raw"].toObject(), (QJsonObject{{"temp", (47 + 462) << 6},
                                                   {"light", 32736},
                                                   {"trim1", 65472},
                                                   {"trim2", 4584},
                                                   {"keys", 5}}));
    // A missing or non-numeric time reads as -1 and fails, while 0 is accepted.
    QVERIFY(record["rtt_us"].toInt(-1) >= 0);
    QVERIFY(QDateTime::fromString(record["time"].toString(), Qt::ISODateWithMs).isValid());
}

void TestMarloctl::kitShowsTheDisplayAndLevelSent_data()
{
    QTest::addColumn<QStringList>("args");
    // The text the kit logs for a request: the level byte and the four segment bytes in hex, then
    // the characters and the level as the kit understood them. In "0A 00 00 66 5B", 0A is level
    // 10, the two 00 are the padding, and 66 and 5B are the digits 4 and 2.
    QTest::addColumn<QString>("logged");
    using L = QStringList;
    QTest::newRow("defaults: the panel's start") << L{} << "00 06 5B 4F 66 \"1234\" level 0";
    QTest::newRow("lower case, underscore, space")
        << L{"--display", "p_ 7", "--level", "7"} << "07 73 08 00 07 \"P_ 7\" level 7";
    QTest::newRow("two characters are padded on the left")
        << L{"-d", "42", "-l", "10"} << "0A 00 00 66 5B \"  42\" level 10";
    QTest::newRow("empty display") << L{"--display", ""} << "00 00 00 00 00 \"    \" level 0";
    QTest::newRow("minus") << L{"--display", "-1-"} << "00 00 40 06 40 \" -1-\" level 0";
}

void TestMarloctl::kitShowsTheDisplayAndLevelSent()
{
    QFETCH(QStringList, args);
    QFETCH(QString, logged);
    KitProcess kit("127.0.7.17", {});
    QVERIFY2(kit.listening(), kit.said());
    const CtlRun run = RunMarloctl(args + QStringList{"127.0.7.17"});
    QCOMPARE(run.exitCode, 0);
    // Looking for "#1 " and the text together shows that the very first request already carried
    // the given outputs.
    QVERIFY2(kit.logged("#1 " + logged), qPrintable(kit.log()));
}

void TestMarloctl::badUsageExits2AndSendsNothing_data()
{
    QTest::addColumn<QStringList>("args");
    // A part of the message, looked for anywhere in standard error; the fixed start "marloctl: "
    // is checked separately.
    QTest::addColumn<QString>("message");
    using L = QStringList;
    QTest::newRow("letters the display cannot show, K named")
        << L{"--display", "KQWX"} << "--display: the display cannot show 'K'";
    QTest::newRow("lower-case x") << L{"--display", "1x"} << "cannot show 'x'";
    // This character takes two bytes in UTF-8. A message that named a single byte of it would not
    // contain the text expected here.
    QTest::newRow("non-ASCII named whole") << L{"--display", "1ä"} << "cannot show 'ä'";
    QTest::newRow("a dot") << L{"--display", "1.5"} << "cannot show '.'";
    QTest::newRow("five characters") << L{"--display", "12345"} << "at most four characters";
    QTest::newRow("level 11") << L{"--level", "11"} << "--level: Value 11 not in range 0 to 10";
    QTest::newRow("level -1") << L{"--level", "-1"} << "not in range 0 to 10";
    QTest::newRow("level not a number") << L{"--level", "ten"} << "--level";
    QTest::newRow("unknown option") << L{"--fast"} << "--fast";
    QTest::newRow("watch and count") << L{"--watch", "--count", "2"} << "excludes";
    QTest::newRow("json and csv") << L{"--json", "--csv"} << "excludes";
}

void TestMarloctl::badUsageExits2AndSendsNothing()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    KitProcess kit("127.0.7.18", {});
    QVERIFY2(kit.listening(), kit.said());
    const CtlRun bad = RunMarloctl(args + QStringList{"127.0.7.18"});
    QCOMPARE(bad.exitCode, 2);
    // Standard error is decoded as UTF-8 before the search, which the row with the non-ASCII
    // character depends on.
    QVERIFY2(bad.err.startsWith("marloctl: ") && QString::fromUtf8(bad.err).contains(message),
             bad.err.constData());
    QCOMPARE(bad.out, QByteArray());
    // A good run afterwards is the kit's first request: nothing came before.
    QCOMPARE(RunMarloctl({"127.0.7.18"}).exitCode, 0);
    // This check goes first: it makes sure the good run's request is in the log before the
    // requests are counted.
    QVERIFY2(kit.logged("#1 "), qPrintable(kit.log()));
    QVERIFY2(kit.log().count(" #") == 1, qPrintable(kit.log()));
}

void TestMarloctl::hostAndPort_data()
{
    // The kit listens on 127.0.7.19:`kitPort`; a run that exits 0 reached it
    // on that port, one that exits otherwise sent it nothing.
    QTest::addColumn<int>("kitPort");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    // Empty for the runs that succeed, where the record is checked instead.
    QTest::addColumn<QString>("message");
    using L = QStringList;
    QTest::newRow("HOST:PORT") << 2401 << L{"127.0.7.19:2401"} << 0 << "";
    QTest::newRow("HOST:2345 written out") << 2345 << L{"127.0.7.19:2345"} << 0 << "";
    QTest::newRow("--port before, the same")
        << 2401 << L{"-p", "2401", "127.0.7.19:2401"} << 0 << "";
    QTest::newRow("--port after, the same")
        << 2401 << L{"127.0.7.19:2401", "--port", "2401"} << 0 << "";
    QTest::newRow("--port alone, as before") << 2401 << L{"-p", "2401", "127.0.7.19"} << 0 << "";
    QTest::newRow("--port differs") << 2401 << L{"-p", "2402", "127.0.7.19:2401"} << 2
                                    << "HOST: the port after ':' differs from --port";
    // 2345 is the default, but here it is given explicitly, so it must conflict with the port
    // after the colon; marloctl can't tell the two cases apart by comparing the value with the
    // default.
    QTest::newRow("--port 2345 given, HOST:2401")
        << 2401 << L{"-p", "2345", "127.0.7.19:2401"} << 2 << "differs from --port";
    QTest::newRow("port 0") << 2401 << L{"127.0.7.19:0"} << 2
                            << "HOST: the port after ':' must be a number from 1 to 65535: "
                               "127.0.7.19:0";
    QTest::newRow("port 65536") << 2401 << L{"127.0.7.19:65536"} << 2 << "from 1 to 65535";
    QTest::newRow("port in letters") << 2401 << L{"127.0.7.19:kit"} << 2 << "from 1 to 65535";
    QTest::newRow("colon, no port") << 2401 << L{"127.0.7.19:"} << 2 << "from 1 to 65535";
    // Here the port is valid and only the host is empty, so the argument passes the usage checks
    // and fails at resolving, with exit code 3 instead of 2.
    QTest::newRow("port, no host") << 2401 << L{":2401"} << 3 << "cannot resolve host \"\"";
}

void TestMarloctl::hostAndPort()
{
    QFETCH(int, kitPort);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    KitProcess kit("127.0.7.19", {}, kitPort);
    QVERIFY2(kit.listening(), kit.said());
    const CtlRun run = RunMarloctl(QStringList{"--json"} + args);
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode == 0) {
        const QJsonObject record = QJsonDocument::fromJson(run.out).object();
        // The port must have been cut off the argument: host holds the address alone, and port
        // holds the number.
        QCOMPARE(record["host"].toString(), "127.0.7.19");
        QCOMPARE(record["port"].toInt(), kitPort);
        QVERIFY2(kit.logged("#1 "), qPrintable(kit.log()));
    } else {
        QVERIFY2(run.err.startsWith("marloctl: ") && QString::fromUtf8(run.err).contains(message),
                 run.err.constData());
        QCOMPARE(run.out, QByteArray());
        // Gives a request sent by mistake the time to reach the kit and its log; without the wait,
        // the check for its absence could pass too early.
        QTest::qWait(100);
        QVERIFY2(!kit.log().contains("#1 "), qPrintable(kit.log()));
    }
}

// A kit that marlo-bridge serves takes a client's first request as its
// baseline: with HOST:PORT and outputs given, a first unrecorded exchange
// differs in just those outputs, so that the given ones are a change there.
void TestMarloctl::hostAndPortWithOutputsSendsAFirstThatDiffers_data()
{
    // The rows show how the first exchange is made to differ. A given display is preceded by a
    // blank one, and a blank one by "----", as blank before blank would be no change. A given
    // level is preceded by 0, and level 0 by 1. An output that isn't given has the same value in
    // both exchanges.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second"); // empty: no second request
    using L = QStringList;
    QTest::newRow("a display") << L{"--display", "help"} << "00 00 00 00 00 \"    \" level 0"
                               << "00 74 79 38 73 \"HELP\" level 0";
    QTest::newRow("a blank display") << L{"--display", ""} << "00 40 40 40 40 \"----\" level 0"
                                     << "00 00 00 00 00 \"    \" level 0";
    QTest::newRow("a level") << L{"--level", "7"} << "00 06 5B 4F 66 \"1234\" level 0"
                             << "07 06 5B 4F 66 \"1234\" level 7";
    QTest::newRow("level 0") << L{"--level", "0"} << "01 06 5B 4F 66 \"1234\" level 1"
                             << "00 06 5B 4F 66 \"1234\" level 0";
    QTest::newRow("nothing given: only the request recorded")
        << L{} << "00 06 5B 4F 66 \"1234\" level 0"
        << "";
}

void TestMarloctl::hostAndPortWithOutputsSendsAFirstThatDiffers()
{
    QFETCH(QStringList, args);
    QFETCH(QString, first);
    QFETCH(QString, second);
    KitProcess kit("127.0.7.20", {});
    QVERIFY2(kit.listening(), kit.said());
    // The port is written out although it is the default, because it is the form HOST:PORT that
    // brings the extra first exchange.
    const CtlRun run = RunMarloctl(QStringList{"--json"} + args + QStringList{"127.0.7.20:2345"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out.count('\n'), 1); // one record: the first exchange is not one
    QVERIFY2(kit.logged("#1 " + first), qPrintable(kit.log()));
    if (second.isEmpty()) {
        QVERIFY2(!kit.logged("#2 ", 300), qPrintable(kit.log()));
    } else {
        QVERIFY2(kit.logged("#2 " + second), qPrintable(kit.log()));
        const QJsonObject record = QJsonDocument::fromJson(run.out).object();
        // The first two characters of the log text are the level byte in hex, so "07" gives 7. In
        // the rows with a level this tells the exchanges apart: the record must show the second
        // one's 7, not the 0 sent before it.
        QCOMPARE(record["sent"].toArray().first().toInt(), second.left(2).toInt(nullptr, 16));
    }
}

void TestMarloctl::unresolvableHostExits3_data()
{
    // Both texts are refused by the C library before any name server is asked.
    QTest::addColumn<QString>("host");
    QTest::newRow("space and bang") << "bad name!";
    QTest::newRow("empty label") << "host..x";
}

void TestMarloctl::unresolvableHostExits3()
{
    QFETCH(QString, host);
    const CtlRun run = RunMarloctl({"--json", host});
    QCOMPARE(run.exitCode, 3);
    // The whole of standard error is compared, so nothing else may be printed there. Even with
    // --json there is no record, since no exchange took place.
    QCOMPARE(run.err, ("marloctl: cannot resolve host \"" + host + "\"\n").toUtf8());
    QCOMPARE(run.out, QByteArray());
}

void TestMarloctl::missingReplyExits1_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("line") << "";
    QTest::newRow("json") << "--json";
    QTest::newRow("csv") << "--csv";
}

void TestMarloctl::missingReplyExits1()
{
    QFETCH(QString, format);
    KitProcess kit("127.0.7.19", {"--drop", "100"});
    QVERIFY2(kit.listening(), kit.said());
    QStringList args{"--timeout", "100", "127.0.7.19"};
    if (!format.isEmpty())
        args.prepend(format);
    const CtlRun run = RunMarloctl(args);
    QCOMPARE(run.exitCode, 1);
    // A missing reply is a result and not a failure of the program: it is told in the record on
    // standard output and by the exit code.
    QCOMPARE(run.err, QByteArray());
    // Shows that the request did arrive at the kit, so the reply is missing because it was dropped
    // and not because nothing was sent.
    QVERIFY(kit.logged("-> dropped"));
    const QList<QByteArray> lines = run.lines();
    if (format == "--json") {
        QCOMPARE(lines.size(), 1);
        const QJsonObject record = QJsonDocument::fromJson(lines[0]).object();
        // The key must be there with the value null; a record that merely leaves it out does not
        // pass.
        QVERIFY(record.contains("reply") && record["reply"].isNull());
        QCOMPARE(record["reason"].toString(), "no reply");
    } else if (format == "--csv") {
        QCOMPARE(lines.size(), 2);
        QCOMPARE(csvField(lines, "status"), "no reply");
        // Every field after the status is empty, and there are as many as named.
        QVERIFY2(lines[1].endsWith("no reply,,,,,,,,,,,"), lines[1].constData());
        QCOMPARE(lines[1].count(','), lines[0].count(','));
    } else {
        QCOMPARE(lines.size(), 1);
        QVERIFY2(QRegularExpression(R"(^\d\d:\d\d:\d\d\.\d\d\d  no reply$)")
                     .match(QString::fromUtf8(lines[0]))
                     .hasMatch(),
                 lines[0].constData());
    }
}

void TestMarloctl::refusedRepliesExit1WithTheReason_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("reply"); // the bytes the stand-in answers with
    QTest::addColumn<bool>("fromStranger");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("reason");
    // The length is given explicitly because these are raw bytes and not a text ended by a zero.
    const QByteArray worked(reinterpret_cast<const char *>(WorkedReply.data()), 9);
    int n = 30;
    for (const QString format : {"", "--json"}) {
        const char *name = format.isEmpty() ? "line" : "json";
        // The bytes themselves are a valid reply, so the sender's address is the one thing left to
        // refuse.
        QTest::addRow("from another address, %s", name)
            << QString("127.0.7.%1").arg(n++) << worked << true << format
            << "refused: from 127.0.7.99";
        QTest::addRow("11 bytes, one too many for the buffer, %s", name)
            << QString("127.0.7.%1").arg(n++) << worked + QByteArray(2, '\0') << false << format
            << "refused: 11 bytes";
        QTest::addRow("8 bytes, the key byte missing, %s", name)
            << QString("127.0.7.%1").arg(n++) << worked.left(8) << false << format
            << "refused: 8 bytes";
        QTest::addRow("9 bytes are taken, %s", name)
            << QString("127.0.7.%1").arg(n++) << worked << false << format << "";
    }
}

void TestMarloctl::refusedRepliesExit1WithTheReason()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, reply);
    QFETCH(bool, fromStranger);
    QFETCH(QString, format);
    QFETCH(QString, reason);
    StandIn device(address.toStdString(), {std::vector<std::uint8_t>(reply.begin(), reply.end())},
                   fromStranger ? "127.0.7.99" : "");
    QVERIFY(device.isOpen());
    QStringList args{address};
    if (!format.isEmpty())
        args.prepend(format);
    const CtlRun run = RunMarloctl(args);
    QCOMPARE(run.exitCode, reason.isEmpty() ? 0 : 1);
    // A refused reply must not make marloctl ask again.
    QCOMPARE(device.requests(), 1);
    QCOMPARE(run.lines().size(), 1);
    const QByteArray line = run.lines()[0];
    if (format == "--json") {
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        QCOMPARE(record["reply"].isNull(), !reason.isEmpty());
        // Serves the accepted reply too: a record without a reason gives an empty string, which is
        // what that row expects.
        QCOMPARE(record["reason"].toString(), reason);
    } else if (reason.isEmpty()) {
        QVERIFY2(readHuman(line), line.constData());
    } else {
        QVERIFY2(line.endsWith("  " + reason.toUtf8()), line.constData());
    }
}

void TestMarloctl::repeatedPollsExitCode_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("mode");
    // The two modes judge a run differently. With --count one missed reply is enough for exit code
    // 1, even if the last poll was answered; with --watch the last poll alone decides, so the same
    // script gives 0.
    QTest::addColumn<bool>("lastAnswered");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("count: one missed of two") << "127.0.7.50"
                                              << "--count" << true << 1;
    QTest::newRow("count: the last missed") << "127.0.7.51"
                                            << "--count" << false << 1;
    QTest::newRow("watch: the last answered") << "127.0.7.52"
                                              << "--watch" << true << 0;
    QTest::newRow("watch: the last missed") << "127.0.7.53"
                                            << "--watch" << false << 1;
}

void TestMarloctl::repeatedPollsExitCode()
{
    QFETCH(QString, address);
    QFETCH(QString, mode);
    QFETCH(bool, lastAnswered);
    QFETCH(int, exitCode);
    // Two requests, one answered and one not; later ones like the second.
    const Script answeredThenNot{WorkedReply, {}};
    const Script notThenAnswered{{}, WorkedReply};
    StandIn device(address.toStdString(), lastAnswered ? notThenAnswered : answeredThenNot);
    QVERIFY(device.isOpen());
    // The timeout is well below the interval, so a missed exchange is over long before the next
    // poll is due, which leaves time to send the signal after the second record.
    QStringList args{"--json", "--interval", "300", "--timeout", "100", address};
    if (mode == "--count") {
        const CtlRun run = RunMarloctl(QStringList{"--count", "2"} + args);
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(run.lines().size(), 2);
        QCOMPARE(device.requests(), 2);
        return;
    }
    QProcess p;
    p.start(QStringLiteral(MARLOCTL_PATH), QStringList{"--watch"} + args);
    QByteArray out;
    QDeadlineTimer deadline(10000);
    // Output arrives in pieces, so it is gathered until two whole lines are there. The deadline
    // keeps the test from hanging if they never come; the comparison after the loop then fails.
    while (out.count('\n') < 2 && !deadline.hasExpired()) {
        p.waitForReadyRead(100);
        out += p.readAllStandardOutput();
    }
    QCOMPARE(out.count('\n'), 2);
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(5000));
    // A normal exit means that marloctl caught the signal and ended by itself. Only then does its
    // exit code mean anything.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), exitCode);
}

void TestMarloctl::stopSignalsEndAfterACompleteRecord_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("signal");
    // Counted from the kit's first logged request. With polls nominally at 0, 100, 200 and so on
    // and replies held back for 40, 330 is 30 into a poll, with the reply still due, and 450 is 50
    // into one, with the reply already in.
    QTest::addColumn<int>("afterMs");
    // Sent at moments that fall into the exchange and into the sleep.
    QTest::newRow("SIGINT, as Ctrl+C") << "127.0.7.60" << SIGINT << 330;
    QTest::newRow("SIGTERM") << "127.0.7.61" << SIGTERM << 450;
    QTest::newRow("SIGINT at once") << "127.0.7.62" << SIGINT << 0;
}

void TestMarloctl::stopSignalsEndAfterACompleteRecord()
{
    QFETCH(QString, address);
    QFETCH(int, signal);
    QFETCH(int, afterMs);
    KitProcess kit(address, {"--delay", "40"});
    QVERIFY2(kit.listening(), kit.said());
    QProcess p;
    p.start(QStringLiteral(MARLOCTL_PATH), {"--watch", "--json", "--interval", "100", address});
    QVERIFY(p.waitForStarted(5000));
    // Without this wait the signal could hit the process while it is still starting, above all in
    // the row that sends it at once.
    QVERIFY(kit.logged("#1 "));
    QTest::qWait(afterMs);
    ::kill(pid_t(p.processId()), signal);
    QVERIFY(p.waitForFinished(5000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    // Filled in by hand, as the process had to be signalled while running; this way lines() and
    // the JSON check work on its output as on that of a finished run.
    CtlRun run;
    run.out = p.readAllStandardOutput();
    QCOMPARE(p.readAllStandardError(), QByteArray());
    QVERIFY2(run.out.endsWith('\n') && allLinesAreJsonObjects(run), run.out.constData());
    // It ended within an exchange of the signal: at most one request more.
    const int requests = int(kit.log().count(" #"));
    QVERIFY2(requests - run.lines().size() <= 1 && requests >= run.lines().size(),
             qPrintable(kit.log()));
}

void TestMarloctl::closedPipeEndsQuietly()
{
    KitProcess kit("127.0.7.63", {});
    QVERIFY2(kit.listening(), kit.said());
    QTemporaryDir dir;
    QProcess shell;
    // After the script, bash takes the next arguments as $0, the program, and $1, the file for its
    // standard error. head leaves after three lines and so closes the pipe while marloctl still
    // writes. PIPESTATUS[0] is marloctl's own exit code, where $? would be that of head.
    shell.start("bash", {"-c",
                         "\"$0\" --watch --json --interval 20 127.0.7.63 2>\"$1\" | head -3; "
                         "echo \"marloctl exit ${PIPESTATUS[0]}\"; cat \"$1\"",
                         QStringLiteral(MARLOCTL_PATH), dir.filePath("stderr.txt")});
    QVERIFY(shell.waitForFinished(20000));
    const QList<QByteArray> lines = shell.readAllStandardOutput().split('\n');
    // Standard error is printed after the status, so a message there would add lines and break
    // this count.
    QCOMPARE(lines.size(), 5); // three records, the status, the empty tail
    for (int i = 0; i < 3; ++i)
        QVERIFY2(QJsonDocument::fromJson(lines[i]).isObject(), lines[i].constData());
    // Exit 0 (not 141, SIGPIPE's death) and nothing on standard error.
    QCOMPARE(lines[3], QByteArray("marloctl exit 0"));
}

void TestMarloctl::helpListsEveryOptionWithItsDefault()
{
    const CtlRun run = RunMarloctl({"--help"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
    // Each option's paragraph: from its name to the next option's.
    const QString help = QString::fromUtf8(run.out);
    // The word boundary keeps an option from matching a longer name that starts the same. The
    // search for the end begins behind the option's own name, and for the last option, with no
    // other after it, the rest of the help is taken. An option not found gives an empty string,
    // which fails both checks below.
    auto paragraph = [&help](const QString &option) {
        const auto at =
            QRegularExpression("^  (-\\w,)?" + option + "\\b", QRegularExpression::MultilineOption)
                .match(help);
        if (!at.hasMatch())
            return QString();
        const qsizetype end = help.indexOf(QRegularExpression("\n  -"), at.capturedEnd());
        return help.mid(at.capturedStart(), end < 0 ? -1 : end - at.capturedStart());
    };
    const QList<std::pair<QString, QString>> defaults = {
        {"--port", "2345"},    {"--display", "1234"}, {"--level", "0"},
        {"--interval", "500"}, {"--timeout", "200"},
    };
    // simplified() turns line breaks and column padding into single spaces, so a default is found
    // even if the help text wraps in the middle of it.
    for (const auto &[option, value] : defaults)
        QVERIFY2(paragraph(option).simplified().contains("(default: " + value + ")"),
                 qPrintable(option + ": " + paragraph(option)));
    for (const QString option : {"--watch", "--count", "--json", "--csv", "--check", "--quick",
                                 "--junit", "--expect", "--version", "--help"})
        QVERIFY2(!paragraph(option).isEmpty(), qPrintable(option));
    QVERIFY(help.contains("Usage: marloctl [OPTIONS] HOST"));
    QVERIFY(help.contains("Exit status:"));
}

void TestMarloctl::failedSendSaysWhy()
{
    // A socket that is not open: the system refuses the send at once.
    const ExchangeRecord record = ExchangeOnce(InvalidSocket, Ipv4Address(0x7F001501, 2345),
                                               BuildRequest(10, 10, "1234"), 200);
    QCOMPARE(int(record.result.outcome), int(ExchangeResult::Outcome::SendFailed));
    // EBADF is the system's error for a descriptor that isn't open. Its text is fetched through
    // the same function and not spelled out, because the wording belongs to the system.
    const std::string reason = "send failed: " + UdpSocket::ErrorText(EBADF);
    QCOMPARE(ReasonText(record), reason);
    // The three texts of one record must agree: the bare reason, the end of the human line and the
    // JSON field.
    const RecordSource source{"127.0.21.1", Ipv4Address(0x7F001501, 2345)};
    QVERIFY2(
        QString::fromStdString(HumanLine(record)).endsWith(QString::fromStdString(reason) + '\n'),
        HumanLine(record).c_str());
    QVERIFY(JsonLine(record, source).find("\"reason\":\"" + reason + "\"") != std::string::npos);
}

void TestMarloctl::versionNamesTheProjectVersion()
{
    const CtlRun run = RunMarloctl({"--version"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("marloctl " MARLO_VERSION "\n"));
}

void TestMarloctl::recordTexts_data()
{
    // Temperatures are whole half degrees, so 47 is 23.5. The value -1 is the delicate one:
    // integer division by 2 gives 0, which has no sign, yet the text must be "-0.5". The ends -462
    // and 561 correspond to 0 and 1023 after adding 462, the full range of ten bits.
    QTest::addColumn<int>("halfDegrees");
    QTest::addColumn<QString>("celsius");
    QTest::addColumn<int>("keys");
    QTest::addColumn<QString>("keysText");
    QTest::newRow("worked example") << 47 << "23.5" << 0x05 << "0.2.....";
    QTest::newRow("just below zero keeps its sign") << -1 << "-0.5" << 0x80 << ".......7";
    QTest::newRow("zero") << 0 << "0.0" << 0x00 << "........";
    QTest::newRow("lowest") << -462 << "-231.0" << 0xFF << "01234567";
    // 0x5A is 01011010 in binary, so bits 1, 3, 4 and 6 are set, and each key's digit stands at
    // its own place.
    QTest::newRow("highest") << 561 << "280.5" << 0x5A << ".1.34.6.";
}

void TestMarloctl::recordTexts()
{
    QFETCH(int, halfDegrees);
    QFETCH(int, keys);
    // QTEST compares with the column of that name in the current row, so the expected texts need
    // no fetch of their own.
    QTEST(QString::fromStdString(CelsiusText(halfDegrees)), "celsius");
    QTEST(QString::fromStdString(KeysText(std::uint8_t(keys))), "keysText");
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestMarloctl)
#include "tst_marloctl.moc"
