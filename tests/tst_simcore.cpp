// The virtual kit's core without sockets: what it answers, how it reads a
// request, its command line, its faults and its animation.

#include "protocol/datagrams.h"
#include "protocol/segments.h"
#include "sim/faultplan.h"
#include "sim/inputanimation.h"
#include "sim/replyencoding.h"
#include "sim/requestdecoding.h"
#include "sim/simoptions.h"
#include "sim/virtualkit.h"

#include <QtTest>

#include <algorithm>
#include <bit>

namespace {

PanelReadings decodedReply(const KitInputs &inputs, int length)
{
    const std::vector<std::uint8_t> bytes = EncodeReply(inputs, length);
    ReplyBuffer buffer{};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), buffer.size()), buffer.begin());
    const auto readings = DecodeReply(buffer, int(bytes.size()));
    return readings.value_or(PanelReadings{-9999, 999, 999, 999, 0});
}

std::vector<std::string> toArgs(const QStringList &list)
{
    std::vector<std::string> args;
    for (const QString &s : list)
        args.push_back(s.toStdString());
    return args;
}

} // namespace

class TestSimCore : public QObject {
    Q_OBJECT

private slots:
    void everyTemperatureReadsBackAsSet_data();
    void everyTemperatureReadsBackAsSet();
    void everyPercentReadsBackAsSetFromItsSmallestWord_data();
    void everyPercentReadsBackAsSetFromItsSmallestWord();
    void keysAreOneBitEach_data();
    void keysAreOneBitEach();
    void replyLengths_data();
    void replyLengths();
    void displayCharacterOfEveryCode_data();
    void displayCharacterOfEveryCode();
    void requestIsDecodedLevelFirst();
    void goodOptions_data();
    void goodOptions();
    void badOptionsAreRefused_data();
    void badOptionsAreRefused();
    void helpListsEveryOptionWithItsDefault_data();
    void helpListsEveryOptionWithItsDefault();
    void helpFitsEightyColumns();
    void dropDecisions_data();
    void dropDecisions();
    void seedRepeatsTheDropSequence();
    void jitterSpreadsEachReplyOverItsRange();
    void animationStartsWhereItWasAndStaysInRange_data();
    void animationStartsWhereItWasAndStaysInRange();
    void animationMovesEveryInput();
    void kitAnswersOnlyFiveByteRequests_data();
    void kitAnswersOnlyFiveByteRequests();
    void kitAnswersWithItsCurrentInputs();
    void droppedRequestsAreCountedButUnanswered();
};

void TestSimCore::everyTemperatureReadsBackAsSet_data()
{
    QTest::addColumn<int>("halfDegrees");
    for (int t = MinHalfDegrees; t <= MaxHalfDegrees; ++t)
        QTest::addRow("%s", TemperatureText(t).c_str()) << t;
}

void TestSimCore::everyTemperatureReadsBackAsSet()
{
    QFETCH(int, halfDegrees);
    KitInputs in;
    in.tempHalfDegrees = halfDegrees;
    QCOMPARE(decodedReply(in, 9).temp, halfDegrees);
    QCOMPARE(decodedReply(in, 10).temp, halfDegrees);
    QCOMPARE(TemperatureWord(halfDegrees), std::uint16_t((halfDegrees + 462) << 6));
}

void TestSimCore::everyPercentReadsBackAsSetFromItsSmallestWord_data()
{
    QTest::addColumn<unsigned>("percent");
    for (unsigned p = 0; p <= 100; ++p)
        QTest::addRow("%u%%", p) << p;
}

void TestSimCore::everyPercentReadsBackAsSetFromItsSmallestWord()
{
    QFETCH(unsigned, percent);
    // Different values in the three fields, so that crossed fields show.
    KitInputs in;
    in.light = percent;
    in.trim1 = (percent + 37) % 101;
    in.trim2 = (percent + 71) % 101;
    const PanelReadings r = decodedReply(in, 9);
    QCOMPARE(r.photo, in.light);
    QCOMPARE(r.trim1, in.trim1);
    QCOMPARE(r.trim2, in.trim2);
    const std::uint16_t word = PercentWord(percent);
    QCOMPARE(RawToPercent(word), percent);
    if (percent > 0)
        QCOMPARE(RawToPercent(std::uint16_t(word - 1)), percent - 1);
}

