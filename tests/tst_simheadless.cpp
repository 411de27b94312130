// The headless virtual kit as a separate process, driven through the panel's
// own link: what it answers, and the effect of each fault option.
// Addresses 127.0.4.10 to 127.0.4.39, one per test; the command-line table
// names 127.0.23.1, which it never binds; the flood of odd datagrams uses
// 127.0.29.x.

#include "kitprocess.h"
#include "link/link.h"
#include "loopbackpeer.h"
#include "protocol/datagrams.h"

#include <QDeadlineTimer>
#include <QMap>
#include <QRegularExpression>
#include <QTime>
#include <QtTest>

#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

const QString SimPath = QStringLiteral(MARLO_SIM_PATH);
const std::vector<std::uint8_t> WorkedRequest = {0x00, 0x06, 0x5B, 0x4F, 0x66};

// The kit's device address, as the panel's link takes it.
sockaddr_in device(const KitProcess &kit)
{
    return LoopbackPeer::loopback(kit.address().toStdString(), 2345);
}

struct Panel {
    UdpSocket socket{OpenDeviceSocket()};
    ReplyBuffer reply{};

    int exchange(const sockaddr_in &device,
                 const std::vector<std::uint8_t> &request = WorkedRequest)
    {
        reply.fill(0xAA);
        return ExchangeDatagram(socket.handle(), device, request.data(), int(request.size()),
                                reply.data(), int(reply.size()));
    }
};

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

Run runSim(const QStringList &args, const QProcessEnvironment &env = {})
{
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.start(SimPath, args);
    Run r;
    if (p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit)
        r.exitCode = p.exitCode();
    else
        p.kill();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

} // namespace

class TestSimHeadless : public QObject {
    Q_OBJECT

private slots:
    void readings_data();
    void readings();
    void eachRequestIsLoggedDecoded();
    void delayedReplyIsTakenByTheNextExchange();
    void dropAllLeavesEveryRequestUnanswered();
    void shortReplyIsNoReading();
    void longReplyIsRefusedByThePanel();
    void replyFromAnotherAddressIsRefused();
    void requestsOfOtherLengthsAreIgnoredAndCounted();
    void floodOfOddDatagramsIsCountedExactly_data();
    void floodOfOddDatagramsIsCountedExactly();
    void animatedInputsMove();
    void stopSignalsEndItCleanly_data();
    void stopSignalsEndItCleanly();
    void commandLineIsAnsweredAsDocumented_data();
    void commandLineIsAnsweredAsDocumented();
    void addressInUseIsReported();
    void withoutDisplayTheWindowFaceExplainsAndFails();
};

void TestSimHeadless::readings_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("temp");
    QTest::addColumn<unsigned>("photo");
    QTest::addColumn<unsigned>("trim1");
    QTest::addColumn<unsigned>("trim2");
    QTest::addColumn<int>("keys");
    using L = QStringList;
    QTest::newRow("worked example")
        << "127.0.4.10"
        << L{"--temp", "23.5", "--light", "50", "--trim1", "100", "--trim2", "7", "--keys", "0x05"}
        << 9 << 47 << 50u << 100u << 7u << 0x05;
    QTest::newRow("lowest of everything")
        << "127.0.4.11"
        << L{"--temp", "-231.0", "--light", "0", "--trim1", "0", "--trim2", "0", "--keys", "0"} << 9
        << -462 << 0u << 0u << 0u << 0x00;
    QTest::newRow("highest of everything, ten bytes")
        << "127.0.4.12" << L{"--temp",  "280.5", "--light", "100", "--trim1", "100",
                             "--trim2", "100",   "--keys",  "255", "--ten"}
        << 10 << 561 << 100u << 100u << 100u << 0xFF;
    QTest::newRow("defaults") << "127.0.4.13" << L{} << 9 << 44 << 60u << 30u << 70u << 0x00;
    QTest::newRow("just below zero, one percent")
        << "127.0.4.14" << L{"--temp", "-0.5", "--light", "1", "--trim1", "99", "--keys", "0x80"}
        << 9 << -1 << 1u << 99u << 70u << 0x80;
}

