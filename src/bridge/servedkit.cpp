#include "bridge/servedkit.h"

#include "base/texts.h"
#include "protocol/segments.h"

#include <cstring>

std::optional<std::string> SegmentsText(const std::array<std::uint8_t, 4> &segments)
{
    return ReadSegments(segments); // STUD as STUD, not 5TUD
}

std::uint64_t ServedKit::key(const sockaddr_in &client)
{
    return (std::uint64_t(client.sin_addr.s_addr) << 16) | client.sin_port;
}

ServedKit::Decision ServedKit::request(const sockaddr_in &client, const std::uint8_t *bytes,
                                       int length, Clock::time_point now)
{
    Decision decision;
    if (length != 5)
        return decision;
    std::array<std::uint8_t, 5> request{};
    std::memcpy(request.data(), bytes, request.size());
    const int level = request[0];
    const std::optional<std::string> segments =
        SegmentsText({request[1], request[2], request[3], request[4]});
    if (level > MaxLevel || !segments)
        return decision;
    std::string error;
    const std::optional<std::string> display = DisplayText(*segments, error);
    if (!display)
        return decision; // cannot happen for a decoded text; refused all the same

    const std::uint64_t id = key(client);
    auto found = m_clients.find(id);
    if (found == m_clients.end()) {
        if (m_clients.size() >= MaxClients)
            return decision;
        note(true, client); // its baseline: nothing it asks for changes yet
        m_clients.emplace(id, Client{request, now});
    } else {
        Client &known = found->second;
        if (known.last[0] != request[0] || std::memcmp(&known.last[1], &request[1], 4) != 0) {
            KitCommand change;
            if (known.last[0] != request[0])
                change.level = level;
            if (std::memcmp(&known.last[1], &request[1], 4) != 0)
                change.display = display;
            change.source = "served client " + AddressText(client);
            decision.command = change;
        }
        known.last = request;
        known.heard = now;
    }
    decision.result = ServedResult::Answered;
    return decision;
}

std::size_t ServedKit::expire(Clock::time_point now)
{
    std::size_t gone = 0;
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (now - it->second.heard >= ClientTimeout) {
            const std::uint64_t id = it->first;
            sockaddr_in client{};
            client.sin_family = AF_INET;
            client.sin_addr.s_addr = static_cast<std::uint32_t>(id >> 16);
            client.sin_port = static_cast<std::uint16_t>(id & 0xFFFF);
            note(false, client);
            it = m_clients.erase(it);
            ++gone;
        } else {
            ++it;
        }
    }
    return gone;
}

void ServedKit::note(bool connected, const sockaddr_in &client)
{
    ++(connected ? m_connects : m_disconnects);
    m_lastEvent = AddressText(client) + (connected ? " connected" : " gone");
}

std::optional<std::string> ServedKit::logLine(Clock::time_point now)
{
    if (m_connects + m_disconnects == 0 || (m_loggedAt && now - *m_loggedAt < LogInterval))
        return std::nullopt;
    std::string line = "kit " + m_name + ": ";
    if (m_connects + m_disconnects == 1) {
        line += "client " + m_lastEvent;
        if (m_disconnects == 1)
            line += " (5 s without a request)";
    } else {
        line += std::to_string(m_connects) + (m_connects == 1 ? " client" : " clients") +
                " connected, " + std::to_string(m_disconnects) + " gone (the last: " + m_lastEvent +
                ")";
    }
    line += "; " + std::to_string(m_clients.size()) + " now";
    m_connects = m_disconnects = 0;
    m_loggedAt = now;
    return line;
}

ServedSockets OpenServedSockets(const std::vector<KitConfig> &kits)
{
    ServedSockets result;
    result.sockets.resize(kits.size());
    for (std::size_t i = 0; i < kits.size(); ++i) {
        const KitConfig &kit = kits[i];
        if (!kit.served())
            continue;
        UdpSocket socket = UdpSocket::Bound(kit.serve);
        if (!socket.isOpen()) {
            const int error = UdpSocket::LastError();
            result.error = std::to_string(kit.serveLine) + ": kit \"" + kit.name +
                           "\": cannot serve on " + kit.serveText + ": " +
                           UdpSocket::ErrorText(error);
            result.sockets.clear();
            return result;
        }
        if (kit.serve.sin_addr.s_addr == INADDR_ANY)
            socket.setPacketInfo(); // to answer from the address each request went to
        result.sockets[i] = std::move(socket);
    }
    return result;
}
