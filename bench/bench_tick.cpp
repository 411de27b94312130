// Tick cost and heap use.
//
// Tick: the panel's TrefreshTimer called directly, its reply already queued
// on the panel's socket (sent beforehand from the device's address), so the
// exchange's wait ends at once and only the tick's own work is timed, as CPU
// time of the GUI thread. Replies alternate between two that differ in every
// reading, so each tick updates every control. Between ticks the window gets
// to paint (not timed).
// Baseline: a bare round trip through the socket class (send, wait, receive)
// against an echo peer on its own thread, the same datagram sizes, CPU time of the calling thread.
// Heap: allocations inside one ExchangeDatagram, and inside one whole tick.
//
//   bench_tick [--ticks 1000]

#include "benchdevice.h"
#include "heapcount.h"
#include "link/link.h"
#include "panelsession.h"
#include "protocol/datagrams.h"
#include "stats.h"

#include <CLI/CLI.hpp>
#include <QApplication>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const DeviceAt = "127.0.6.20";
const char *const EchoAt = "127.0.6.21";

UdpSocket openUdp(const sockaddr_in &local)
{
    return UdpSocket::Bound(local, true);
}

void drain(int socket)
{
    std::uint8_t buffer[64];
    while (recv(socket, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
    }
}

// The panel socket's own address, as a device sees it on loopback.
sockaddr_in panelAddress()
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(DeviceSocket, reinterpret_cast<sockaddr *>(&local), &length);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return local;
}

// Puts a reply from the device into the panel socket's queue. Loopback
// delivers within the send, so it is queued when this returns.
void queueReply(int device, const sockaddr_in &panel, const std::array<std::uint8_t, 10> &reply)
{
    SendDatagram(device, panel, reply.data(), reply.size());
}

// Echoes every datagram back as a 10-byte reply until stopped.
class EchoPeer {
public:
    explicit EchoPeer(const sockaddr_in &at) : m_socket(openUdp(at))
    {
        m_thread = std::thread([this] {
            std::uint8_t buffer[64];
            while (!m_stop) {
                const ReceivedDatagram request = m_socket.receive(buffer, sizeof buffer, 50);
                if (request.length < 0)
                    continue;
                m_socket.sendTo(request.source, ReplyA.data(), ReplyA.size());
            }
        });
    }
    ~EchoPeer()
    {
        m_stop = true;
        m_thread.join();
    }
    bool isOpen() const { return m_socket.isOpen(); }

private:
    UdpSocket m_socket;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One bare round trip: what the exchange does, without the panel around it.
bool rawRoundTrip(int socket, const sockaddr_in &peer)
{
    const std::uint8_t request[5] = {0x00, 0x06, 0x5B, 0x4F, 0x66};
    std::uint8_t reply[10];
    if (!SendDatagram(socket, peer, request, sizeof request))
        return false;
    return ReceiveDatagram(socket, reply, sizeof reply, 0, 200).length == 10;
}

} // namespace

