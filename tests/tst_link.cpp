// The datagram link on the platform's own sockets: BSD sockets on Linux,
// Winsock in the Windows build (run under Wine by scripts/test-windows).
//
// Every peer is a LoopbackPeer with a port of the system's choice, on this
// program's own 127.0.1.x addresses. Wine binds a socket asked for any
// loopback address other than 127.0.0.1 to the wildcard address underneath, so
// what such a socket sends arrives from 127.0.0.1 (it still receives what is
// sent to the address asked for). On Windows a peer whose datagrams must be
// recognised by their source address therefore sits on 127.0.0.1 (Sender), and
// a device elsewhere in 127/8 stands only for one the datagrams do not come from.
//
// Each test starts the link as FormCreate does (StartedLink) and stops it as
// FormDestroy does: on Windows that starts and ends Winsock around the test.

#include "base/texts.h"
#include "link/link.h"
#include "loopbackpeer.h"

#include <doctest/doctest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
using AddressLength = int;
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
using AddressLength = socklen_t;
#endif

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Outcome = ExchangeResult::Outcome;

namespace {

constexpr int PollReplySize = 10; // the poll's reply buffer
const std::vector<std::uint8_t> Request = {0x00, 0x06, 0x5B, 0x4F, 0x66};

// The address for a peer whose datagrams must come from the address it was
// given: its own 127.0.1.x, or 127.0.0.1 on Windows (see the top of the file).
const char *Sender(const char *address)
{
#ifdef _WIN32
    static_cast<void>(address);
    return "127.0.0.1";
#else
    return address;
#endif
}

// On Windows no socket can be made while the socket library is not started.
#ifdef _WIN32
constexpr bool SocketsNeedTheLibrary = true;
#else
constexpr bool SocketsNeedTheLibrary = false;
#endif

// Linux tells an oversized datagram's own length; Winsock does not.
#ifdef __linux__
constexpr bool PlatformTellsFullLength = true;
#else
constexpr bool PlatformTellsFullLength = false;
#endif

// first, first + 1, ...: a datagram whose every byte shows where it came from.
std::vector<std::uint8_t> counting(int n, std::uint8_t first = 1)
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < n; ++i)
        bytes.push_back(static_cast<std::uint8_t>(first + i));
    return bytes;
}

// Where peers reach the panel: DeviceSocket is bound to any address.
sockaddr_in panelAddress()
{
    sockaddr_in a{};
    AddressLength length = sizeof a;
    getsockname(DeviceSocket, reinterpret_cast<sockaddr *>(&a), &length);
    return LoopbackPeer::loopback("127.0.0.1", ntohs(a.sin_port));
}

struct PeerExchange {
    int result = 0;
    milliseconds took{};
    std::array<std::uint8_t, PollReplySize> reply{};
};

// One poll's exchange on `socket`, as the poll runs it.
PeerExchange exchange(const sockaddr_in &device, SocketHandle socket = DeviceSocket)
{
    PeerExchange e;
    e.reply.fill(0xEE);
    const auto start = Clock::now();
    e.result = ExchangeDatagram(socket, device, Request.data(), int(Request.size()), e.reply.data(),
                                PollReplySize);
    e.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return e;
}

std::string joined(const std::vector<std::string> &calls)
{
    std::string all;
    for (const auto &call : calls)
        all += (all.empty() ? "" : "; ") + call;
    return all;
}

// The box, the end request and (in the start-up test) the socket library's
// start-up and clean-up, in the order they came.
std::vector<std::string> g_calls;

struct RecordingUi final : LinkUi {
    int MessageBox(const char *text, const char *caption, int flags) override
    {
        char hexFlags[16];
        std::snprintf(hexFlags, sizeof hexFlags, "%#x", static_cast<unsigned>(flags));
        g_calls.push_back(std::string("box ") + text + "|" + caption + "|" + hexFlags);
        return 1;
    }
    void Terminate() override { g_calls.push_back("terminate"); }
};

// The link as FormCreate leaves it (library started with the platform's own
// start-up, DeviceSocket open), and StopLink at the end as FormDestroy runs it.
struct StartedLink {
    RecordingUi ui;
    StartedLink()
    {
        g_calls.clear();
        SetLinkUi(&ui);
        StartLink();
        DeviceSocket = OpenDeviceSocket();
    }
    ~StartedLink()
    {
        StopLink();
        SetLinkUi(nullptr);
    }
    StartedLink(const StartedLink &) = delete;
    StartedLink &operator=(const StartedLink &) = delete;
};

