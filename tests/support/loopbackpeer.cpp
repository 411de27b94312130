#include "loopbackpeer.h"

#include "protocol/datagrams.h"

#include <stdexcept>

#ifndef _WIN32
#include <arpa/inet.h>
#endif

sockaddr_in LoopbackPeer::loopback(const std::string &address, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        (ntohl(a.sin_addr.s_addr) >> 24) != 127)
        throw std::invalid_argument("tests use loopback addresses only: " + address);
    return a;
}

LoopbackPeer::LoopbackPeer(const std::string &address, std::uint16_t port)
    : m_asked(loopback(address, port))
{
    // Reuse only for a fixed port a test binds again at once: with it, two
    // peers asking for any port can be handed the same one (UDP lets sockets
    // that both set it share a port), as seen under Wine.
    m_socket = UdpSocket::Bound(m_asked, port != 0);
}

sockaddr_in LoopbackPeer::address() const
{
    sockaddr_in a = m_asked;
    a.sin_port = m_socket.localAddress().sin_port;
    return a;
}

std::uint16_t LoopbackPeer::port() const
{
    return ntohs(address().sin_port);
}

std::optional<LoopbackPeer::Datagram> LoopbackPeer::receive(int waitMs)
{
    Datagram d;
    d.bytes.resize(65536); // room for any UDP datagram
    const ReceivedDatagram received =
        m_socket.receive(d.bytes.data(), static_cast<int>(d.bytes.size()), waitMs);
    if (received.length < 0)
        return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(received.length));
    d.from = received.source;
    return d;
}

int LoopbackPeer::drain()
{
    int count = 0;
    while (receive(0))
        ++count;
    return count;
}

bool LoopbackPeer::sendTo(const sockaddr_in &to, const std::vector<std::uint8_t> &bytes)
{
    if ((ntohl(to.sin_addr.s_addr) >> 24) != 127)
        return false; // never leave the machine
    return m_socket.sendTo(to, bytes.data(), bytes.size());
}

std::string hex(const std::vector<std::uint8_t> &bytes)
{
    return HexBytes(bytes.data(), bytes.size());
}