int main(int argc, char **argv)
{
    int ticks = 1000;
    CLI::App options{"Tick cost and heap use of the panel, beside a raw exchange", "bench_tick"};
    options.add_option("--ticks", ticks)->check(CLI::PositiveNumber);
    CLI11_PARSE(options, argc, argv);
    UseOffscreenPlatform();
    QApplication qt(argc, argv);

    PanelSession panel;
    TFmainform *f = panel.form();
    const UdpSocket deviceSocket = openUdp(LoopbackAddress(DeviceAt, 2345));
    const int device = deviceSocket.handle();
    if (!deviceSocket.isOpen()) {
        std::fprintf(stderr, "bench_tick: cannot bind %s:2345\n", DeviceAt);
        return 1;
    }
    // As a Connect would leave it, without starting the timer: ticks come
    // only from here.
    DeviceAddress.sin_addr.s_addr = LoopbackAddress(DeviceAt, 0).sin_addr.s_addr;
    const sockaddr_in panelAt = panelAddress();

    // --- tick CPU time
    std::vector<double> tickUs;
    std::vector<double> tickWallUs;
    int refused = 0;
    for (int i = -50; i < ticks; ++i) { // the first 50 warm up
        queueReply(device, panelAt, i % 2 ? ReplyB : ReplyA);
        const std::int64_t wall0 = bench::nowNs();
        const std::int64_t cpu0 = bench::threadCpuNs();
        f->TrefreshTimer(f->Trefresh);
        const std::int64_t cpu1 = bench::threadCpuNs();
        const std::int64_t wall1 = bench::nowNs();
        if (f->LEDrx->BrushColor() != clLime)
            ++refused;
        drain(device);
        QCoreApplication::processEvents(); // paints what the tick changed
        if (i >= 0) {
            tickUs.push_back(double(cpu1 - cpu0) / 1e3);
            tickWallUs.push_back(double(wall1 - wall0) / 1e3);
        }
    }
    if (refused) {
        std::fprintf(stderr, "bench_tick: %d ticks did not take their queued reply\n", refused);
        return 1;
    }

    // --- heap: one exchange, one whole tick
    HeapCount heap;
    std::int64_t exchangeNews = 0;
    std::int64_t exchangeBlocks = 0;
    std::vector<double> tickNews;
    std::vector<double> tickBlocks;
    std::vector<double> steadyTickBlocks;
    const auto request = BuildRequest(10, 10, "1234").bytes();
    queueReply(device, panelAt, ReplyA);
    f->TrefreshTimer(f->Trefresh);
    drain(device);
    bool shownA = true;
    for (int i = 0; i < 100; ++i) {
        queueReply(device, panelAt, ReplyA);
        ReplyBuffer reply{};
        heap.start();
        const int received = ExchangeDatagram(DeviceSocket, DeviceAddress, request.data(),
                                              RequestLength, reply.data(), ReplyBufferSize);
        const HeapCount::Counts exchange = heap.stop();
        if (received != ReplyBufferSize) {
            std::fprintf(stderr, "bench_tick: the exchange returned %d\n", received);
            return 1;
        }
        exchangeNews = std::max(exchangeNews, exchange.operatorNew);
        exchangeBlocks = std::max(exchangeBlocks, exchange.heapBlocks);
        drain(device);

        // A reply that changes every reading, then the same reply again.
        const auto &next = shownA ? ReplyB : ReplyA;
        shownA = !shownA;
        queueReply(device, panelAt, next);
        heap.start();
        f->TrefreshTimer(f->Trefresh);
        const HeapCount::Counts changed = heap.stop();
        drain(device);
        QCoreApplication::processEvents();
        queueReply(device, panelAt, next);
        heap.start();
        f->TrefreshTimer(f->Trefresh);
        const HeapCount::Counts same = heap.stop();
        drain(device);
        QCoreApplication::processEvents();
        tickNews.push_back(double(changed.operatorNew));
        tickBlocks.push_back(double(changed.heapBlocks));
        steadyTickBlocks.push_back(double(same.heapBlocks));
    }

    // --- baseline: the raw round trip
    EchoPeer echo(LoopbackAddress(EchoAt, 2345));
    const UdpSocket client = openUdp(LoopbackAddress(EchoAt, 0));
    if (!echo.isOpen() || !client.isOpen()) {
        std::fprintf(stderr, "bench_tick: cannot open the echo sockets\n");
        return 1;
    }
    const sockaddr_in echoAt = LoopbackAddress(EchoAt, 2345);
    std::vector<double> rawUs;
    std::vector<double> rawWallUs;
    for (int i = -50; i < ticks; ++i) {
        const std::int64_t wall0 = bench::nowNs();
        const std::int64_t cpu0 = bench::threadCpuNs();
        const bool ok = rawRoundTrip(client.handle(), echoAt);
        const std::int64_t cpu1 = bench::threadCpuNs();
        const std::int64_t wall1 = bench::nowNs();
        if (!ok) {
            std::fprintf(stderr, "bench_tick: a raw round trip failed\n");
            return 1;
        }
        if (i >= 0) {
            rawUs.push_back(double(cpu1 - cpu0) / 1e3);
            rawWallUs.push_back(double(wall1 - wall0) / 1e3);
        }
    }

    bench::result("tick.samples", double(tickUs.size()));
    bench::result("tick.cpu_median_us", bench::median(tickUs));
    bench::result("tick.cpu_p99_us", bench::quantile(tickUs, 0.99));
    bench::result("tick.wall_median_us", bench::median(tickWallUs));
    bench::result("raw.cpu_median_us", bench::median(rawUs));
    bench::result("raw.cpu_p99_us", bench::quantile(rawUs, 0.99));
    bench::result("raw.wall_median_us", bench::median(rawWallUs));
    bench::result("alloc.exchange_new", double(exchangeNews));
    bench::result("alloc.exchange_blocks", double(exchangeBlocks));
    bench::result("alloc.tick_new", bench::median(tickNews));
    bench::result("alloc.tick_blocks", bench::median(tickBlocks));
    bench::result("alloc.tick_blocks_unchanged", bench::median(steadyTickBlocks));
    return 0;
}