std::string outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Reply:
        return "Reply";
    case Outcome::SendFailed:
        return "SendFailed";
    case Outcome::NoReply:
        return "NoReply";
    case Outcome::TooLong:
        return "TooLong";
    case Outcome::ForeignSender:
        return "ForeignSender";
    }
    return "(not an outcome)";
}

} // namespace

TEST_CASE("the device socket: UDP, any address, a port of its own, no broadcast, non-blocking")
{
    StartedLink link;
    REQUIRE(DeviceSocket != InvalidSocket);
    sockaddr_in local{};
    AddressLength length = sizeof local;
    REQUIRE(getsockname(DeviceSocket, reinterpret_cast<sockaddr *>(&local), &length) == 0);
    CHECK(local.sin_addr.s_addr == htonl(INADDR_ANY));
    CHECK(local.sin_port != 0);
    int broadcast = -1;
    length = sizeof broadcast;
    getsockopt(DeviceSocket, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char *>(&broadcast),
               &length);
    CHECK(broadcast == 0);
    int type = 0;
    length = sizeof type;
    getsockopt(DeviceSocket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &length);
    CHECK(type == int(SOCK_DGRAM));
#ifndef _WIN32
    CHECK((fcntl(DeviceSocket, F_GETFL) & O_NONBLOCK) != 0);
    CHECK((fcntl(DeviceSocket, F_GETFD) & FD_CLOEXEC) != 0);
#endif
}

TEST_CASE("a receive with nothing queued fails at once: the socket does not block")
{
    StartedLink link;
    LoopbackPeer rescuer("127.0.1.11", 0);
    REQUIRE(DeviceSocket != InvalidSocket);
    REQUIRE(rescuer.isOpen());

    // Should the receive block, a datagram sent a few seconds later ends it, so
    // a blocking socket fails this test instead of hanging it.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    const sockaddr_in panel = panelAddress();
    std::thread rescue([&] {
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, std::chrono::seconds(5), [&] { return finished; }))
            rescuer.sendTo(panel, counting(5));
    });

    std::array<std::uint8_t, PollReplySize> buffer{};
    sockaddr_in source{};
    int sourceLength = sizeof source;
    const int received =
        ReceiveWithin(DeviceSocket, buffer.data(), PollReplySize, 0, &source, &sourceLength, 0);
    const int error = UdpSocket::LastError();
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_one();
    rescue.join();

    CHECK(received == -1);
    // It failed because the socket does not block, not for another reason.
#ifdef _WIN32
    CHECK(error == WSAEWOULDBLOCK);
#else
    CHECK((error == EAGAIN || error == EWOULDBLOCK));
#endif
}