void TestSimHeadless::readings()
{
    QFETCH(QString, address);
    QFETCH(QStringList, options);
    QFETCH(int, length);
    KitProcess kit(address, options);
    QVERIFY2(kit.listening(), kit.said());
    Panel panel;
    QCOMPARE(panel.exchange(device(kit)), length);
    const auto readings = DecodeReply(panel.reply, length);
    QVERIFY(readings);
    QTEST(readings->temp, "temp");
    QTEST(readings->photo, "photo");
    QTEST(readings->trim1, "trim1");
    QTEST(readings->trim2, "trim2");
    QTEST(int(readings->keys), "keys");
    if (length == 10)
        QCOMPARE(int(panel.reply[9]), 0);
    QCOMPARE(kit.stop(SIGTERM), 0);
}

void TestSimHeadless::eachRequestIsLoggedDecoded()
{
    KitProcess kit("127.0.4.15", {"--temp", "23.5", "--keys", "0x05"});
    QVERIFY2(kit.listening(), kit.said());
    Panel panel;
    QCOMPARE(panel.exchange(device(kit), {0x07, 0x73, 0x08, 0x00, 0x07}), 9);
    QVERIFY2(kit.logged("#1 07 73 08 00 07 \"P_ 7\" level 7 -> 9 bytes: 23.5°C"),
             qPrintable(kit.log()));
    // A level the panel never sends, and codes no character has.
    QCOMPARE(panel.exchange(device(kit), {0x0C, 0x6D, 0x01, 0x49, 0x00}), 9);
    QVERIFY2(kit.logged("#2 0C 6D 01 49 00 \"5?? \" level 12 (above 10: all ten lit)"),
             qPrintable(kit.log()));
    QCOMPARE(kit.stop(SIGTERM), 0);
}

