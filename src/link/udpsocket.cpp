#include "link/udpsocket.h"

#include <cstring>
#include <utility>

#ifdef _WIN32
using AddressLength = int;
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using AddressLength = socklen_t;
#endif

sockaddr_in Ipv4Address(std::uint32_t hostOrderAddress, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(hostOrderAddress);
    address.sin_port = htons(port);
    return address;
}

sockaddr_in Ipv4Address(in_addr address, std::uint16_t port)
{
    sockaddr_in socketAddress = Ipv4Address(0, port);
    socketAddress.sin_addr = address;
    return socketAddress;
}

ReceivedDatagram ReceiveDatagram(SocketHandle socket, std::uint8_t *buffer, int size, int flags,
                                 int waitMs)
{
    ReceivedDatagram result;
#ifdef _WIN32
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
    select(0, &readable, nullptr, nullptr, &timeout);
    AddressLength length = sizeof result.source;
    // A datagram longer than the buffer fails with WSAEMSGSIZE and is discarded.
    const int received = recvfrom(socket, reinterpret_cast<char *>(buffer), size, flags,
                                  reinterpret_cast<sockaddr *>(&result.source), &length);
    if (received < 0) {
        result.truncated = WSAGetLastError() == WSAEMSGSIZE;
        return result;
    }
    result.length = received;
#else
    if (socket == InvalidSocket)
        return result; // poll() would ignore the entry and sleep the whole wait
    pollfd entry{socket, POLLIN, 0};
    poll(&entry, 1, waitMs);
    iovec part{buffer, static_cast<std::size_t>(size)};
    msghdr message{};
    message.msg_name = &result.source;
    message.msg_namelen = sizeof result.source;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
#ifdef __linux__
    // As an input flag MSG_TRUNC makes Linux return the datagram's own length.
    flags |= MSG_TRUNC;
#endif
    const ssize_t received = recvmsg(socket, &message, flags);
    if (received < 0)
        return result;
    if (message.msg_flags & MSG_TRUNC) {
        result.truncated = true;
        result.fullLength = received > size ? static_cast<int>(received) : 0;
        return result;
    }
    result.length = static_cast<int>(received);
#endif
    return result;
}

UdpSocket &UdpSocket::operator=(UdpSocket &&other) noexcept
{
    if (this != &other) {
        close();
        m_handle = other.release();
    }
    return *this;
}

UdpSocket UdpSocket::Create()
{
#ifdef _WIN32
    UdpSocket created(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (created.isOpen()) {
        u_long nonBlocking = 1;
        ioctlsocket(created.m_handle, FIONBIO, &nonBlocking);
    }
#elif defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
    UdpSocket created(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
#else
    UdpSocket created(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (created.isOpen()) {
        fcntl(created.m_handle, F_SETFD, FD_CLOEXEC);
        fcntl(created.m_handle, F_SETFL, fcntl(created.m_handle, F_GETFL) | O_NONBLOCK);
    }
#endif
    return created;
}

UdpSocket UdpSocket::Bound(const sockaddr_in &local, bool reuseAddress)
{
    UdpSocket created = Create();
    if (!created.isOpen())
        return created;
    if (reuseAddress) {
        int one = 1;
        setsockopt(created.m_handle, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one),
                   sizeof one);
    }
    if (!created.bind(local)) {
        const int error = LastError();
        created.close();
#ifdef _WIN32
        WSASetLastError(error);
#else
        errno = error;
#endif
    }
    return created;
}

SocketHandle UdpSocket::release()
{
    return std::exchange(m_handle, InvalidSocket);
}

void UdpSocket::close()
{
    Close(release());
}

void UdpSocket::Close(SocketHandle handle)
{
    if (handle == InvalidSocket)
        return;
#ifdef _WIN32
    closesocket(handle);
#else
    ::close(handle);
#endif
}

bool UdpSocket::bind(const sockaddr_in &local)
{
    return ::bind(m_handle, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
}

void UdpSocket::setPacketInfo()
{
#ifdef IP_PKTINFO
    int one = 1;
    setsockopt(m_handle, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char *>(&one), sizeof one);
#endif
}

sockaddr_in UdpSocket::localAddress() const
{
    sockaddr_in address{};
    AddressLength length = sizeof address;
    getsockname(m_handle, reinterpret_cast<sockaddr *>(&address), &length);
    return address;
}

bool UdpSocket::sendTo(const sockaddr_in &to, const void *bytes, std::size_t count) const
{
    const auto sent = sendto(m_handle, static_cast<const char *>(bytes), static_cast<int>(count), 0,
                             reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return sent >= 0 && static_cast<std::size_t>(sent) == count;
}

int UdpSocket::LastError()
{
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

std::string UdpSocket::ErrorText(int code)
{
#ifdef _WIN32
    return "Winsock error " + std::to_string(code);
#else
    return std::strerror(code);
#endif
}