TEST_CASE("Exchange: each way an exchange ends, and ExchangeDatagram's length for it")
{
    enum class Socket { Panel, Closed, Invalid };
    enum class From { Nobody, Device, DeviceOtherPort, Stranger };
    struct Row {
        std::string name;
        Socket socket;
        From from;  // who queues a datagram before the exchange
        int queued; // its length
        Outcome outcome;
        int length;   // Exchange's; for TooLong the datagram's own where the platform tells it
        int datagram; // ExchangeDatagram's result
    };
    const Row rows[] = {
        {"reply of 10 bytes fills the buffer", Socket::Panel, From::Device, 10, Outcome::Reply, 10,
         10},
        {"reply of 9 bytes", Socket::Panel, From::Device, 9, Outcome::Reply, 9, 9},
        {"empty datagram is a reply of 0 bytes", Socket::Panel, From::Device, 0, Outcome::Reply, 0,
         0},
        {"reply from the device's address on another port: ports are not compared", Socket::Panel,
         From::DeviceOtherPort, 9, Outcome::Reply, 9, 9},
        {"11 bytes are too long", Socket::Panel, From::Device, 11, Outcome::TooLong, 11, -1},
        {"40 bytes are too long", Socket::Panel, From::Device, 40, Outcome::TooLong, 40, -1},
        {"64 bytes are too long", Socket::Panel, From::Device, 64, Outcome::TooLong, 64, -1},
        {"datagram from a stranger's address", Socket::Panel, From::Stranger, 10,
         Outcome::ForeignSender, -1, -1},
        {"nothing comes within the wait", Socket::Panel, From::Nobody, 0, Outcome::NoReply, -1, -1},
        {"send on a closed socket", Socket::Closed, From::Nobody, 0, Outcome::SendFailed, -1, -1},
        {"send on the invalid socket of a failed creation", Socket::Invalid, From::Nobody, 0,
         Outcome::SendFailed, -1, -1},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        for (const bool viaExchangeDatagram : {false, true}) {
            CAPTURE(viaExchangeDatagram);
            StartedLink link;
            REQUIRE(DeviceSocket != InvalidSocket);
            // On Windows the stranger sends from 127.0.0.1, so in its row the
            // device sits elsewhere.
            LoopbackPeer device(row.from == From::Stranger ? "127.0.1.1" : Sender("127.0.1.1"), 0);
            LoopbackPeer otherPort(Sender("127.0.1.1"), 0);
            LoopbackPeer stranger(Sender("127.0.1.2"), 0);
            REQUIRE(device.isOpen());
            REQUIRE(otherPort.isOpen());
            REQUIRE(stranger.isOpen());
            REQUIRE(device.port() != otherPort.port());

            // The row's datagram with a 9-byte one behind it from the same sender,
            // queued before the exchange, so that its one receive takes the first.
            LoopbackPeer *sender = row.from == From::Device            ? &device
                                   : row.from == From::DeviceOtherPort ? &otherPort
                                   : row.from == From::Stranger        ? &stranger
                                                                       : nullptr;
            if (sender) {
                REQUIRE(sender->sendTo(panelAddress(), counting(row.queued)));
                REQUIRE(sender->sendTo(panelAddress(), counting(9, 0xA1)));
            }

            SocketHandle socket = DeviceSocket;
            if (row.socket == Socket::Closed) {
                const UdpSocket closed = UdpSocket::Create();
                REQUIRE(closed.isOpen());
                socket = closed.handle();
            } else if (row.socket == Socket::Invalid) {
                socket = InvalidSocket;
            }

            std::array<std::uint8_t, PollReplySize> reply{};
            reply.fill(0xEE);
            const auto start = Clock::now();
            if (viaExchangeDatagram) {
                CHECK(ExchangeDatagram(socket, device.address(), Request.data(),
                                       int(Request.size()), reply.data(),
                                       PollReplySize) == row.datagram);
            } else {
                const ExchangeResult result =
                    Exchange(socket, device.address(), Request.data(), int(Request.size()),
                             reply.data(), PollReplySize);
                const int length =
                    row.outcome == Outcome::TooLong && !PlatformTellsFullLength ? 0 : row.length;
                CHECK(outcomeName(result.outcome) == outcomeName(row.outcome));
                CHECK(result.length == length);
                if (row.outcome == Outcome::Reply || row.outcome == Outcome::ForeignSender)
                    CHECK(AddressText(result.source) == AddressText(sender->address()));
            }
            const auto took = Clock::now() - start;

            if (row.outcome == Outcome::Reply) {
                for (int i = 0; i < PollReplySize; ++i) {
                    CAPTURE(i);
                    CHECK(int(reply[std::size_t(i)]) == (i < row.queued ? i + 1 : 0xEE));
                }
            }
            if (row.outcome == Outcome::SendFailed) {
                CHECK_MESSAGE(took < milliseconds(100), "a refused send must not wait for a reply");
                CHECK_FALSE(device.receive(50).has_value());
            } else {
                const auto request = device.receive(1000);
                REQUIRE(request.has_value());
                CHECK(hex(request->bytes) == hex(Request));
            }
            if (sender) {
                // Taken whole, accepted or not: the next exchange, with the
                // sender taken for the device, gets the datagram behind it.
                const PeerExchange next = exchange(sender->address());
                CHECK(next.result == 9);
                CHECK(int(next.reply[0]) == 0xA1);
                CHECK(int(next.reply[8]) == 0xA9);
            }
        }
    }
}

