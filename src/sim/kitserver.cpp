#include "sim/kitserver.h"

#include "sim/simoptions.h"

#include <algorithm>
#include <cerrno>

namespace {

UdpSocket openSocket(std::uint32_t address, std::uint16_t port, bool packetInfo, std::string &error)
{
    UdpSocket s = UdpSocket::Create();
    if (!s.isOpen()) {
        error = "cannot open a UDP socket: " + UdpSocket::ErrorText(UdpSocket::LastError());
        return s;
    }
    // With IP_PKTINFO every request says which local address it was sent to,
    // so that a kit bound to 0.0.0.0 answers from that address and not from
    // whatever address the route prefers: the panel takes a reply only from
    // the address it sent to.
    if (packetInfo)
        s.setPacketInfo();
    if (!s.bind(Ipv4Address(address, port))) {
        const int code = UdpSocket::LastError();
        error = "cannot bind " + AddressText(address, port) + ": " + UdpSocket::ErrorText(code);
        if (code == EADDRINUSE) {
            // Most likely another kit: say how to have both, or only this one.
            const bool loopback = (address >> 24) == 127 && address != 0x7FFFFFFF;
            // Appended piece by piece: one long concatenation trips a false
            // -Wrestrict in g++ 12's optimised builds.
            error += "\nAnother program (another marlo-sim?) is answering there: stop it, or "
                     "start this kit on a free address, e.g. --bind ";
            error += AddressText(loopback ? address + 1 : 0x7F000002u);
            if (port != 2345) {
                error += ':';
                error += std::to_string(port);
            }
        }
        s.close();
    }
    return s;
}

} // namespace

KitServer::KitServer(VirtualKit &kit) : m_kit(kit) {}

KitServer::~KitServer() = default;

bool KitServer::open(std::uint32_t address, std::uint16_t port, std::string &error)
{
    m_socket = openSocket(address, port, true, error);
    if (!m_socket.isOpen())
        return false;
    const Faults &faults = m_kit.faults();
    if (faults.from || faults.replyPort) {
        m_fromSocket =
            openSocket(faults.from.value_or(address), faults.replyPort.value_or(0), false, error);
        if (!m_fromSocket.isOpen()) {
            error = (faults.from ? "--from: " : "--reply-port: ") + error;
            return false;
        }
    }
    return true;
}

sockaddr_in KitServer::localAddress() const
{
    return m_socket.localAddress();
}

std::vector<KitEvent> KitServer::receiveAll(std::size_t limit)
{
    std::vector<KitEvent> events;
    while (events.size() < limit) {
        std::uint8_t buffer[64];
        const ReceivedDatagram datagram = m_socket.receiveWithLocal(buffer, sizeof buffer, 0);
        // Nothing queued (or an error: tried again on the next wake-up).
        if (datagram.length < 0 && !datagram.truncated)
            break;
        // A datagram longer than the buffer is ignored by its true length.
        const auto length = static_cast<std::size_t>(
            datagram.truncated ? std::max<int>(datagram.fullLength, sizeof buffer + 1)
                               : datagram.length);

        KitEvent event;
        event.sender = datagram.source;
        Pending reply;
        reply.to = datagram.source;
        reply.local = datagram.local;

        event.when = std::chrono::system_clock::now();
        event.answer = m_kit.handle(buffer, length);
        event.requests = m_kit.requests();
        event.ignored = m_kit.ignored();
        if (event.answer.kind == KitAnswer::Kind::Reply) {
            reply.bytes = event.answer.reply;
            reply.due = SteadyClock::now() + std::chrono::milliseconds(event.answer.delayMs);
            if (event.answer.delayMs > 0) {
                // With jitter a reply may be due before one queued earlier.
                const auto later = std::upper_bound(
                    m_pending.begin(), m_pending.end(), reply.due,
                    [](SteadyClock::time_point due, const Pending &p) { return due < p.due; });
                m_pending.insert(later, std::move(reply));
            } else {
                send(reply);
            }
        }
        events.push_back(std::move(event));
    }
    return events;
}

void KitServer::sendDue()
{
    const auto now = SteadyClock::now();
    while (!m_pending.empty() && m_pending.front().due <= now) {
        send(m_pending.front());
        m_pending.pop_front();
    }
}

std::optional<int> KitServer::msUntilNextDue() const
{
    if (m_pending.empty())
        return std::nullopt;
    const auto left = m_pending.front().due - SteadyClock::now();
    // Rounded up, so that a wait of that long finds the reply due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

void KitServer::send(const Pending &reply)
{
    // A failed send is not retried: to the panel it looks like a lost reply.
    if (m_kit.faults().from) {
        m_fromSocket.sendTo(reply.to, reply.bytes.data(), reply.bytes.size());
        return;
    }
    // With --reply-port the reply leaves from the second socket's port, from
    // the address the request came to all the same.
    (m_fromSocket.isOpen() ? m_fromSocket : m_socket)
        .sendFrom(reply.local, reply.to, reply.bytes.data(), reply.bytes.size());
}
