// marlo-sim --headless --kits N as a process: each kit answers from its own
// address with its own inputs, nothing answers past the range, the totals
// add up, and what it cannot do is refused in one line with exit 2.
// Addresses 127.1.0.0/16; the summary lines' table 127.0.31.1 to 127.0.31.49.

#include "kitprocess.h"
#include "loopbackpeer.h"
#include "protocol/datagrams.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>

namespace {

const std::vector<std::uint8_t> Request = {0x00, 0x06, 0x5B, 0x4F, 0x66};

// The address `k` places after `first`, dotted.
std::string after(const QString &first, unsigned k)
{
    in_addr a{};
    inet_pton(AF_INET, first.toLatin1().constData(), &a);
    a.s_addr = htonl(ntohl(a.s_addr) + k);
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

} // namespace

class TestSimKits : public QObject {
    Q_OBJECT

private slots:
    void eachKitAnswersFromItsOwnAddress_data();
    void eachKitAnswersFromItsOwnAddress();
    void summaryLines_data();
    void summaryLines();
    void refusals_data();
    void refusals();
};

void TestSimKits::eachKitAnswersFromItsOwnAddress_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<unsigned>("kits");
    QTest::newRow("two kits") << "127.1.0.1" << 2u;
    QTest::newRow("a hundred kits") << "127.1.1.1" << 100u;
}

void TestSimKits::eachKitAnswersFromItsOwnAddress()
{
    QFETCH(QString, first);
    QFETCH(unsigned, kits);
    KitProcess lab(first,
                   {"--kits", QString::number(kits), "--animate", "--seed", "1", "--log-requests"});
    QVERIFY2(lab.listening(), lab.said());
    QVERIFY2(lab.log().contains(QStringLiteral("to %1:2345, %2 kits")
                                    .arg(QString::fromStdString(after(first, kits - 1)))
                                    .arg(kits)),
             qPrintable(lab.log()));
    LoopbackPeer peer("127.1.255.1", 0);
    QVERIFY(peer.isOpen());
    std::vector<PanelReadings> readings;
    for (const unsigned k : {0u, 1u, kits - 1}) {
        const sockaddr_in kit = LoopbackPeer::loopback(after(first, k), 2345);
        QVERIFY(peer.sendTo(kit, Request));
        const auto reply = peer.receive(2000);
        QVERIFY2(reply, after(first, k).c_str());
        QCOMPARE(reply->from.sin_addr.s_addr, kit.sin_addr.s_addr);
        QCOMPARE(reply->bytes.size(), std::size_t(9));
        ReplyBuffer bytes{};
        std::copy(reply->bytes.begin(), reply->bytes.end(), bytes.begin());
        readings.push_back(*DecodeReply(bytes, 9));
    }
    // Each request's line names the kit that was asked.
    for (const unsigned k : {0u, 1u, kits - 1})
        QVERIFY2(
            lab.logged(QStringLiteral(" -> %1 #1 ").arg(QString::fromStdString(after(first, k))),
                       3000),
            qPrintable(lab.log()));
    // Neighbours animate out of step.
    QVERIFY(readings[0].keys != readings[1].keys || readings[0].photo != readings[1].photo);
    // One past the range: no kit there.
    QVERIFY(peer.sendTo(LoopbackPeer::loopback(after(first, kits), 2345), Request));
    QVERIFY(!peer.receive(300));
    // A datagram of another length is counted, not answered.
    QVERIFY(peer.sendTo(LoopbackPeer::loopback(first.toStdString(), 2345), {0x06}));
    QVERIFY(!peer.receive(300));
    QVERIFY2(lab.logged("last second: ", 3000), qPrintable(lab.log()));
    QCOMPARE(lab.stop(SIGTERM), 0);
    QVERIFY2(lab.log().contains(QStringLiteral("stopped: %1 kits, 3 requests (3 answered, 0 "
                                               "dropped), 1 ignored")
                                    .arg(kits)),
             qPrintable(lab.log()));
}

void TestSimKits::summaryLines_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("recording"); // marloctl's CSV, or none
    QTest::addColumn<int>("requests");         // to the second kit, back to back
    QTest::addColumn<QString>("counts");       // both in the summary line and the final one

    const QByteArray outage =
        "time,elapsed_s,host,status,length,temp_raw,light_raw,trim1_raw,trim2_raw,temp_c,light,"
        "trim1,trim2,keys,rtt_ms\n2026-12-15T10:00:00.000Z,0.000,h,no reply,,,,,,,,,,,\n";
    QTest::newRow("one request, in the singular")
        << "127.0.31.1" << QStringList{} << QByteArray() << 1
        << "1 request (1 answered, 0 dropped), 0 ignored";
    QTest::newRow("two requests, in the plural")
        << "127.0.31.11" << QStringList{} << QByteArray() << 2
        << "2 requests (2 answered, 0 dropped), 0 ignored";
    QTest::newRow("dropped by --drop")
        << "127.0.31.21" << QStringList{"--drop", "100"} << QByteArray() << 1
        << "1 request (0 answered, 1 dropped), 0 ignored";
    QTest::newRow("a replayed outage is an outage, not dropped")
        << "127.0.31.31" << QStringList{} << outage << 1
        << "1 request (0 answered, 0 dropped, 1 in a replayed outage), 0 ignored";
    QTest::newRow("replayed outages in the plural")
        << "127.0.31.41" << QStringList{} << outage << 2
        << "2 requests (0 answered, 0 dropped, 2 in replayed outages), 0 ignored";
}

