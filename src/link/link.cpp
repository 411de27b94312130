#include "link/link.h"

#include <string>

#ifdef _WIN32
using SourceLength = int;
using IoSize = int;
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using SourceLength = socklen_t;
using IoSize = ssize_t;
#endif

SocketHandle DeviceSocket = InvalidSocket;
sockaddr_in DeviceAddress{};

namespace {

LinkUi *g_ui = nullptr;

std::uint16_t platformStartup(std::uint16_t requested)
{
#ifdef _WIN32
    WSADATA data{};
    WSAStartup(requested, &data); // only the version granted counts
    return data.wVersion;
#else
    return requested;
#endif
}

LibraryStartup g_startup = platformStartup;

void platformCleanup()
{
#ifdef _WIN32
    WSACleanup();
#endif
}

void closeSocket(SocketHandle socket)
{
#ifdef _WIN32
    closesocket(socket);
#else
    if (socket != InvalidSocket)
        close(socket);
#endif
}

} // namespace

void SetLinkUi(LinkUi *ui)
{
    g_ui = ui;
}

void SetLibraryStartup(LibraryStartup startup)
{
    g_startup = startup ? startup : platformStartup;
}

void StartLink()
{
    if (g_startup(RequiredLibraryVersion) == RequiredLibraryVersion)
        return;
    platformCleanup();
    if (g_ui) {
        g_ui->MessageBox("Winsock init failed", "Network error", MessageBoxIconError);
        g_ui->Terminate();
    }
}

SocketHandle OpenDeviceSocket()
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
#ifdef _WIN32
    const SocketHandle socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    bind(socket, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    u_long nonBlocking = 1;
    ioctlsocket(socket, FIONBIO, &nonBlocking);
#elif defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
    const SocketHandle socket =
        ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    bind(socket, reinterpret_cast<const sockaddr *>(&local), sizeof local);
#else
    const SocketHandle socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    bind(socket, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    fcntl(socket, F_SETFD, FD_CLOEXEC);
    fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
#endif
    return socket;
}

int ExchangeDatagram(SocketHandle socket, const sockaddr_in &device, const std::uint8_t *request,
                     int requestCount, std::uint8_t *reply, int replySize)
{
    const IoSize sent = sendto(socket, reinterpret_cast<const char *>(request), requestCount, 0,
                               reinterpret_cast<const sockaddr *>(&device), sizeof device);
    if (sent != requestCount)
        return -1;

    sockaddr_in source{};
    int sourceLength = sizeof source;
    const int received =
        ReceiveWithin(socket, reply, replySize, 0, &source, &sourceLength, ReplyWaitMs);
    if (received < 0)
        return -1;
    if (source.sin_addr.s_addr != device.sin_addr.s_addr)
        return -1;
    return received;
}

int ReceiveWithin(SocketHandle socket, std::uint8_t *buffer, int size, int flags,
                  sockaddr_in *source, int *sourceLength, int waitMs)
{
    SourceLength length = static_cast<SourceLength>(*sourceLength);
#ifdef _WIN32
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
    select(0, &readable, nullptr, nullptr, &timeout);
    // A datagram longer than the buffer fails with WSAEMSGSIZE and is discarded.
    const int received = recvfrom(socket, reinterpret_cast<char *>(buffer), size, flags,
                                  reinterpret_cast<sockaddr *>(source), &length);
#else
    if (socket == InvalidSocket)
        return -1; // poll() would ignore the entry and sleep the whole wait
    pollfd entry{socket, POLLIN, 0};
    poll(&entry, 1, waitMs); // how the wait ended does not matter: the receive decides
    // MSG_TRUNC makes Linux report the datagram's full length, so a datagram
    // longer than the buffer is seen (and is consumed all the same).
    const IoSize received =
        recvfrom(socket, buffer, static_cast<std::size_t>(size), flags | MSG_TRUNC,
                 reinterpret_cast<sockaddr *>(source), &length);
    if (received > size)
        return -1;
#endif
    *sourceLength = static_cast<int>(length);
    return received < 0 ? -1 : static_cast<int>(received);
}

bool ResolveDevice(std::string_view text, std::uint32_t &address)
{
    const std::string name(text);
    // The platform calls read up to the first NUL; a text with one inside
    // would be taken for its prefix.
    if (name.find('\0') != std::string::npos)
        return false;

    const auto parsed = static_cast<std::uint32_t>(inet_addr(name.c_str()));
    if (parsed != static_cast<std::uint32_t>(INADDR_NONE)) {
        address = parsed;
        return true;
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

void StopLink()
{
    closeSocket(DeviceSocket);
    DeviceSocket = InvalidSocket; // a closed descriptor number may be reused
    platformCleanup();
}
