#include "loopbackpeer.h"

#include <arpa/inet.h>
#include <cstdio>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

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
{
    const sockaddr_in local = loopback(address, port);
    m_socket = UdpSocket::Bound(local, true);
}

sockaddr_in LoopbackPeer::address() const
{
    return m_socket.localAddress();
}

std::uint16_t LoopbackPeer::port() const
{
    return ntohs(address().sin_port);
}

std::optional<LoopbackPeer::Datagram> LoopbackPeer::receive(int waitMs)
{
    pollfd entry{m_socket.handle(), POLLIN, 0};
    if (poll(&entry, 1, waitMs) <= 0)
        return std::nullopt;
    Datagram d;
    d.bytes.resize(65536);
    socklen_t length = sizeof d.from;
    const ssize_t n = recvfrom(m_socket.handle(), d.bytes.data(), d.bytes.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&d.from), &length);
    if (n < 0)
        return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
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
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(part, sizeof part, i ? " %02X" : "%02X", bytes[i]);
        text += part;
    }
    return text;
}
