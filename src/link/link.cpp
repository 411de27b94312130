#include "link/link.h"

#include <cstring>
#include <string>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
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

LibraryCleanup g_cleanup = platformCleanup;

bool platformResolve(const char *name, in_addr &address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

HostResolver g_resolver = platformResolve;

} // namespace

void SetLinkUi(LinkUi *ui)
{
    g_ui = ui;
}

void SetLibraryStartup(LibraryStartup startup)
{
    g_startup = startup ? startup : platformStartup;
}

void SetLibraryCleanup(LibraryCleanup cleanup)
{
    g_cleanup = cleanup ? cleanup : platformCleanup;
}

void SetHostResolver(HostResolver resolver)
{
    g_resolver = resolver ? resolver : platformResolve;
}

void StartLink()
{
    if (g_startup(RequiredLibraryVersion) == RequiredLibraryVersion)
        return;
    g_cleanup();
    if (g_ui) {
        g_ui->MessageBox("Winsock init failed", "Network error", MessageBoxIconError);
        g_ui->Terminate();
    }
}

SocketHandle OpenDeviceSocket()
{
    UdpSocket socket = UdpSocket::Create();
    socket.bind(
        Ipv4Address(INADDR_ANY, 0)); // not acted on: a broken socket shows as failed exchanges
    return socket.release();
}

ExchangeResult Exchange(SocketHandle socket, const sockaddr_in &device, const std::uint8_t *request,
                        int requestCount, std::uint8_t *reply, int replySize, int waitMs)
{
    ExchangeResult result;
    if (requestCount < 0 ||
        !SendDatagram(socket, device, request, static_cast<std::size_t>(requestCount))) {
        result.outcome = ExchangeResult::Outcome::SendFailed;
        // A datagram leaves whole or not at all, so a failed send has left its
        // error code behind.
        result.sendError = requestCount < 0 ? 0 : UdpSocket::LastError();
        return result;
    }

    const ReceivedDatagram received = ReceiveDatagram(socket, reply, replySize, 0, waitMs);
    if (received.truncated) {
        result.outcome = ExchangeResult::Outcome::TooLong;
        result.length = received.fullLength;
        return result;
    }
    if (received.length < 0)
        return result; // NoReply
    result.source = received.source;
    if (received.source.sin_addr.s_addr != device.sin_addr.s_addr) {
        result.outcome = ExchangeResult::Outcome::ForeignSender;
        return result;
    }
    result.outcome = ExchangeResult::Outcome::Reply;
    result.length = received.length;
    return result;
}

int ExchangeDatagram(SocketHandle socket, const sockaddr_in &device, const std::uint8_t *request,
                     int requestCount, std::uint8_t *reply, int replySize)
{
    const ExchangeResult result =
        Exchange(socket, device, request, requestCount, reply, replySize, ReplyWaitMs);
    return result.outcome == ExchangeResult::Outcome::Reply ? result.length : -1;
}

int ReceiveWithin(SocketHandle socket, std::uint8_t *buffer, int size, int flags,
                  sockaddr_in *source, int *sourceLength, int waitMs)
{
    const ReceivedDatagram received = ReceiveDatagram(socket, buffer, size, flags, waitMs);
    if (received.length < 0)
        return -1;
    const int room =
        *sourceLength < int(sizeof received.source) ? *sourceLength : int(sizeof received.source);
    std::memcpy(source, &received.source, std::size_t(room));
    *sourceLength = room;
    return received.length;
}

bool ResolveDevice(std::string_view text, in_addr &address)
{
    const std::string name(text);
    // The platform calls read up to the first NUL; a text with one inside
    // would be taken for its prefix.
    if (name.find('\0') != std::string::npos)
        return false;

    const auto parsed = static_cast<std::uint32_t>(inet_addr(name.c_str()));
    if (parsed != static_cast<std::uint32_t>(INADDR_NONE)) {
        address.s_addr = parsed;
        return true;
    }

    return g_resolver(name.c_str(), address);
}

std::optional<HostAndPort> SplitHostPort(std::string_view text)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return HostAndPort{text, std::nullopt};
    const std::string_view digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    if (value < 1 || value > 65535)
        return std::nullopt;
    return HostAndPort{text.substr(0, colon), std::uint16_t(value)};
}

bool ResolveDeviceAddress(std::string_view text, sockaddr_in &device)
{
    const std::optional<HostAndPort> split = SplitHostPort(text);
    if (!split)
        return false;
    in_addr address{};
    if (!ResolveDevice(split->host, address))
        return false;
    device.sin_family = AF_INET;
    device.sin_addr = address;
    device.sin_port = htons(split->port.value_or(DevicePort));
    return true;
}

void StopLink()
{
    UdpSocket::Close(DeviceSocket);
    DeviceSocket = InvalidSocket; // a closed descriptor number may be reused
    g_cleanup();
}