void TestSimCore::keysAreOneBitEach_data()
{
    QTest::addColumn<int>("keys");
    QTest::newRow("none") << 0x00;
    QTest::newRow("key 0 only") << 0x01;
    QTest::newRow("key 7 only") << 0x80;
    QTest::newRow("keys 0 and 2") << 0x05;
    QTest::newRow("all eight") << 0xFF;
}

void TestSimCore::keysAreOneBitEach()
{
    QFETCH(int, keys);
    KitInputs in;
    in.keys = std::uint8_t(keys);
    QCOMPARE(int(decodedReply(in, 9).keys), keys);
}

void TestSimCore::replyLengths_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("panelTakesIt");
    QTest::newRow("9 bytes, the default") << 9 << true;
    QTest::newRow("10 bytes with a spare zero") << 10 << true;
    QTest::newRow("8 bytes, too short") << 8 << false;
    QTest::newRow("11 bytes, too long") << 11 << false;
}

void TestSimCore::replyLengths()
{
    QFETCH(int, length);
    QFETCH(bool, panelTakesIt);
    // The worked reply: 23.5 °C, 50 %, 100 %, 7 %, keys 0 and 2.
    const KitInputs in{47, 50, 100, 7, 0x05};
    const std::vector<std::uint8_t> bytes = EncodeReply(in, length);
    QCOMPARE(int(bytes.size()), length);
    const std::vector<std::uint8_t> nine = {0x40, 0x7F, 0xE0, 0x7F, 0xC0, 0xFF, 0xE8, 0x11, 0x05};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        QCOMPARE(int(bytes[i]), i < nine.size() ? int(nine[i]) : 0);
    QCOMPARE(length >= MinReplyLength && length <= ReplyBufferSize, panelTakesIt);
}

void TestSimCore::displayCharacterOfEveryCode_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<char>("character");
    const std::string set = "0123456789ABCDEFGHIJLMNOPRTUVY-_ ";
    for (const char c : set)
        QTest::addRow("'%c' reads back", c) << int(EncodeSegment(std::uint8_t(c))) << c;
    QTest::newRow("S shares 5's code: read as 5") << int(EncodeSegment('S')) << '5';
    QTest::newRow("Z shares 2's code: read as 2") << int(EncodeSegment('Z')) << '2';
    QTest::newRow("top bar alone: no character") << 0x01 << '?';
    QTest::newRow("all but the middle and top") << 0x3E << 'U';
    QTest::newRow("a b f g, no character") << 0x63 << '?';
    QTest::newRow("bit 7 set: no character") << 0xBF << '?';
}

void TestSimCore::displayCharacterOfEveryCode()
{
    QFETCH(int, code);
    QFETCH(char, character);
    QCOMPARE(DisplayCharacter(std::uint8_t(code)), character);
}

void TestSimCore::requestIsDecodedLevelFirst()
{
    const DecodedRequest r = DecodeRequest({0x07, 0x73, 0x08, 0x00, 0x07});
    QCOMPARE(int(r.level), 7);
    QCOMPARE(r.text, std::string("P_ 7"));
    QCOMPARE(int(r.codes[0]), 0x73);
    QCOMPARE(int(r.codes[3]), 0x07);
    QCOMPARE(HexBytes(std::array<std::uint8_t, 5>{0x0C, 0x06, 0x5B, 0x4F, 0x66}.data(), 5),
             std::string("0C 06 5B 4F 66"));
}