void TestSimHeadless::delayedReplyIsTakenByTheNextExchange()
{
    KitProcess kit("127.0.4.16", {"--delay", "300", "--light", "50"});
    QVERIFY2(kit.listening(), kit.said());
    Panel panel;
    // 300 ms is past the panel's 200 ms wait...
    QCOMPARE(panel.exchange(device(kit)), -1);
    QVERIFY(kit.logged("-> 9 bytes in 300 ms"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // ... so the reply waits on the panel's socket for the next exchange.
    QCOMPARE(panel.exchange(device(kit)), 9);
    QCOMPARE(DecodeReply(panel.reply, 9)->photo, 50u);
    QCOMPARE(kit.stop(SIGTERM), 0);
}

void TestSimHeadless::dropAllLeavesEveryRequestUnanswered()
{
    KitProcess kit("127.0.4.17", {"--drop", "100"});
    QVERIFY2(kit.listening(), kit.said());
    Panel panel;
    for (int i = 0; i < 3; ++i)
        QCOMPARE(panel.exchange(device(kit)), -1);
    QVERIFY2(kit.logged("#3 00 06 5B 4F 66 \"1234\" level 0 -> dropped"), qPrintable(kit.log()));
    QCOMPARE(kit.stop(SIGTERM), 0);
    QVERIFY(kit.log().contains("stopped: 3 requests, 0 ignored"));
}

void TestSimHeadless::shortReplyIsNoReading()
{
    KitProcess kit("127.0.4.18", {"--short"});
    QVERIFY2(kit.listening(), kit.said());
    Panel panel;
    QCOMPARE(panel.exchange(device(kit)), 8);
    QVERIFY(!DecodeReply(panel.reply, 8));
    QCOMPARE(kit.stop(SIGTERM), 0);
}

void TestSimHeadless::longReplyIsRefusedByThePanel()
{
    KitProcess kit("127.0.4.19", {"--long"});
    QVERIFY2(kit.listening(), kit.said());
    Panel panel;
    QCOMPARE(panel.exchange(device(kit)), -1);
    // Something did come: eleven bytes, too many for the panel's buffer.
    LoopbackPeer peer("127.0.4.20", 0);
    QVERIFY(peer.sendTo(device(kit), WorkedRequest));
    const auto reply = peer.receive(2000);
    QVERIFY(reply);
    QCOMPARE(reply->bytes.size(), std::size_t(11));
    QCOMPARE(kit.stop(SIGTERM), 0);
}

void TestSimHeadless::replyFromAnotherAddressIsRefused()
{
    KitProcess kit("127.0.4.21", {"--from", "127.0.4.22"});
    QVERIFY2(kit.listening(), kit.said());
    Panel panel;
    QCOMPARE(panel.exchange(device(kit)), -1);
    LoopbackPeer peer("127.0.4.23", 0);
    QVERIFY(peer.sendTo(device(kit), WorkedRequest));
    const auto reply = peer.receive(2000);
    QVERIFY(reply);
    QCOMPARE(reply->bytes.size(), std::size_t(9));
    QCOMPARE(reply->from.sin_addr.s_addr, inet_addr("127.0.4.22"));
    QCOMPARE(kit.stop(SIGTERM), 0);
}

void TestSimHeadless::requestsOfOtherLengthsAreIgnoredAndCounted()
{
    KitProcess kit("127.0.4.24", {});
    QVERIFY2(kit.listening(), kit.said());
    Panel panel;
    // The first of each kind is told at once, the rest a second after it.
    for (const std::size_t length : {0, 4, 6, 300, 0})
        QCOMPARE(panel.exchange(device(kit), std::vector<std::uint8_t>(length, 0x06)), -1);
    for (const char *line :
         {" ignored 1 empty datagram in the last second\n",
          " ignored 1 datagram of another length in the last second, 4 bytes\n",
          " ignored 2 datagrams of other lengths in the last second, sizes 6 to 300\n",
          " ignored 1 empty datagram in the last second\n"})
        QVERIFY2(kit.logged(line), qPrintable(kit.log()));
    QCOMPARE(kit.log().count(" empty datagram"), 2);
    QCOMPARE(panel.exchange(device(kit)), 9);
    QVERIFY(kit.logged("#1 00 06 5B 4F 66"));
    QCOMPARE(kit.stop(SIGTERM), 0);
    QVERIFY(kit.log().contains("stopped: 1 request, 5 ignored"));
}

void TestSimHeadless::floodOfOddDatagramsIsCountedExactly_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("options");
    // One kit tells each kind of ignored datagram; many kits one summary a second.
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<int>("minGapMs");
    QTest::newRow("one kit") << "127.0.29.1" << QStringList{}
                             << R"(^(\S+) ignored ([\d,]+) (empty|datagram))" << 990;
    // The summary keeps a fixed beat, so a late wake-up may bring the next
    // line nearer than a second.
    QTest::newRow("two kits") << "127.0.29.11" << QStringList{"--kits", "2"}
                              << R"(^(\S+) last second: .*\), (\d+) ignored())" << 500;
}

// 20,000 datagrams of 0 to 600 bytes (none of 5) in batches, each batch
// followed by a request whose reply shows the kit has read the batch, so
// none is lost on the way.
void TestSimHeadless::floodOfOddDatagramsIsCountedExactly()
{
    QFETCH(QString, address);
    QFETCH(QStringList, options);
    QFETCH(QString, pattern);
    QFETCH(int, minGapMs);
    KitProcess kit(address, options);
    QVERIFY2(kit.listening(), kit.said());
    LoopbackPeer stranger("127.0.29.100", 0);
    QVERIFY(stranger.isOpen());
    Panel panel;
    const int total = 20000, batch = 100;
    std::size_t length = 0;
    for (int sent = 0; sent < total;) {
        for (int i = 0; i < batch; ++i, ++sent) {
            QVERIFY(stranger.sendTo(device(kit), std::vector<std::uint8_t>(length, 0x06)));
            length = length == 600 ? 0 : length == 4 ? 6 : length + 1;
        }
        QCOMPARE(panel.exchange(device(kit)), 9);
        kit.log(); // keeps the pipe from filling
        QTest::qWait(10);
    }
    const QRegularExpression line(pattern, QRegularExpression::MultilineOption);
    const auto counted = [&] {
        QMap<QString, QList<QTime>> times;
        long long sum = 0;
        for (const auto &m : line.globalMatch(kit.log())) {
            times[m.captured(3)].append(QTime::fromString(m.captured(1), "HH:mm:ss.zzz"));
            sum += m.captured(2).remove(',').toLongLong();
        }
        return std::pair{sum, times};
    };
    QDeadlineTimer deadline(5000);
    while (counted().first < total && !deadline.hasExpired())
        QTest::qWait(50);
    const auto [sum, times] = counted();
    QCOMPARE(sum, qint64(total));
    QVERIFY2(times.size() >= 1, qPrintable(kit.log()));
    for (const QList<QTime> &kind : times)
        for (qsizetype i = 1; i < kind.size(); ++i)
            QVERIFY2(kind[i - 1].msecsTo(kind[i]) >= minGapMs,
                     qPrintable(kind[i - 1].toString("HH:mm:ss.zzz") + " then " +
                                kind[i].toString("HH:mm:ss.zzz")));
    QCOMPARE(kit.stop(SIGINT), 0);
    QVERIFY2(kit.log().contains(QRegularExpression(R"(stopped: .*200 requests.* 20000 ignored)")),
             qPrintable(kit.log().right(400)));
}

void TestSimHeadless::animatedInputsMove()
{
    KitProcess kit("127.0.4.25", {"--animate"});
    QVERIFY2(kit.listening(), kit.said());
    Panel panel;
    QCOMPARE(panel.exchange(device(kit)), 9);
    const PanelReadings first = *DecodeReply(panel.reply, 9);
    // The walking key moves on every second, the sweeps all the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    QCOMPARE(panel.exchange(device(kit)), 9);
    const PanelReadings later = *DecodeReply(panel.reply, 9);
    QVERIFY(later.keys != first.keys);
    QVERIFY(later.photo != first.photo);
    QCOMPARE(kit.stop(SIGTERM), 0);
}

void TestSimHeadless::stopSignalsEndItCleanly_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << "127.0.4.26" << SIGTERM;
    QTest::newRow("SIGINT, as Ctrl+C") << "127.0.4.27" << SIGINT;
}