TEST_CASE("a reply during the wait is taken, and ends the wait")
{
    StartedLink link;
    LoopbackPeer device(Sender("127.0.1.3"), 0);
    REQUIRE(DeviceSocket != InvalidSocket);
    REQUIRE(device.isOpen());
    // The answer comes a little after the request, so only the readiness wait
    // (not an early receive) can take it.
    std::thread responder([&device] {
        if (const auto request = device.receive(2000)) {
            std::this_thread::sleep_for(milliseconds(20));
            device.sendTo(request->from, counting(10));
        }
    });
    const PeerExchange e = exchange(device.address());
    responder.join();
    CHECK(e.result == 10);
    CHECK(int(e.reply[9]) == 10);
    CHECK_MESSAGE(e.took < milliseconds(190), "a prompt reply must end the wait");
}

TEST_CASE("a late reply is taken by the next exchange at once")
{
    StartedLink link;
    LoopbackPeer device(Sender("127.0.1.4"), 0);
    REQUIRE(DeviceSocket != InvalidSocket);
    REQUIRE(device.isOpen());
    CHECK(exchange(device.address()).result == -1); // nobody answered in time
    REQUIRE(device.receive(1000).has_value());
    REQUIRE(device.sendTo(panelAddress(), counting(10))); // the late answer
    std::this_thread::sleep_for(milliseconds(20));
    const PeerExchange next = exchange(device.address());
    CHECK(next.result == 10);
    CHECK_MESSAGE(next.took < milliseconds(150), "a queued reply must end the wait at once");
}

TEST_CASE("with nothing queued the exchange waits 200 ms")
{
    StartedLink link;
    LoopbackPeer device("127.0.1.5", 0);
    REQUIRE(DeviceSocket != InvalidSocket);
    REQUIRE(device.isOpen());
    // The least of three tries: a busy machine only ever makes a wait longer.
    milliseconds least = milliseconds::max();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const PeerExchange e = exchange(device.address());
        INFO("try ", attempt, " took ", e.took.count(), " ms");
        CHECK(e.result == -1);
        CHECK(device.receive(1000).has_value()); // the request did go out
        least = std::min(least, e.took);
    }
    CAPTURE(least.count());
    CHECK(least >= milliseconds(195));
    CHECK(least <= milliseconds(230));
}

TEST_CASE("ReceiveWithin reports the source and the length")
{
    StartedLink link;
    LoopbackPeer device(Sender("127.0.1.6"), 0);
    REQUIRE(DeviceSocket != InvalidSocket);
    REQUIRE(device.isOpen());
    REQUIRE(device.sendTo(panelAddress(), counting(3)));
    std::uint8_t buffer[10] = {};
    sockaddr_in source{};
    int sourceLength = sizeof source;
    CHECK(ReceiveWithin(DeviceSocket, buffer, 10, 0, &source, &sourceLength, 1000) == 3);
    CHECK(sourceLength == int(sizeof(sockaddr_in)));
    CHECK(AddressText(source) == AddressText(device.address()));
    CHECK(int(buffer[2]) == 3);
}

TEST_CASE("ReceiveDatagram: a datagram longer than the buffer is reported and consumed")
{
    StartedLink link; // the socket library, on Windows
    LoopbackPeer peer(Sender("127.0.1.7"), 0);
    UdpSocket receiver = UdpSocket::Bound(LoopbackPeer::loopback("127.0.1.8", 0));
    REQUIRE(peer.isOpen());
    REQUIRE(receiver.isOpen());
    const sockaddr_in to =
        LoopbackPeer::loopback("127.0.1.8", ntohs(receiver.localAddress().sin_port));
    REQUIRE(peer.sendTo(to, counting(12)));
    REQUIRE(peer.sendTo(to, counting(10, 0xA1))); // exactly fills the buffer

    std::array<std::uint8_t, 10> buffer{};
    const ReceivedDatagram oversized = receiver.receive(buffer.data(), int(buffer.size()), 1000);
    CHECK(oversized.truncated);
    CHECK(oversized.length == -1);
    CHECK(oversized.fullLength == (PlatformTellsFullLength ? 12 : 0));

    buffer.fill(0xEE);
    const ReceivedDatagram next = receiver.receive(buffer.data(), int(buffer.size()), 1000);
    CHECK_FALSE(next.truncated);
    CHECK(next.length == 10);
    CHECK(int(buffer[0]) == 0xA1);
    CHECK(int(buffer[9]) == 0xAA);
    CHECK(AddressText(next.source) == AddressText(peer.address()));
}