// A quiet second writes no summary line; a second with requests writes one
// that counts them in the right words, and the final line adds them up.
void TestSimKits::summaryLines()
{
    QFETCH(QString, first);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, recording);
    QFETCH(int, requests);
    QFETCH(QString, counts);

    QTemporaryDir dir;
    if (!recording.isEmpty()) {
        QFile file(dir.filePath("outage.csv"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(recording) == recording.size());
        options += {"--replay", file.fileName()};
    }
    KitProcess lab(first, QStringList{"--kits", "2"} + options);
    QVERIFY2(lab.listening(), lab.said());
    // Two summary moments pass without a datagram.
    QTest::qWait(2200);
    QVERIFY2(!lab.log().contains("last second:"), qPrintable(lab.log()));

    LoopbackPeer peer("127.0.31.250", 0);
    QVERIFY(peer.isOpen());
    const sockaddr_in second = LoopbackPeer::loopback(after(first, 1), 2345);
    for (int r = 0; r < requests; ++r)
        QVERIFY(peer.sendTo(second, Request));
    QVERIFY2(lab.logged("last second: ", 3000), qPrintable(lab.log()));
    // Back-to-back requests nearly always fall in one second; the summary
    // line is compared whole when they did.
    const QRegularExpression summary(
        R"(\d\d:\d\d:\d\d\.\d{3} last second: (.*); busiest (\S+) with (\d+)\n)");
    const QRegularExpressionMatch line = summary.match(lab.log());
    QVERIFY2(line.hasMatch(), qPrintable(lab.log()));
    if (line.captured(3).toInt() == requests) {
        QCOMPARE(line.captured(1), counts);
        QCOMPARE(line.captured(2), QString::fromStdString(after(first, 1)) + ":2345");
    }
    QCOMPARE(lab.stop(SIGTERM), 0);
    QVERIFY2(lab.log().contains("\nstopped: 2 kits, " + counts + "\n"), qPrintable(lab.log()));
}

void TestSimKits::refusals_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("fileLimit"); // 0: as inherited
    QTest::addColumn<QString>("message");
    using L = QStringList;
    QTest::newRow("more than one kit needs --headless")
        << L{"--bind", "127.1.2.1", "--kits", "2"} << 0
        << "marlo-sim: --kits 2: many kits run only with --headless (the window shows one kit)\n";
    QTest::newRow("a range leaving 127.0.0.0/8")
        << L{"--headless", "--bind", "127.255.255.200", "--kits", "100"} << 0
        << "marlo-sim: --kits 100 from 127.255.255.200: 128.0.0.0 is outside 127.0.0.0/8; many "
           "kits live on loopback addresses only\n";
    QTest::newRow("a range off loopback")
        << L{"--headless", "--bind", "10.1.2.3", "--kits", "2"} << 0
        << "marlo-sim: --kits 2 from 10.1.2.3: 10.1.2.3 is outside 127.0.0.0/8; many kits "
           "live on loopback addresses only\n";
    QTest::newRow("kits 0") << L{"--headless", "--kits", "0"} << 0
                            << "marlo-sim: --kits 0: out of range (1 to 65536)\n";
    QTest::newRow("open-file limit too low")
        << L{"--headless", "--bind", "127.1.2.1", "--kits", "100"} << 50
        << "marlo-sim: 100 kits need 116 open files, but this process may open at most 50 (the "
           "hard limit, ulimit -Hn): ask for fewer kits or raise that limit\n";
}

void TestSimKits::refusals()
{
    QFETCH(QStringList, args);
    QFETCH(int, fileLimit);
    QFETCH(QString, message);
    QProcess p;
    if (fileLimit > 0)
        p.start("prlimit", QStringList{QStringLiteral("--nofile=%1:%1").arg(fileLimit),
                                       QStringLiteral(MARLO_SIM_PATH)} +
                               args);
    else
        p.start(QStringLiteral(MARLO_SIM_PATH), args);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(QString::fromUtf8(p.readAllStandardError()), message);
    QCOMPARE(p.exitCode(), 2);
    QCOMPARE(p.readAllStandardOutput(), QByteArray());
}

QTEST_GUILESS_MAIN(TestSimKits)
#include "tst_simkits.moc"