void TestSimCore::goodOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("field");
    QTest::addColumn<qint64>("expected");
    using L = QStringList;
    QTest::newRow("no options: 127.0.0.1") << L{} << "bind" << qint64(0x7F000001);
    QTest::newRow("no options: port 2345") << L{} << "port" << qint64(2345);
    QTest::newRow("no options: 9-byte replies") << L{} << "length" << qint64(9);
    QTest::newRow("lowest temperature") << L{"--temp", "-231.0"} << "temp" << qint64(-462);
    QTest::newRow("highest temperature") << L{"--temp", "280.5"} << "temp" << qint64(561);
    QTest::newRow("temperature after =") << L{"--temp=23.5"} << "temp" << qint64(47);
    QTest::newRow("whole degrees") << L{"--temp", "-4"} << "temp" << qint64(-8);
    QTest::newRow("light 0") << L{"--light", "0"} << "light" << qint64(0);
    QTest::newRow("trimmer 1 at 100") << L{"--trim1", "100"} << "trim1" << qint64(100);
    QTest::newRow("trimmer 2 at 7") << L{"--trim2", "7"} << "trim2" << qint64(7);
    QTest::newRow("keys in hex") << L{"--keys", "0x05"} << "keys" << qint64(5);
    QTest::newRow("keys in decimal") << L{"--keys", "255"} << "keys" << qint64(255);
    QTest::newRow("bind address and port")
        << L{"--bind", "127.0.12.9:2400"} << "bind" << qint64(0x7F000C09);
    QTest::newRow("bind port") << L{"--bind", "127.0.12.9:2400"} << "port" << qint64(2400);
    QTest::newRow("bind without port keeps 2345")
        << L{"--bind", "127.0.12.9"} << "port" << qint64(2345);
    QTest::newRow("bind port 0: the system chooses")
        << L{"--bind=127.0.0.1:0"} << "port" << qint64(0);
    QTest::newRow("bind every interface on request")
        << L{"--bind", "0.0.0.0"} << "bind" << qint64(0);
    QTest::newRow("bind localhost, no lookup")
        << L{"--bind", "localhost:2346"} << "bind" << qint64(0x7F000001);
    QTest::newRow("ten") << L{"--ten"} << "length" << qint64(10);
    QTest::newRow("short") << L{"--short"} << "length" << qint64(8);
    QTest::newRow("long") << L{"--long"} << "length" << qint64(11);
    QTest::newRow("delay") << L{"--delay", "300"} << "delay" << qint64(300);
    QTest::newRow("jitter") << L{"--jitter", "50"} << "jitter" << qint64(50);
    QTest::newRow("drop") << L{"--drop", "100"} << "drop" << qint64(100);
    QTest::newRow("seed") << L{"--seed", "4294967295"} << "seed" << qint64(4294967295);
    QTest::newRow("from") << L{"--from", "127.0.0.2"} << "from" << qint64(0x7F000002);
    QTest::newRow("reply port") << L{"--reply-port", "65535"} << "replyPort" << qint64(65535);
    QTest::newRow("headless") << L{"--headless"} << "headless" << qint64(1);
    QTest::newRow("animate") << L{"--animate"} << "animate" << qint64(1);
    QTest::newRow("help among others") << L{"--light", "3", "-h"} << "help" << qint64(1);
    QTest::newRow("help, long name") << L{"--help"} << "help" << qint64(1);
    QTest::newRow("version") << L{"--version"} << "version" << qint64(1);
}

void TestSimCore::goodOptions()
{
    QFETCH(QStringList, args);
    QFETCH(QString, field);
    QFETCH(qint64, expected);
    const ParsedOptions parsed = ParseSimOptions(toArgs(args));
    QVERIFY2(parsed.ok(), parsed.error.c_str());
    const SimOptions &o = parsed.options;
    const QHash<QString, qint64> fields = {
        {"bind", o.bindAddress},
        {"port", o.bindPort},
        {"length", o.faults.replyLength},
        {"temp", o.inputs.tempHalfDegrees},
        {"light", o.inputs.light},
        {"trim1", o.inputs.trim1},
        {"trim2", o.inputs.trim2},
        {"keys", o.inputs.keys},
        {"delay", o.faults.delayMs},
        {"jitter", o.faults.jitterMs},
        {"drop", o.faults.dropPercent},
        {"seed", o.faults.seed ? qint64(*o.faults.seed) : -1},
        {"from", o.faults.from ? qint64(*o.faults.from) : -1},
        {"replyPort", o.faults.replyPort ? qint64(*o.faults.replyPort) : -1},
        {"headless", o.headless},
        {"animate", o.animate},
        {"help", o.help},
        {"version", o.version},
    };
    QVERIFY(fields.contains(field));
    QCOMPARE(fields.value(field), expected);
}