#ifndef _WIN32
// A socket on every address learns which one each datagram was sent to and
// answers from it; the plain send leaves from the route's choice instead.
// On 127.0.23.20 to .22 (Wine's loopback binding cannot show it).
TEST_CASE("UdpSocket: receiveWithLocal tells the address a datagram came to, sendFrom answers "
          "from it")
{
    StartedLink link;
    UdpSocket server = UdpSocket::Bound(Ipv4Address(INADDR_ANY, 0));
    REQUIRE(server.isOpen());
    server.setPacketInfo();
    const std::uint16_t port = ntohs(server.localAddress().sin_port);
    LoopbackPeer peer("127.0.23.20", 0);
    REQUIRE(peer.isOpen());
    for (const char *address : {"127.0.23.21", "127.0.23.22"}) {
        CAPTURE(address);
        const sockaddr_in to = LoopbackPeer::loopback(address, port);
        REQUIRE(peer.sendTo(to, counting(5)));
        std::array<std::uint8_t, 16> buffer{};
        const ReceivedDatagram request =
            server.receiveWithLocal(buffer.data(), int(buffer.size()), 1000);
        REQUIRE(request.length == 5);
        CHECK(request.local.s_addr == to.sin_addr.s_addr);
        CHECK(AddressText(request.source) == AddressText(peer.address()));

        REQUIRE(server.sendFrom(request.local, request.source, buffer.data(), 5));
        const auto reply = peer.receive(1000);
        REQUIRE(reply);
        CHECK(reply->from.sin_addr.s_addr == to.sin_addr.s_addr);
        CHECK(ntohs(reply->from.sin_port) == port);

        REQUIRE(server.sendTo(request.source, buffer.data(), 5));
        const auto plain = peer.receive(1000);
        REQUIRE(plain);
        CHECK(plain->from.sin_addr.s_addr != to.sin_addr.s_addr);
    }
}
#endif

namespace {

// A resolver that answers one made-up name and refuses every other, and
// counts what it was asked: no lookup leaves the program.
std::vector<std::string> g_lookedUp;
bool madeUpResolver(const char *name, in_addr &address)
{
    g_lookedUp.push_back(name);
    if (std::string_view(name) != "marlo-kit.test")
        return false;
    address.s_addr = htonl(0x7F000149); // 127.0.1.73
    return true;
}

} // namespace

TEST_CASE("an address text is parsed first; only a text that does not parse is looked up")
{
    struct Row {
        std::string name;
        std::string text;
        int lookups;
        bool resolves;
        std::string address;
    };
    const Row rows[] = {
        {"dotted", "127.0.0.1", 0, true, "127.0.0.1"},
        {"dotted, a device elsewhere", "127.0.1.71", 0, true, "127.0.1.71"},
        {"dotted outside loopback is only parsed", "10.0.0.1", 0, true, "10.0.0.1"},
        {"one part fills the low bytes", "10", 0, true, "0.0.0.10"},
        {"two parts", "127.1", 0, true, "127.0.0.1"},
        {"octal part", "0177.0.0.1", 0, true, "127.0.0.1"},
        {"octal parts", "0177.0.0.01", 0, true, "127.0.0.1"},
        {"hex parts", "0x7f.0x0.0x0.0x2", 0, true, "127.0.0.2"},
        {"hex parts, a device elsewhere", "0x7f.0x0.0x1.0x48", 0, true, "127.0.1.72"},
        // The parse stops at a space, where a name lookup would refuse the text:
        // only parse-then-resolve gives an address here.
        {"parse first: text after a space", "127.0.1.71 x", 0, true, "127.0.1.71"},
        {"NUL inside is not cut short", std::string("127.0.0.1\0x", 11), 0, false, ""},
        {"a host name is looked up", "marlo-kit.test", 1, true, "127.0.1.73"},
        {"all ones is no parse, so it is looked up", "255.255.255.255", 1, false, ""},
        {"empty label, looked up and refused", "host..x", 1, false, ""},
        {"space and bang, looked up and refused", "bad name!", 1, false, ""},
    };
    StartedLink link;
    SetHostResolver(&madeUpResolver);
    for (const Row &row : rows) {
        CAPTURE(row.name);
        g_lookedUp.clear();
        in_addr address{};
        address.s_addr = 0xDEADBEEF;
        CHECK(ResolveDevice(row.text, address) == row.resolves);
        if (row.resolves)
            CHECK(AddressText(address) == row.address);
        else
            CHECK(address.s_addr == 0xDEADBEEFu); // untouched on failure
        CHECK(int(g_lookedUp.size()) == row.lookups);
        if (!g_lookedUp.empty())
            CHECK(g_lookedUp.front() == row.text);
    }
    SetHostResolver(nullptr);
}

