#include "link/udpsocket.h"

#include <cstring>
#include <utility>

#ifdef _WIN32
#include <mswsock.h>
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
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &result.source;
    message.msg_namelen = sizeof result.source;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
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
    // With IP_PKTINFO on, the address the datagram was sent to.
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            result.local = info.ipi_addr;
        }
    }
#endif
    return result;
}

bool SendDatagram(SocketHandle socket, const sockaddr_in &to, const void *bytes, std::size_t count)
{
    const auto sent = sendto(socket, static_cast<const char *>(bytes), static_cast<int>(count), 0,
                             reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return sent >= 0 && static_cast<std::size_t>(sent) == count;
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

bool UdpSocket::sendFrom(in_addr from, const sockaddr_in &to, const void *bytes,
                         std::size_t count) const
{
    if (from.s_addr == 0)
        return sendTo(to, bytes, count);
#ifdef _WIN32
    WSABUF part{static_cast<ULONG>(count), static_cast<char *>(const_cast<void *>(bytes))};
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))]{};
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr *>(const_cast<sockaddr_in *>(&to));
    message.namelen = sizeof to;
    message.lpBuffers = &part;
    message.dwBufferCount = 1;
    message.Control = {sizeof control, control};
    WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    IN_PKTINFO info{};
    info.ipi_addr = from;
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    DWORD sent = 0;
    return WSASendMsg(m_handle, &message, 0, &sent, nullptr, nullptr) == 0 && sent == count;
#else
    iovec part{const_cast<void *>(bytes), count};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))]{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in *>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = from; // the source address the reply leaves from
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    const ssize_t sent = sendmsg(m_handle, &message, 0);
    return sent >= 0 && static_cast<std::size_t>(sent) == count;
#endif
}

ReceivedDatagram UdpSocket::receiveWithLocal(std::uint8_t *buffer, int size, int waitMs) const
{
#ifdef _WIN32
    // recvfrom cannot tell the local address; WSARecvMsg, reached through
    // the provider, can.
    static LPFN_WSARECVMSG recvMsg = [](SocketHandle socket) {
        LPFN_WSARECVMSG found = nullptr;
        GUID id = WSAID_WSARECVMSG;
        DWORD length = 0;
        WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found, sizeof found,
                 &length, nullptr, nullptr);
        return found;
    }(m_handle);
    if (!recvMsg)
        return receive(buffer, size, waitMs);
    ReceivedDatagram result;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(m_handle, &readable);
    timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
    select(0, &readable, nullptr, nullptr, &timeout);
    WSABUF part{static_cast<ULONG>(size), reinterpret_cast<char *>(buffer)};
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))]{};
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr *>(&result.source);
    message.namelen = sizeof result.source;
    message.lpBuffers = &part;
    message.dwBufferCount = 1;
    message.Control = {sizeof control, control};
    DWORD received = 0;
    if (recvMsg(m_handle, &message, &received, nullptr, nullptr) != 0) {
        result.truncated = WSAGetLastError() == WSAEMSGSIZE;
        return result;
    }
    result.length = static_cast<int>(received);
    for (WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(&message); c; c = WSA_CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info;
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            result.local = info.ipi_addr;
        }
    }
    return result;
#else
    // ReceiveDatagram reads the local address whenever the socket gives it.
    return receive(buffer, size, waitMs);
#endif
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
