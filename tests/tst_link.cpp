#include "link/link.h"
#include "loopbackpeer.h"

#include <QtTest>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The panel side of one test: its own device socket, closed at the end.
struct PanelSocket {
    SocketHandle socket = OpenDeviceSocket();
    ~PanelSocket()
    {
        if (socket != InvalidSocket)
            close(socket);
    }
    sockaddr_in address() const
    {
        sockaddr_in a{};
        socklen_t length = sizeof a;
        getsockname(socket, reinterpret_cast<sockaddr *>(&a), &length);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
};

struct PeerExchange {
    int result;
    milliseconds took;
    std::array<std::uint8_t, 10> reply;
};

PeerExchange exchange(SocketHandle socket, const sockaddr_in &device)
{
    const std::uint8_t request[5] = {0x00, 0x06, 0x5B, 0x4F, 0x66};
    PeerExchange e{};
    e.reply.fill(0xAA);
    const auto start = Clock::now();
    e.result = ExchangeDatagram(socket, device, request, 5, e.reply.data(), int(e.reply.size()));
    e.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return e;
}

std::vector<std::uint8_t> counting(int n)
{
    std::vector<std::uint8_t> bytes(std::size_t(n), 0);
    for (int i = 0; i < n; ++i)
        bytes[std::size_t(i)] = std::uint8_t(i + 1);
    return bytes;
}

struct RecordingUi final : LinkUi {
    QStringList calls;
    int MessageBox(const char *text, const char *caption, int flags) override
    {
        calls << QStringLiteral("box %1|%2|%3").arg(text, caption).arg(flags, 0, 16);
        return 1;
    }
    void Terminate() override { calls << QStringLiteral("terminate"); }
};

std::uint16_t grantVersion11(std::uint16_t)
{
    return 0x0101;
}
std::uint16_t grantNothing(std::uint16_t)
{
    return 0x0000;
}
std::uint16_t grantVersion22(std::uint16_t)
{
    return 0x0202;
}
std::uint16_t grantAsked(std::uint16_t requested)
{
    return requested;
}

} // namespace

class TestLink : public QObject {
    Q_OBJECT

private slots:
    void socketIsNonBlockingCloseOnExecAnyAddressNoBroadcast();
    void repliesOfEveryAcceptedLength_data();
    void repliesOfEveryAcceptedLength();
    void replyDuringTheWaitIsTaken();
    void oversizedDatagramIsConsumedAndRefused();
    void foreignSenderIsConsumedAndTheNextQueuedTaken();
    void sourcePortIsNotCompared();
    void lateReplyIsTakenByTheNextExchangeAtOnce();
    void nothingQueuedWaitsAbout200ms();
    void refusedSendFailsAtOnce_data();
    void refusedSendFailsAtOnce();
    void receiveWithinReportsSourceAndLength();
    void resolve_data();
    void resolve();
    void startLinkVersionTest_data();
    void startLinkVersionTest();
    void stopLinkClosesTheSocketOnce();
};

void TestLink::socketIsNonBlockingCloseOnExecAnyAddressNoBroadcast()
{
    PanelSocket panel;
    QVERIFY(panel.socket != InvalidSocket);
    QVERIFY(fcntl(panel.socket, F_GETFL) & O_NONBLOCK);
    QVERIFY(fcntl(panel.socket, F_GETFD) & FD_CLOEXEC);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    QCOMPARE(getsockname(panel.socket, reinterpret_cast<sockaddr *>(&local), &length), 0);
    QCOMPARE(local.sin_addr.s_addr, htonl(INADDR_ANY));
    QVERIFY(local.sin_port != 0);
    int broadcast = -1;
    length = sizeof broadcast;
    getsockopt(panel.socket, SOL_SOCKET, SO_BROADCAST, &broadcast, &length);
    QCOMPARE(broadcast, 0);
    int type = 0;
    length = sizeof type;
    getsockopt(panel.socket, SOL_SOCKET, SO_TYPE, &type, &length);
    QCOMPARE(type, int(SOCK_DGRAM));
}

void TestLink::repliesOfEveryAcceptedLength_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("ten bytes fill the buffer") << 10;
    QTest::newRow("nine bytes") << 9;
    QTest::newRow("empty datagram gives 0") << 0;
}