TEST_CASE("HOST:PORT names the device's port; a port that is no number 1 to 65535 is no address")
{
    struct Row {
        std::string name;
        std::string text;
        bool resolves;
        std::string address;
        int port;
        int lookups;
    };
    const Row rows[] = {
        {"no port: 2345", "127.0.1.71", true, "127.0.1.71", 2345, 0},
        {"dotted with a port", "127.0.1.71:2401", true, "127.0.1.71", 2401, 0},
        {"the lowest port", "127.0.1.71:1", true, "127.0.1.71", 1, 0},
        {"the highest port", "127.0.1.71:65535", true, "127.0.1.71", 65535, 0},
        {"leading zeros are decimal", "127.0.1.71:02401", true, "127.0.1.71", 2401, 0},
        {"2345 written out", "127.0.1.71:2345", true, "127.0.1.71", 2345, 0},
        {"host name with a port", "marlo-kit.test:2402", true, "127.0.1.73", 2402, 1},
        {"short dotted form with a port", "127.1:9", true, "127.0.0.1", 9, 0},
        {"port 0", "127.0.1.71:0", false, "", 0, 0},
        {"port above the range", "127.0.1.71:65536", false, "", 0, 0},
        {"six digits", "127.0.1.71:000001", false, "", 0, 0},
        {"empty port", "127.0.1.71:", false, "", 0, 0},
        {"a sign", "127.0.1.71:+80", false, "", 0, 0},
        {"hex is no port", "127.0.1.71:0x50", false, "", 0, 0},
        {"letters", "127.0.1.71:http", false, "", 0, 0},
        {"space after the port", "127.0.1.71:80 ", false, "", 0, 0},
        {"space before the port", "127.0.1.71: 80", false, "", 0, 0},
        {"the last colon counts", "127.0.1.71:80:81", false, "", 0, 1},
        {"a colon alone", ":", false, "", 0, 0},
        {"a port without a host is looked up and refused", ":2401", false, "", 0, 1},
        {"an unknown name with a port", "no-such-kit.test:2401", false, "", 0, 1},
    };
    StartedLink link;
    SetHostResolver(&madeUpResolver);
    for (const Row &row : rows) {
        CAPTURE(row.name);
        g_lookedUp.clear();
        sockaddr_in device = Ipv4Address(0x01020304, 7);
        CHECK(ResolveDeviceAddress(row.text, device) == row.resolves);
        if (row.resolves) {
            CHECK(device.sin_family == AF_INET);
            CHECK(AddressText(device.sin_addr) == row.address);
            CHECK(ntohs(device.sin_port) == row.port);
        } else {
            CHECK(ntohl(device.sin_addr.s_addr) == 0x01020304u); // untouched on failure
            CHECK(ntohs(device.sin_port) == 7);
        }
        CHECK(int(g_lookedUp.size()) == row.lookups);
    }
    SetHostResolver(nullptr);
}

TEST_CASE("the platform's resolver, on names it answers without a name server")
{
    // The hosts file, a numeric name, and texts the C library refuses before
    // asking any name server: no test sends a DNS query.
    struct Row {
        std::string name;
        std::string text;
        bool resolves;
        std::string address;
    };
    const Row rows[] = {
        {"name from the hosts file", "localhost", true, "127.0.0.1"},
        {"all ones is no parse but a numeric name", "255.255.255.255", true, "255.255.255.255"},
        {"empty label", "host..x", false, ""},
        {"space and bang", "bad name!", false, ""},
    };
    StartedLink link; // the resolver needs the library started on Windows
    for (const Row &row : rows) {
        CAPTURE(row.name);
        in_addr address{};
        address.s_addr = 0xDEADBEEF;
        CHECK(ResolveDevice(row.text, address) == row.resolves);
        if (row.resolves)
            CHECK(AddressText(address) == row.address);
        else
            CHECK(address.s_addr == 0xDEADBEEFu);
    }
}

