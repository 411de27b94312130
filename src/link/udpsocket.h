#pragma once

// One IPv4 UDP socket, the only place where such a socket is opened and
// closed: the panel's link, the virtual kit, the command-line client, the test
// peers and the benchmark devices all hold theirs in a UdpSocket. BSD sockets
// on POSIX, Winsock on Windows (where the socket library must be started
// first: StartLink does that for the panel).

#include <cstdint>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#undef MessageBox // winuser.h maps it to MessageBoxA; LinkUi::MessageBox is ours
using SocketHandle = SOCKET;
inline constexpr SocketHandle InvalidSocket = INVALID_SOCKET;
#else
#include <netinet/in.h>
using SocketHandle = int;
inline constexpr SocketHandle InvalidSocket = -1;
#endif

// An AF_INET address and port (the port in host byte order). The address as
// a number is in host byte order (INADDR_ANY, INADDR_LOOPBACK, 0x7F000001);
// as an in_addr (what ResolveDevice gives) it is in network byte order.
sockaddr_in Ipv4Address(std::uint32_t hostOrderAddress, std::uint16_t port);
sockaddr_in Ipv4Address(in_addr address, std::uint16_t port);

// What one receive took.
struct ReceivedDatagram {
    // Bytes in the buffer, or -1 when nothing was taken (nothing queued
    // within the wait, or an error) or the datagram did not fit.
    int length = -1;
    // The datagram was longer than the buffer; it has been consumed.
    bool truncated = false;
    // The datagram's own length when it did not fit, where the platform
    // tells it (Linux does); 0 where it does not (Winsock).
    int fullLength = 0;
    sockaddr_in source{};
    // The local address the datagram was sent to, in network byte order as
    // in a sockaddr_in: known when the socket has setPacketInfo() (on
    // Windows through UdpSocket::receiveWithLocal), 0.0.0.0 otherwise.
    in_addr local{};
};

// Waits at most `waitMs` for `socket` to become readable, then takes exactly
// one datagram into `buffer` with `flags` (the wait's outcome does not matter:
// the receive decides). A datagram longer than `size` is consumed and
// reported as truncated, read from the receive's own result flags, so the
// check holds on every POSIX system, whether or not it honours MSG_TRUNC as
// an input flag. Allocates nothing.
ReceivedDatagram ReceiveDatagram(SocketHandle socket, std::uint8_t *buffer, int size, int flags,
                                 int waitMs);

// One datagram to `to`; true when all of it was taken by the system.
bool SendDatagram(SocketHandle socket, const sockaddr_in &to, const void *bytes, std::size_t count);

class UdpSocket {
public:
    UdpSocket() = default;
    explicit UdpSocket(SocketHandle adopted) : m_handle(adopted) {}
    ~UdpSocket() { close(); }
    UdpSocket(UdpSocket &&other) noexcept : m_handle(other.release()) {}
    UdpSocket &operator=(UdpSocket &&other) noexcept;
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    // A new unbound socket: non-blocking, and close-on-exec on POSIX. Not
    // open when the platform refuses one (lastError() says why).
    static UdpSocket Create();
    // Create(), then bind to `local`; not open when either step fails. With
    // `reuseAddress` a test peer can rebind an address a moment after the
    // previous one let it go.
    static UdpSocket Bound(const sockaddr_in &local, bool reuseAddress = false);

    bool isOpen() const { return m_handle != InvalidSocket; }
    SocketHandle handle() const { return m_handle; }
    // Gives the handle up: the caller closes it (with Close).
    SocketHandle release();
    void close();
    static void Close(SocketHandle handle);

    bool bind(const sockaddr_in &local);
    // On POSIX: every datagram received tells the local address it was sent
    // to (IP_PKTINFO), so that a server bound to 0.0.0.0 can answer from it.
    void setPacketInfo();
    sockaddr_in localAddress() const;

    // One datagram to `to`; true when all of it was taken by the system.
    bool sendTo(const sockaddr_in &to, const void *bytes, std::size_t count) const
    {
        return SendDatagram(m_handle, to, bytes, count);
    }
    // The same, leaving from the local address `from` (network byte order)
    // of a socket bound to 0.0.0.0 or to a port on many addresses, so that a
    // reply comes from the address its request went to. From 0.0.0.0 it is
    // sendTo().
    bool sendFrom(in_addr from, const sockaddr_in &to, const void *bytes, std::size_t count) const;
    ReceivedDatagram receive(std::uint8_t *buffer, int size, int waitMs) const
    {
        return ReceiveDatagram(m_handle, buffer, size, 0, waitMs);
    }
    // receive(), and the local address the datagram was sent to in `local`
    // (the socket needs setPacketInfo()).
    ReceivedDatagram receiveWithLocal(std::uint8_t *buffer, int size, int waitMs) const;

    // The platform's error code of the last failed call, and its text.
    static int LastError();
    static std::string ErrorText(int code);

private:
    SocketHandle m_handle = InvalidSocket;
};