void TestSimCore::badOptionsAreRefused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    using L = QStringList;
    QTest::newRow("temperature above 280.5") << L{"--temp", "300"} << "--temp 300: out of range";
    QTest::newRow("temperature just above") << L{"--temp", "281"} << "out of range";
    QTest::newRow("temperature below -231.0") << L{"--temp", "-231.5"} << "out of range";
    QTest::newRow("temperature off the half steps") << L{"--temp", "23.3"} << "multiple of 0.5";
    QTest::newRow("temperature no number") << L{"--temp", "warm"} << "not a number";
    QTest::newRow("temperature with a comma") << L{"--temp", "23,5"} << "not a number";
    QTest::newRow("temperature not finite") << L{"--temp", "nan"} << "not a number";
    QTest::newRow("light 101") << L{"--light", "101"} << "--light 101: out of range";
    QTest::newRow("trimmer 1 negative") << L{"--trim1", "-1"} << "out of range";
    QTest::newRow("trimmer 2 fraction") << L{"--trim2", "7.5"} << "not a whole number";
    QTest::newRow("keys 256") << L{"--keys", "256"} << "out of range";
    QTest::newRow("keys 0x100") << L{"--keys", "0x100"} << "out of range";
    QTest::newRow("delay above a minute") << L{"--delay", "60001"} << "out of range";
    QTest::newRow("delay negative") << L{"--delay", "-5"} << "out of range";
    QTest::newRow("jitter negative") << L{"--jitter", "-1"} << "out of range";
    QTest::newRow("drop 101") << L{"--drop", "101"} << "out of range";
    QTest::newRow("seed negative") << L{"--seed", "-1"} << "out of range";
    QTest::newRow("port too big") << L{"--bind", "127.0.0.1:65536"} << "out of range";
    QTest::newRow("port empty") << L{"--bind", "127.0.0.1:"} << "not a whole number";
    QTest::newRow("bind a name: no lookup") << L{"--bind", "kit.example"} << "not an IPv4";
    QTest::newRow("from three parts") << L{"--from", "127.0.1"} << "not an IPv4";
    QTest::newRow("reply port 0") << L{"--reply-port", "0"} << "--reply-port 0: out of range";
    QTest::newRow("reply port too big") << L{"--reply-port", "65536"} << "out of range";
    QTest::newRow("two reply lengths") << L{"--short", "--long"} << "only one of";
    QTest::newRow("ten and short") << L{"--ten", "--short"} << "only one of";
    QTest::newRow("value missing") << L{"--light"} << "a value is missing";
    QTest::newRow("flag with a value") << L{"--headless=yes"} << "takes no value";
    QTest::newRow("unknown option") << L{"--colour", "red"} << "unknown option --colour";
    QTest::newRow("stray word") << L{"23.5"} << "unknown option 23.5";
}

void TestSimCore::badOptionsAreRefused()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    const ParsedOptions parsed = ParseSimOptions(toArgs(args));
    QVERIFY(!parsed.ok());
    QVERIFY2(QString::fromStdString(parsed.error).contains(message), parsed.error.c_str());
}

void TestSimCore::helpListsEveryOptionWithItsDefault_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");        // one the parser takes; empty: a flag
    QTest::addColumn<QString>("shownDefault"); // empty: none shown, off unless given
    QTest::newRow("headless") << "--headless"
                              << ""
                              << "";
    QTest::newRow("bind") << "--bind"
                          << "127.0.0.9"
                          << "127.0.0.1:2345";
    QTest::newRow("temp") << "--temp"
                          << "1"
                          << "22.0";
    QTest::newRow("light") << "--light"
                           << "1"
                           << "60";
    QTest::newRow("trim1") << "--trim1"
                           << "1"
                           << "30";
    QTest::newRow("trim2") << "--trim2"
                           << "1"
                           << "70";
    QTest::newRow("keys") << "--keys"
                          << "1"
                          << "0";
    QTest::newRow("animate") << "--animate"
                             << ""
                             << "";
    QTest::newRow("ten, beside the default length") << "--ten"
                                                    << ""
                                                    << "9-byte replies";
    QTest::newRow("short") << "--short"
                           << ""
                           << "";
    QTest::newRow("long") << "--long"
                          << ""
                          << "";
    QTest::newRow("delay") << "--delay"
                           << "1"
                           << "0";
    QTest::newRow("jitter") << "--jitter"
                            << "1"
                            << "0";
    QTest::newRow("drop") << "--drop"
                          << "1"
                          << "0";
    QTest::newRow("seed") << "--seed"
                          << "1"
                          << "none, they differ per run";
    QTest::newRow("from") << "--from"
                          << "127.0.0.2"
                          << "the address it listens on";
    QTest::newRow("reply port") << "--reply-port"
                                << "2346"
                                << "the port it listens on";
    QTest::newRow("help and its short name") << "-h, --help"
                                             << ""
                                             << "";
    QTest::newRow("version") << "--version"
                             << ""
                             << "";
}