namespace {

// Stand-ins for the socket library's start-up and clean-up that record their
// calls. On Windows they really start the library (for the version the row
// grants) and really end it, so that what StartLink leaves behind is real.
std::uint16_t g_grant = 0;
std::uint16_t recordingStartup(std::uint16_t requested)
{
    char text[32];
    std::snprintf(text, sizeof text, "startup %04X", static_cast<unsigned>(requested));
    g_calls.push_back(text);
#ifdef _WIN32
    WSADATA data{};
    if (g_grant == 0 || WSAStartup(g_grant, &data) != 0)
        return 0;
    return data.wVersion;
#else
    return g_grant;
#endif
}
void recordingCleanup()
{
    g_calls.push_back("cleanup");
#ifdef _WIN32
    WSACleanup();
#endif
}

// Puts the platform's own start-up and clean-up back, whatever happened.
struct RecordingLibrary {
    RecordingUi ui;
    RecordingLibrary()
    {
        g_calls.clear();
        SetLinkUi(&ui);
        SetLibraryStartup(&recordingStartup);
        SetLibraryCleanup(&recordingCleanup);
    }
    ~RecordingLibrary()
    {
        SetLibraryStartup(nullptr);
        SetLibraryCleanup(nullptr);
        SetLinkUi(nullptr);
    }
    RecordingLibrary(const RecordingLibrary &) = delete;
    RecordingLibrary &operator=(const RecordingLibrary &) = delete;
};

} // namespace

TEST_CASE("StartLink asks for 2.0 and takes only 2.0; a refusal cleans up, then shows the box")
{
    const std::string failure =
        "startup 0002; cleanup; box Winsock init failed|Network error|0x10; terminate";
    struct Row {
        std::string name;
        std::uint16_t grant;
        std::string calls;
    };
    const Row rows[] = {
        {"2.0 granted", 0x0002, "startup 0002"},
        {"1.1 granted", 0x0101, failure},
        {"2.2 granted", 0x0202, failure},
        {"start-up that filled nothing", 0x0000, failure},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        {
            RecordingLibrary library;
            g_grant = row.grant;
            StartLink();
            CHECK(joined(g_calls) == row.calls);

            // FormCreate goes on, and FormDestroy runs StopLink as after any start.
            DeviceSocket = OpenDeviceSocket();
            const bool accepted = row.grant == RequiredLibraryVersion;
            CHECK((DeviceSocket != InvalidSocket) == (accepted || !SocketsNeedTheLibrary));
            if (!accepted && SocketsNeedTheLibrary) {
                // The clean-up undid the start-up: no socket can be made, and an
                // exchange on the invalid one fails at once.
                CHECK(exchange(LoopbackPeer::loopback("127.0.1.9", DevicePort)).result == -1);
            }
            StopLink();
            CHECK(DeviceSocket == InvalidSocket);
        }
        // Nothing was left behind: the next start-up and socket work.
        StartedLink again;
        CHECK(joined(g_calls).empty());
        CHECK(DeviceSocket != InvalidSocket);
    }
}

TEST_CASE("StopLink closes the socket and ends the library; it may run again")
{
    RecordingUi ui;
    g_calls.clear();
    SetLinkUi(&ui);
    StartLink();
    DeviceSocket = OpenDeviceSocket();
    CHECK(g_calls.empty());
    REQUIRE(DeviceSocket != InvalidSocket);
#ifndef _WIN32
    const int fd = DeviceSocket;
    REQUIRE(fcntl(fd, F_GETFD) != -1);
#endif
    StopLink();
    CHECK(DeviceSocket == InvalidSocket);
#ifdef _WIN32
    // The clean-up balanced the start-up: no socket can be made now.
    const UdpSocket after = UdpSocket::Create();
    const int error = UdpSocket::LastError();
    CHECK_FALSE(after.isOpen());
    CHECK(error == WSANOTINITIALISED);
#else
    CHECK(fcntl(fd, F_GETFD) == -1); // closed
#endif
    StopLink(); // after a failed start it runs too, without effect
    CHECK(DeviceSocket == InvalidSocket);
    SetLinkUi(nullptr);
}