void TestLink::repliesOfEveryAcceptedLength()
{
    QFETCH(int, length);
    PanelSocket panel;
    LoopbackPeer device("127.0.1.1", 0);
    QVERIFY(device.isOpen());
    // Queued before the exchange, so the exchange's one receive takes it.
    QVERIFY(device.sendTo(panel.address(), counting(length)));
    const PeerExchange e = exchange(panel.socket, device.address());
    QCOMPARE(e.result, length);
    for (int i = 0; i < length; ++i)
        QCOMPARE(int(e.reply[std::size_t(i)]), i + 1);
    const auto request = device.receive(1000);
    QVERIFY(request);
    QCOMPARE(hex(request->bytes), std::string("00 06 5B 4F 66"));
}

void TestLink::replyDuringTheWaitIsTaken()
{
    PanelSocket panel;
    LoopbackPeer device("127.0.1.2", 0);
    std::thread responder([&] {
        if (auto request = device.receive(2000))
            device.sendTo(request->from, counting(10));
    });
    const PeerExchange e = exchange(panel.socket, device.address());
    responder.join();
    QCOMPARE(e.result, 10);
    QCOMPARE(int(e.reply[9]), 10);
    QVERIFY2(e.took < milliseconds(190), "a prompt reply must end the wait");
}

void TestLink::oversizedDatagramIsConsumedAndRefused()
{
    PanelSocket panel;
    LoopbackPeer device("127.0.1.3", 0);
    QVERIFY(device.sendTo(panel.address(), counting(11)));
    QVERIFY(device.sendTo(panel.address(), counting(9)));
    QCOMPARE(exchange(panel.socket, device.address()).result, -1);
    // The 11-byte datagram is gone: the next exchange takes the 9-byte one.
    const PeerExchange next = exchange(panel.socket, device.address());
    QCOMPARE(next.result, 9);
    QCOMPARE(int(next.reply[8]), 9);
}

void TestLink::foreignSenderIsConsumedAndTheNextQueuedTaken()
{
    PanelSocket panel;
    LoopbackPeer device("127.0.1.4", 0);
    LoopbackPeer stranger("127.0.1.5", 0);
    QVERIFY(stranger.sendTo(panel.address(), counting(10)));
    QTest::qWait(20); // keep the arrival order on the panel's queue
    QVERIFY(device.sendTo(panel.address(), counting(9)));
    QCOMPARE(exchange(panel.socket, device.address()).result, -1);
    QCOMPARE(exchange(panel.socket, device.address()).result, 9);
    const PeerExchange empty = exchange(panel.socket, device.address());
    QCOMPARE(empty.result, -1);
}

void TestLink::sourcePortIsNotCompared()
{
    PanelSocket panel;
    LoopbackPeer device("127.0.1.6", 0);
    LoopbackPeer sameHostOtherPort("127.0.1.6", 0);
    QVERIFY(device.port() != sameHostOtherPort.port());
    QVERIFY(sameHostOtherPort.sendTo(panel.address(), counting(9)));
    QCOMPARE(exchange(panel.socket, device.address()).result, 9);
}

void TestLink::lateReplyIsTakenByTheNextExchangeAtOnce()
{
    PanelSocket panel;
    LoopbackPeer device("127.0.1.7", 0);
    QCOMPARE(exchange(panel.socket, device.address()).result, -1); // nobody answered in time
    QVERIFY(device.receive(1000));
    QVERIFY(device.sendTo(panel.address(), counting(10))); // the late answer
    QTest::qWait(20);
    const PeerExchange next = exchange(panel.socket, device.address());
    QCOMPARE(next.result, 10);
    QVERIFY2(next.took < milliseconds(150), "a queued reply must end the wait at once");
}

void TestLink::nothingQueuedWaitsAbout200ms()
{
    PanelSocket panel;
    LoopbackPeer device("127.0.1.8", 0);
    const PeerExchange e = exchange(panel.socket, device.address());
    QCOMPARE(e.result, -1);
    QVERIFY2(e.took >= milliseconds(190), qPrintable(QString::number(e.took.count())));
    QVERIFY2(e.took < milliseconds(2000), qPrintable(QString::number(e.took.count())));
    QVERIFY(device.receive(1000)); // the request did go out
}

void TestLink::refusedSendFailsAtOnce_data()
{
    QTest::addColumn<bool>("closedSocket");
    QTest::newRow("invalid socket of a failed creation") << false;
    QTest::newRow("socket already closed") << true;
}

void TestLink::refusedSendFailsAtOnce()
{
    QFETCH(bool, closedSocket);
    LoopbackPeer device("127.0.1.9", 0);
    SocketHandle socket = InvalidSocket;
    if (closedSocket) {
        socket = OpenDeviceSocket();
        close(socket);
    }
    const PeerExchange e = exchange(socket, device.address());
    QCOMPARE(e.result, -1);
    QVERIFY2(e.took < milliseconds(100), "a refused send must not wait for a reply");
    QVERIFY(!device.receive(50));
}