void TestSimCore::helpListsEveryOptionWithItsDefault()
{
    QFETCH(QString, option);
    QFETCH(QString, value);
    QFETCH(QString, shownDefault);
    // An option's entry: its line and the indented lines under it.
    const QStringList lines = QString::fromStdString(SimHelpText()).split('\n');
    const QString start = "  " + option + ' ';
    const auto first = std::find_if(lines.begin(), lines.end(),
                                    [&](const QString &line) { return line.startsWith(start); });
    QVERIFY2(first != lines.end(), qPrintable(option));
    QString entry = *first;
    for (auto line = first + 1; line != lines.end() && line->startsWith("   "); ++line)
        entry += ' ' + line->simplified();
    if (shownDefault.isEmpty())
        QVERIFY2(!entry.contains("(default"), qPrintable(entry));
    else
        QVERIFY2(entry.contains("(default: " + shownDefault + ")"), qPrintable(entry));
    // What the help lists, the parser takes.
    QStringList args{option.section(' ', -1)};
    if (!value.isEmpty())
        args << value;
    const ParsedOptions parsed = ParseSimOptions(toArgs(args));
    QVERIFY2(parsed.ok(), parsed.error.c_str());
}

void TestSimCore::helpFitsEightyColumns()
{
    const QStringList lines = QString::fromStdString(SimHelpText()).split('\n');
    QVERIFY(lines.size() > 40);
    for (const QString &line : lines)
        QVERIFY2(line.size() < 80, qPrintable(line));
}

void TestSimCore::dropDecisions_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<int>("fewest");
    QTest::addColumn<int>("most");
    QTest::newRow("0% drops none") << 0 << 0 << 0;
    QTest::newRow("100% drops all") << 100 << 1000 << 1000;
    // Fixed seed: the count is the same on every run; the bounds only say
    // that it is near the share asked for.
    QTest::newRow("30% drops about 300 of 1000") << 30 << 240 << 360;
    QTest::newRow("1% drops a few") << 1 << 1 << 30;
}

void TestSimCore::dropDecisions()
{
    QFETCH(int, percent);
    QFETCH(int, fewest);
    QFETCH(int, most);
    Faults f;
    f.dropPercent = percent;
    f.seed = 12345;
    FaultPlan plan(f);
    int dropped = 0;
    for (int i = 0; i < 1000; ++i)
        dropped += plan.dropNext() ? 1 : 0;
    QVERIFY2(dropped >= fewest && dropped <= most, QByteArray::number(dropped));
}

void TestSimCore::seedRepeatsTheDropSequence()
{
    Faults f;
    f.dropPercent = 50;
    f.seed = 7;
    auto sequence = [](const Faults &faults) {
        FaultPlan plan(faults);
        QString s;
        for (int i = 0; i < 64; ++i)
            s += plan.dropNext() ? 'x' : '.';
        return s;
    };
    const QString first = sequence(f);
    QCOMPARE(sequence(f), first);
    f.seed = 8;
    QVERIFY(sequence(f) != first);
}

void TestSimCore::jitterSpreadsEachReplyOverItsRange()
{
    auto delays = [](const Faults &faults) {
        VirtualKit kit(KitInputs{}, faults);
        const std::array<std::uint8_t, 5> request{0, 6, 0x5B, 0x4F, 0x66};
        QList<int> all;
        for (int i = 0; i < 500; ++i)
            all << kit.handle(request.data(), request.size()).delayMs;
        return all;
    };
    Faults f;
    f.delayMs = 300;
    f.jitterMs = 50;
    f.seed = 9;
    const QList<int> first = delays(f);
    // Both ends of 300..350 are reached, nothing beyond them.
    QCOMPARE(*std::min_element(first.begin(), first.end()), 300);
    QCOMPARE(*std::max_element(first.begin(), first.end()), 350);
    QCOMPARE(delays(f), first);
    f.jitterMs = 0;
    const QList<int> steady = delays(f);
    QCOMPARE(QSet<int>(steady.begin(), steady.end()), QSet<int>{300});
}

void TestSimCore::animationStartsWhereItWasAndStaysInRange_data()
{
    QTest::addColumn<int>("temp");
    QTest::addColumn<unsigned>("percent");
    QTest::newRow("mid range") << 44 << 60u;
    QTest::newRow("hottest, full scale") << MaxHalfDegrees << 100u;
    QTest::newRow("coldest, zero") << MinHalfDegrees << 0u;
}