void TestSimHeadless::stopSignalsEndItCleanly()
{
    QFETCH(QString, address);
    QFETCH(int, signal);
    // A late reply still waiting must not hold the kit up.
    KitProcess kit(address, {"--delay", "60000"});
    QVERIFY2(kit.listening(), kit.said());
    Panel panel;
    QCOMPARE(panel.exchange(device(kit)), -1);
    QVERIFY(kit.logged("#1 "));
    QCOMPARE(kit.stop(signal), 0);
    QVERIFY(kit.log().contains("stopped: 1 request, 0 ignored"));
}

void TestSimHeadless::commandLineIsAnsweredAsDocumented_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // "@help": the whole of tests/sim/marlo-sim-help.txt
    QTest::addColumn<QString>("err");
    using L = QStringList;
    const QString version = "marlo-sim " MARLO_VERSION "\n";
    QTest::newRow("--help") << L{"--help"} << 0 << "@help"
                            << "";
    QTest::newRow("-h after a good option") << L{"--light", "3", "-h"} << 0 << "@help"
                                            << "";
    QTest::newRow("--version") << L{"--version"} << 0 << version << "";
    // Refusals: one line on standard error, exit 2, nothing on standard output.
    const auto refused = [](const char *row, const L &args, const QString &message) {
        QTest::newRow(row) << args << 2 << QString() << "marlo-sim: " + message + "\n";
    };
    refused("temperature 300", {"--temp", "300"},
            "--temp 300: out of range (-231.0 to 280.5 degrees Celsius)");
    refused("temperature off the half steps", {"--temp", "23.3"},
            "--temp 23.3: not a multiple of 0.5 degrees");
    refused("temperature a word", {"--temp=warm"},
            "--temp warm: not a number (write e.g. 23.5 or -4)");
    refused("light 101", {"--light", "101"}, "--light 101: out of range (0 to 100 percent)");
    refused("trimmer a fraction", {"--trim2", "7.5"}, "--trim2 7.5: not a whole number");
    refused("keys 0x100", {"--keys", "0x100"},
            "--keys 0x100: out of range (0 to 255, or 0x00 to 0xFF)");
    refused("delay above a minute", {"--delay", "60001"},
            "--delay 60001: out of range (0 to 60000 milliseconds)");
    refused("drop 101", {"--drop", "101"}, "--drop 101: out of range (0 to 100 percent)");
    refused("seed negative", {"--seed", "-1"}, "--seed -1: out of range (0 to 4294967295)");
    refused("port 65536", {"--bind", "127.0.23.1:65536"},
            "--bind 65536: out of range (port 0 to 65535)");
    refused("bind a name, never looked up", {"--bind", "kit.example"},
            "--bind kit.example: not an IPv4 address (write e.g. 127.0.0.1:2345)");
    refused("from three parts", {"--from", "127.0.1"},
            "--from 127.0.1: not an IPv4 address (write e.g. 127.0.0.2)");
    refused("reply port 0", {"--reply-port", "0"},
            "--reply-port 0: out of range (port 1 to 65535)");
    refused("two reply lengths, the second named", {"--long", "--short"},
            "--short: only one of --ten, --short and --long can be given");
    refused("replay with an input", {"--replay", "a.csv", "--light", "5"},
            "--light: not with --replay (the recording sets the inputs)");
    refused("replay with animation", {"--animate", "--replay", "a.csv"},
            "--animate: not with --replay (the recording sets the inputs)");
    refused("speed without a replay", {"--speed", "10"}, "--speed: only with --replay FILE");
    refused("loop without a replay", {"--loop"}, "--loop: only with --replay FILE");
    refused("speed 0", {"--replay", "a.csv", "--speed", "0"},
            "--speed 0: out of range (more than 0, up to 1000)");
    refused("speed a word", {"--replay", "a.csv", "--speed", "fast"},
            "--speed fast: not a number (write e.g. 10 or 0.5)");
    refused("value missing", {"--light"}, "--light: a value is missing");
    refused("flag with a value", {"--headless=yes"}, "--headless takes no value");
    refused("unknown option", {"--colour", "red"}, "unknown option --colour (see --help)");
    refused("unknown option with =", {"--colour=red"}, "unknown option --colour (see --help)");
    refused("stray word", {"23.5"}, "unknown option 23.5 (see --help)");
}