void TestLink::receiveWithinReportsSourceAndLength()
{
    PanelSocket panel;
    LoopbackPeer device("127.0.1.10", 0);
    QVERIFY(device.sendTo(panel.address(), counting(3)));
    QTest::qWait(20);
    std::uint8_t buffer[10] = {};
    sockaddr_in source{};
    int sourceLength = sizeof source;
    QCOMPARE(ReceiveWithin(panel.socket, buffer, 10, 0, &source, &sourceLength, 200), 3);
    QCOMPARE(sourceLength, int(sizeof(sockaddr_in)));
    QCOMPARE(source.sin_addr.s_addr, device.address().sin_addr.s_addr);
    QCOMPARE(ntohs(source.sin_port), device.port());
}

void TestLink::resolve_data()
{
    // Every failing text here is refused by the C library before any name
    // server is asked: no test looks a name up through DNS.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("resolves");
    QTest::addColumn<QString>("address");
    QTest::newRow("dotted") << QByteArray("127.0.0.1") << true << "127.0.0.1";
    QTest::newRow("dotted other") << QByteArray("10.0.0.1") << true << "10.0.0.1";
    QTest::newRow("one part fills the low bytes") << QByteArray("10") << true << "0.0.0.10";
    QTest::newRow("two parts") << QByteArray("127.1") << true << "127.0.0.1";
    QTest::newRow("octal part") << QByteArray("0177.0.0.1") << true << "127.0.0.1";
    QTest::newRow("hex parts") << QByteArray("0x7f.0x0.0x0.0x2") << true << "127.0.0.2";
    QTest::newRow("name from the hosts file") << QByteArray("localhost") << true << "127.0.0.1";
    QTest::newRow("all ones is no parse but a numeric name")
        << QByteArray("255.255.255.255") << true << "255.255.255.255";
    QTest::newRow("empty label") << QByteArray("host..x") << false << "";
    QTest::newRow("space and bang") << QByteArray("bad name!") << false << "";
    QTest::newRow("NUL inside is not cut short") << QByteArray("127.0.0.1\0x", 11) << false << "";
}

void TestLink::resolve()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, resolves);
    QFETCH(QString, address);
    std::uint32_t resolved = 0xDEADBEEF;
    QCOMPARE(ResolveDevice(std::string_view(text.constData(), std::size_t(text.size())), resolved),
             resolves);
    if (resolves) {
        in_addr a{resolved};
        QCOMPARE(QString(inet_ntoa(a)), address);
    } else {
        QCOMPARE(resolved, 0xDEADBEEFu); // untouched on failure
    }
}

void TestLink::startLinkVersionTest_data()
{
    QTest::addColumn<void *>("startup");
    QTest::addColumn<QStringList>("calls");
    const QStringList failure{"box Winsock init failed|Network error|10", "terminate"};
    QTest::newRow("2.0 granted") << reinterpret_cast<void *>(&grantAsked) << QStringList();
    QTest::newRow("1.1 granted") << reinterpret_cast<void *>(&grantVersion11) << failure;
    QTest::newRow("2.2 granted") << reinterpret_cast<void *>(&grantVersion22) << failure;
    QTest::newRow("record left cleared") << reinterpret_cast<void *>(&grantNothing) << failure;
}

void TestLink::startLinkVersionTest()
{
    QFETCH(void *, startup);
    QFETCH(QStringList, calls);
    RecordingUi ui;
    SetLinkUi(&ui);
    SetLibraryStartup(reinterpret_cast<LibraryStartup>(startup));
    StartLink();
    SetLibraryStartup(nullptr);
    SetLinkUi(nullptr);
    QCOMPARE(ui.calls, calls);
}

void TestLink::stopLinkClosesTheSocketOnce()
{
    DeviceSocket = OpenDeviceSocket();
    const int fd = DeviceSocket;
    QVERIFY(fcntl(fd, F_GETFD) != -1);
    StopLink();
    QCOMPARE(DeviceSocket, InvalidSocket);
    QVERIFY(fcntl(fd, F_GETFD) == -1); // closed
    StopLink();                        // after a failed start it runs too, without effect
    QCOMPARE(DeviceSocket, InvalidSocket);
}

QTEST_GUILESS_MAIN(TestLink)
#include "tst_link.moc"