void TestSimCore::animationStartsWhereItWasAndStaysInRange()
{
    QFETCH(int, temp);
    QFETCH(unsigned, percent);
    const KitInputs start{temp, percent, percent, percent, 0x00};
    const KitInputs first = AnimatedInputs(start, 0.0);
    QCOMPARE(first.tempHalfDegrees, temp);
    QCOMPARE(first.light, percent);
    QCOMPARE(first.trim1, percent);
    QCOMPARE(first.trim2, percent);
    for (double s = 0; s < 600; s += 0.05) {
        const KitInputs now = AnimatedInputs(start, s);
        QVERIFY(now.tempHalfDegrees >= MinHalfDegrees && now.tempHalfDegrees <= MaxHalfDegrees);
        QVERIFY(std::abs(now.tempHalfDegrees - temp) <= 8); // a drift, not a jump
        QVERIFY(now.light <= 100 && now.trim1 <= 100 && now.trim2 <= 100);
        QCOMPARE(std::popcount(unsigned(now.keys)), 1);
    }
}

void TestSimCore::animationMovesEveryInput()
{
    const KitInputs start{44, 60, 30, 70, 0x00};
    QSet<int> temps;
    QSet<unsigned> lights, trims1, trims2;
    std::uint8_t keysSeen = 0;
    for (double s = 0; s < 120; s += 0.05) {
        const KitInputs now = AnimatedInputs(start, s);
        temps << now.tempHalfDegrees;
        lights << now.light;
        trims1 << now.trim1;
        trims2 << now.trim2;
        keysSeen = std::uint8_t(keysSeen | now.keys);
    }
    QVERIFY(temps.size() >= 10);
    // Sweeps cover the whole scale.
    QVERIFY(lights.contains(0) && lights.contains(100));
    QVERIFY(trims1.contains(0) && trims1.contains(100));
    QVERIFY(trims2.contains(0) && trims2.contains(100));
    QCOMPARE(int(keysSeen), 0xFF);
}

void TestSimCore::kitAnswersOnlyFiveByteRequests_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("empty") << 0;
    QTest::newRow("4 bytes") << 4;
    QTest::newRow("6 bytes") << 6;
    QTest::newRow("a reply sent back, 9 bytes") << 9;
    QTest::newRow("64 bytes") << 64;
}

void TestSimCore::kitAnswersOnlyFiveByteRequests()
{
    QFETCH(int, length);
    VirtualKit kit(KitInputs{}, Faults{});
    const std::vector<std::uint8_t> junk(std::size_t(length), 0x5A);
    const std::array<std::uint8_t, 5> request{0, 6, 0x5B, 0x4F, 0x66};
    QCOMPARE(kit.handle(junk.data(), junk.size()).kind, KitAnswer::Kind::Ignored);
    QCOMPARE(kit.handle(junk.data(), junk.size()).reply.size(), std::size_t(0));
    QCOMPARE(kit.ignored(), 2ull);
    QCOMPARE(kit.requests(), 0ull);
    const KitAnswer answer = kit.handle(request.data(), request.size());
    QCOMPARE(answer.kind, KitAnswer::Kind::Reply);
    QCOMPARE(answer.decoded.text, std::string("1234"));
    QCOMPARE(kit.requests(), 1ull);
    QCOMPARE(kit.ignored(), 2ull);
}

void TestSimCore::kitAnswersWithItsCurrentInputs()
{
    Faults f;
    f.replyLength = 10;
    VirtualKit kit(KitInputs{}, f);
    const std::array<std::uint8_t, 5> request{0, 0, 0, 0, 0};
    const KitInputs changed{-1, 1, 99, 0, 0x80};
    kit.setInputs(changed);
    const KitAnswer answer = kit.handle(request.data(), request.size());
    QCOMPARE(answer.reply, EncodeReply(changed, 10));
    QCOMPARE(answer.inputs, changed);
}

void TestSimCore::droppedRequestsAreCountedButUnanswered()
{
    Faults f;
    f.dropPercent = 100;
    VirtualKit kit(KitInputs{}, f);
    const std::array<std::uint8_t, 5> request{12, 0x6D, 0, 0, 0};
    const KitAnswer answer = kit.handle(request.data(), request.size());
    QCOMPARE(answer.kind, KitAnswer::Kind::Dropped);
    QVERIFY(answer.reply.empty());
    QCOMPARE(int(answer.decoded.level), 12);
    QCOMPARE(kit.requests(), 1ull);
}

QTEST_APPLESS_MAIN(TestSimCore)
#include "tst_simcore.moc"
