// The headless virtual kit as a separate process, driven through the panel's
// own link: what it answers, and the effect of each fault option.
// Addresses 127.0.4.10 to 127.0.4.39, one per test.

#include "kitprocess.h"
#include "link/link.h"
#include "loopbackpeer.h"
#include "protocol/datagrams.h"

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
    void animatedInputsMove();
    void stopSignalsEndItCleanly_data();
    void stopSignalsEndItCleanly();
    void helpAndVersionAnswerWithoutListening_data();
    void helpAndVersionAnswerWithoutListening();
    void outOfRangeValuesExitWithCode2_data();
    void outOfRangeValuesExitWithCode2();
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
    const std::vector<std::size_t> lengths = {0, 4, 6, 300};
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        QCOMPARE(panel.exchange(device(kit), std::vector<std::uint8_t>(lengths[i], 0x06)), -1);
        QVERIFY2(kit.logged(QStringLiteral("ignored a %1-byte datagram (%2 ignored so far)")
                                .arg(lengths[i])
                                .arg(i + 1)),
                 qPrintable(kit.log()));
    }
    QCOMPARE(panel.exchange(device(kit)), 9);
    QVERIFY(kit.logged("#1 00 06 5B 4F 66"));
    QCOMPARE(kit.stop(SIGTERM), 0);
    QVERIFY(kit.log().contains("stopped: 1 request, 4 ignored"));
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

void TestSimHeadless::helpAndVersionAnswerWithoutListening_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("begins");
    QTest::addColumn<QString>("ends");
    QTest::newRow("version") << QStringList{"--version"} << "marlo-sim " MARLO_VERSION "\n"
                             << "marlo-sim " MARLO_VERSION "\n";
    QTest::newRow("help") << QStringList{"--help"} << "Usage: marlo-sim [OPTIONS]\n"
                          << "--seed 1\n";
}

void TestSimHeadless::helpAndVersionAnswerWithoutListening()
{
    QFETCH(QStringList, args);
    QFETCH(QString, begins);
    QFETCH(QString, ends);
    const Run r = runSim(QStringList{"--headless", "--bind", "127.0.4.31"} + args);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.startsWith(begins) && r.out.endsWith(ends), qPrintable(r.out));
    QCOMPARE(r.err, QString());
}

void TestSimHeadless::outOfRangeValuesExitWithCode2_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    using L = QStringList;
    QTest::newRow("temperature 300") << L{"--temp", "300"} << "--temp 300: out of range";
    QTest::newRow("light 101") << L{"--light", "101"} << "--light 101: out of range";
    QTest::newRow("drop 101") << L{"--drop", "101"} << "--drop 101: out of range";
    QTest::newRow("two reply lengths") << L{"--short", "--long"} << "only one of";
    QTest::newRow("unknown option") << L{"--fast"} << "unknown option --fast";
}

void TestSimHeadless::outOfRangeValuesExitWithCode2()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    const Run r = runSim(QStringList{"--headless", "--bind", "127.0.4.28"} + args);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QVERIFY(!r.out.contains("listening"));
}

void TestSimHeadless::addressInUseIsReported()
{
    KitProcess first("127.0.4.29", {});
    QVERIFY2(first.listening(), first.said());
    const Run second = runSim({"--headless", "--bind", "127.0.4.29:2345"});
    QCOMPARE(second.exitCode, 1);
    QVERIFY2(second.err.contains("cannot bind 127.0.4.29:2345"), qPrintable(second.err));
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
    QVERIFY2(r.err.contains("no display") && r.err.contains("--headless") &&
                 r.err.contains("xvfb-run"),
             qPrintable(r.err));
}

QTEST_GUILESS_MAIN(TestSimHeadless)
#include "tst_simheadless.moc"
