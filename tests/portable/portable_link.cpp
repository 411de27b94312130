// The datagram link on the platform's own sockets: Winsock in the Windows build
// (run under Wine by scripts/test-windows), BSD sockets on Linux.
//
// Every peer is a loopback socket with a port of the system's choice. Wine binds
// a socket asked for any loopback address other than 127.0.0.1 to the wildcard
// address underneath, so what such a socket sends arrives from 127.0.0.1 (it
// still receives what is sent to its address). Hence a peer whose datagrams must
// be recognised as the device's sits on 127.0.0.1, and 127.0.7.x stands only for
// a device somewhere else.

#include "check.h"
#include "link/link.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
using AddressLength = int;
#else
#include <arpa/inet.h>
#include <cerrno>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
using AddressLength = socklen_t;
#endif

namespace {

constexpr int PollReplySize = 10; // the poll's reply buffer
const std::vector<std::uint8_t> Request = {0x00, 0x06, 0x5B, 0x4F, 0x66};

int lastSocketError()
{
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

void closeSocket(SocketHandle socket)
{
#ifdef _WIN32
    closesocket(socket);
#else
    close(socket);
#endif
}

sockaddr_in loopback(const char *address, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

std::string dotted(std::uint32_t networkOrder)
{
    std::uint8_t b[4];
    std::memcpy(b, &networkOrder, sizeof b);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// 1, 2, ... n: a datagram whose every byte shows where it came from.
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
    return loopback("127.0.0.1", ntohs(a.sin_port));
}

// A device or a stranger: one blocking UDP socket on a loopback address.
class Peer {
public:
    explicit Peer(const char *address) : m_socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP))
    {
        const sockaddr_in local = loopback(address, 0);
        AddressLength length = sizeof m_address;
        if (m_socket == InvalidSocket ||
            bind(m_socket, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
            getsockname(m_socket, reinterpret_cast<sockaddr *>(&m_address), &length) != 0)
            m_address = {};
    }
    ~Peer()
    {
        if (m_socket != InvalidSocket)
            closeSocket(m_socket);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool isOpen() const { return m_address.sin_port != 0; }
    const sockaddr_in &address() const { return m_address; }

    bool sendTo(const sockaddr_in &to, const std::vector<std::uint8_t> &bytes) const
    {
        const auto sent = sendto(m_socket, reinterpret_cast<const char *>(bytes.data()),
                                 static_cast<int>(bytes.size()), 0,
                                 reinterpret_cast<const sockaddr *>(&to), sizeof to);
        return sent >= 0 && static_cast<std::size_t>(sent) == bytes.size();
    }

    struct Datagram {
        std::vector<std::uint8_t> bytes;
        sockaddr_in from{};
    };
    // The next datagram, waiting at most `waitMs` for it.
    std::optional<Datagram> receive(int waitMs) const
    {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_socket, &readable);
        timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
        if (select(static_cast<int>(m_socket) + 1, &readable, nullptr, nullptr, &timeout) != 1)
            return std::nullopt;
        Datagram d;
        d.bytes.resize(2048);
        AddressLength length = sizeof d.from;
        const auto n = recvfrom(m_socket, reinterpret_cast<char *>(d.bytes.data()),
                                static_cast<int>(d.bytes.size()), 0,
                                reinterpret_cast<sockaddr *>(&d.from), &length);
        if (n < 0)
            return std::nullopt;
        d.bytes.resize(static_cast<std::size_t>(n));
        return d;
    }

private:
    SocketHandle m_socket;
    sockaddr_in m_address{};
};

struct PeerExchange {
    int result = 0;
    int error = 0; // the socket error right after the exchange
    std::array<std::uint8_t, PollReplySize> reply{};
};

// One poll's exchange on DeviceSocket, as the poll runs it.
PeerExchange exchange(const sockaddr_in &device)
{
    PeerExchange e;
    e.reply.fill(0xEE);
    e.result = ExchangeDatagram(DeviceSocket, device, Request.data(), int(Request.size()),
                                e.reply.data(), PollReplySize);
    e.error = lastSocketError();
    return e;
}

struct RecordingUi final : LinkUi {
    std::vector<std::string> calls;
    int MessageBox(const char *text, const char *caption, int flags) override
    {
        calls.push_back(std::string("box ") + text + "|" + caption + "|" + std::to_string(flags));
        return 1;
    }
    void Terminate() override { calls.push_back("terminate"); }
};

// The link as FormCreate leaves it (library started with the platform's own
// start-up, DeviceSocket open), and StopLink at the end as FormDestroy runs it.
struct StartedLink {
    RecordingUi ui;
    StartedLink()
    {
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

// Start-ups standing in for the platform's: on Windows they really start the
// library, for a version other than 2.0, so that StartLink's clean-up has
// something to undo.
int g_realStartups = 0;
std::uint16_t startFor(std::uint16_t version)
{
#ifdef _WIN32
    WSADATA data{};
    if (WSAStartup(version, &data) == 0)
        ++g_realStartups;
    return data.wVersion;
#else
    ++g_realStartups;
    return version;
#endif
}
std::uint16_t grantVersion11(std::uint16_t)
{
    return startFor(0x0101);
}
std::uint16_t grantVersion22(std::uint16_t)
{
    return startFor(0x0202);
}
std::uint16_t fillNothing(std::uint16_t)
{
    return 0x0000;
}

} // namespace

TEST_CASE(startLinkAcceptsVersion20AndStopLinkEndsTheLibrary)
{
    {
        StartedLink link;
        CHECK_EQ(link.ui.calls, std::vector<std::string>{});
        CHECK(DeviceSocket != InvalidSocket);
    }
    CHECK_EQ(DeviceSocket, InvalidSocket);
#ifdef _WIN32
    // StopLink's clean-up balanced StartLink's start-up: no socket can be made now.
    const SocketHandle after = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    CHECK_EQ(lastSocketError(), WSANOTINITIALISED);
    CHECK_EQ(after, InvalidSocket);
    if (after != InvalidSocket)
        closeSocket(after);
#endif
}

TEST_CASE(startLinkRefusesEveryOtherVersion)
{
    struct Row {
        const char *name;
        LibraryStartup startup;
        bool startsForReal;
    };
    const Row rows[] = {
        {"1.1 granted", &grantVersion11, true},
        {"2.2 granted", &grantVersion22, true},
        {"start-up that filled nothing", &fillNothing, false},
    };
    const std::vector<std::string> failure = {"box Winsock init failed|Network error|16",
                                              "terminate"};
    for (const Row &row : rows) {
        ROW(row.name);
        RecordingUi ui;
        SetLinkUi(&ui);
        SetLibraryStartup(row.startup);
        g_realStartups = 0;
        StartLink();
        SetLibraryStartup(nullptr);
        CHECK_EQ(g_realStartups, row.startsForReal ? 1 : 0);
        CHECK_EQ(ui.calls, failure);

        // FormCreate goes on, and FormDestroy runs StopLink as after any start.
        DeviceSocket = OpenDeviceSocket();
#ifdef _WIN32
        // The clean-up undid the start-up: the library is not started, so the
        // socket cannot be made and an exchange on it fails at once.
        CHECK_EQ(DeviceSocket, InvalidSocket);
        CHECK_EQ(exchange(loopback("127.0.7.1", DevicePort)).result, -1);
#endif
        StopLink();
        CHECK_EQ(DeviceSocket, InvalidSocket);
        SetLinkUi(nullptr);

        // Nothing was left behind: the next start-up and socket work.
        StartedLink again;
        CHECK_EQ(again.ui.calls, std::vector<std::string>{});
        CHECK(DeviceSocket != InvalidSocket);
    }
}

TEST_CASE(receiveWithNothingQueuedFailsAtOnce)
{
    StartedLink link;
    Peer rescuer("127.0.0.1");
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
    const int error = lastSocketError();
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_one();
    rescue.join();

    CHECK_EQ(received, -1);
    // It failed because the socket does not block, not for another reason.
#ifdef _WIN32
    CHECK_EQ(error, WSAEWOULDBLOCK);
#else
    CHECK(error == EAGAIN || error == EWOULDBLOCK);
#endif
}

TEST_CASE(replyLengths)
{
    struct Row {
        const char *name;
        int length;
        int result;
    };
    const Row rows[] = {
        {"empty datagram gives 0", 0, 0},      {"nine bytes", 9, 9},
        {"ten bytes fill the buffer", 10, 10}, {"eleven bytes are refused", 11, -1},
        {"forty bytes are refused", 40, -1},
    };
    for (const Row &row : rows) {
        ROW(row.name);
        StartedLink link;
        Peer device("127.0.0.1");
        REQUIRE(DeviceSocket != InvalidSocket);
        REQUIRE(device.isOpen());
        // Queued before the exchange, with a 9-byte datagram behind it.
        REQUIRE(device.sendTo(panelAddress(), counting(row.length)));
        REQUIRE(device.sendTo(panelAddress(), counting(9, 0xA1)));

        const PeerExchange e = exchange(device.address());
        CHECK_EQ(e.result, row.result);
        for (int i = 0; i < e.result; ++i)
            CHECK_EQ(int(e.reply[std::size_t(i)]), i + 1);
#ifdef _WIN32
        if (row.result < 0)
            CHECK_EQ(e.error, WSAEMSGSIZE);
#endif
        const auto request = device.receive(1000);
        REQUIRE(request.has_value());
        CHECK_EQ(request->bytes, Request);

        // Taken whole, refused or not: the next exchange gets the datagram behind it.
        const PeerExchange next = exchange(device.address());
        CHECK_EQ(next.result, 9);
        CHECK_EQ(int(next.reply[0]), 0xA1);
        CHECK_EQ(int(next.reply[8]), 0xA9);
    }
}

TEST_CASE(replyDuringTheWaitIsTaken)
{
    StartedLink link;
    Peer device("127.0.0.1");
    REQUIRE(DeviceSocket != InvalidSocket);
    REQUIRE(device.isOpen());
    // The answer comes a little after the request, so only the readiness wait
    // (not an early receive) can take it.
    std::thread responder([&device] {
        if (const auto request = device.receive(2000)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            device.sendTo(request->from, counting(10));
        }
    });
    const PeerExchange e = exchange(device.address());
    responder.join();
    CHECK_EQ(e.result, 10);
    CHECK_EQ(int(e.reply[9]), 10);
}

TEST_CASE(datagramFromAnotherAddressIsConsumedAndRefused)
{
    StartedLink link;
    Peer device("127.0.7.1"); // where the panel believes the device is
    Peer stranger("127.0.0.1");
    REQUIRE(DeviceSocket != InvalidSocket);
    REQUIRE(device.isOpen());
    REQUIRE(stranger.isOpen());
    REQUIRE(stranger.sendTo(panelAddress(), counting(10)));
    REQUIRE(stranger.sendTo(panelAddress(), counting(9, 0xA1)));

    CHECK_EQ(exchange(device.address()).result, -1);
    const auto request = device.receive(1000);
    REQUIRE(request.has_value());
    CHECK_EQ(request->bytes, Request);

    // The refused datagram is gone: with the stranger taken for the device, the
    // next exchange takes the one behind it.
    const PeerExchange next = exchange(stranger.address());
    CHECK_EQ(next.result, 9);
    CHECK_EQ(int(next.reply[0]), 0xA1);
}

TEST_CASE(resolveDevice)
{
    // Every failing text is refused by the resolver before any name server is
    // asked: no test sends a DNS query.
    struct Row {
        const char *name;
        std::string_view text;
        bool resolves;
        const char *address;
    };
    const Row rows[] = {
        {"dotted", "127.0.7.1", true, "127.0.7.1"},
        {"one part fills the low bytes", "10", true, "0.0.0.10"},
        {"two parts", "127.1", true, "127.0.0.1"},
        {"octal parts", "0177.0.0.01", true, "127.0.0.1"},
        {"hex parts", "0x7f.0x0.0x7.0x2", true, "127.0.7.2"},
        {"all ones is no parse but a numeric name", "255.255.255.255", true, "255.255.255.255"},
        // The parse stops at a space, where the name lookup would refuse the text:
        // only parse-then-resolve gives an address here.
        {"parse first: text after a space", "127.0.7.1 x", true, "127.0.7.1"},
        {"name from the hosts file", "localhost", true, "127.0.0.1"},
        {"empty label", "host..x", false, ""},
        {"space and bang", "bad name!", false, ""},
        {"NUL inside is not cut short", std::string_view("127.0.0.1\0x", 11), false, ""},
    };
    StartedLink link; // the resolver needs the library started on Windows
    for (const Row &row : rows) {
        ROW(row.name);
        std::uint32_t address = 0xDEADBEEF;
        CHECK_EQ(ResolveDevice(row.text, address), row.resolves);
        if (row.resolves)
            CHECK_EQ(dotted(address), std::string(row.address));
        else
            CHECK_EQ(address, 0xDEADBEEFu); // untouched on failure
    }
}