void TestSimHeadless::commandLineIsAnsweredAsDocumented()
{
    QFETCH(QStringList, args);
    QFETCH(QString, out);
    QFETCH(QString, err);
    if (out == "@help") {
        QFile help(QStringLiteral(MARLO_SIM_HELP_FILE));
        QVERIFY(help.open(QIODevice::ReadOnly));
        out = QString::fromUtf8(help.readAll());
    }
    // It answers before it listens: the address is never bound.
    const Run r = runSim(QStringList{"--headless", "--bind", "127.0.23.1"} + args);
    QCOMPARE(r.out, out);
    QCOMPARE(r.err, err);
    QTEST(r.exitCode, "exitCode");
}

void TestSimHeadless::addressInUseIsReported()
{
    KitProcess first("127.0.4.29", {});
    QVERIFY2(first.listening(), first.said());
    const Run second = runSim({"--headless", "--bind", "127.0.4.29:2345"});
    QCOMPARE(second.exitCode, 1);
    // What happened, and the two ways out: another address, or the other kit stopped.
    QVERIFY2(second.err.contains("cannot bind 127.0.4.29:2345: Address already in use") &&
                 second.err.contains("--bind 127.0.4.30") && second.err.contains("stop"),
             qPrintable(second.err));
    QCOMPARE(first.stop(SIGTERM), 0);
}

void TestSimHeadless::withoutDisplayTheWindowFaceExplainsAndFails()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    const Run r = runSim({"--bind", "127.0.4.30"}, env);
    QVERIFY(r.exitCode != 0 && r.exitCode != -1);
    // The panel's words, and the kit's own way out.
    QVERIFY2(r.err.contains("marlo-sim: no X11 or Wayland display") &&
                 r.err.contains("--headless") && r.err.contains("xvfb-run"),
             qPrintable(r.err));
}

QTEST_GUILESS_MAIN(TestSimHeadless)
#include "tst_simheadless.moc"
