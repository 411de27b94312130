#pragma once

// The datagram link: the panel's one UDP socket, the device's address and the
// send-then-wait exchange every poll rests on. Plain functions over
// program-wide state; failures come back as -1 or false, never as exceptions.
// Only StartLink speaks to the user, through the LinkUi the window installs.

#include "link/udpsocket.h"

#include <cstdint>
#include <optional>
#include <string_view>

inline constexpr std::uint16_t DevicePort = 2345;
inline constexpr int ReplyWaitMs = 200;
// Socket library version asked for and required: 2.0 (major in the low byte).
inline constexpr std::uint16_t RequiredLibraryVersion = 0x0002;
inline constexpr int MessageBoxIconError = 0x10;

// The program's only UDP socket, from FormCreate to FormDestroy; holds
// InvalidSocket when creation failed, so that every exchange fails.
extern SocketHandle DeviceSocket;
// The device: AF_INET, port 2345, the address of the last successful Connect.
extern sockaddr_in DeviceAddress;

// What the link needs of the application object: a modal box and the request
// to end the program. The window layer installs one; without it a failed
// start-up is silent.
class LinkUi {
public:
    virtual int MessageBox(const char *text, const char *caption, int flags) = 0;
    virtual void Terminate() = 0;

protected:
    ~LinkUi() = default;
};
void SetLinkUi(LinkUi *ui);

// Starts the socket library for the requested version and returns the version
// granted. The platform's own start-up is the default (on POSIX nothing needs
// starting, so it grants what was asked); tests install another.
using LibraryStartup = std::uint16_t (*)(std::uint16_t requested);
void SetLibraryStartup(LibraryStartup startup); // nullptr: the platform's

// Ends the socket library: WSACleanup on Windows, nothing on POSIX by default;
// tests install another to see when it runs.
using LibraryCleanup = void (*)();
void SetLibraryCleanup(LibraryCleanup cleanup); // nullptr: the platform's

// Looks a host name up for IPv4 and gives its first address (an in_addr,
// network byte order); false when there is none. The platform's getaddrinfo is the default;
// tests install another, so that no name is looked up beyond the machine.
using HostResolver = bool (*)(const char *name, in_addr &address);
void SetHostResolver(HostResolver resolver); // nullptr: getaddrinfo

// Starts the socket library for version 2.0; unless exactly 2.0 is granted it
// cleans up, then shows "Winsock init failed" and asks the application to end.
void StartLink();

// A UDP socket bound to any address and a port of the system's choice,
// non-blocking (and close-on-exec on POSIX). Failures are not acted on: the
// handle is returned as created, InvalidSocket included.
SocketHandle OpenDeviceSocket();

// How one exchange ended, and what it took.
struct ExchangeResult {
    enum class Outcome {
        Reply,        // a datagram from the device's address, `length` bytes in the buffer
        SendFailed,   // the request was refused or sent short; nothing was waited for
        NoReply,      // nothing came within the wait
        TooLong,      // a datagram longer than the buffer (consumed)
        ForeignSender // a datagram from another IPv4 address (consumed)
    };
    Outcome outcome = Outcome::NoReply;
    int length = -1;      // Reply: the bytes taken; TooLong: the datagram's length, 0 if unknown
    sockaddr_in source{}; // Reply and ForeignSender: where the datagram came from
    int sendError = 0;    // SendFailed: the platform's error code, 0 for a short send
};

// One request datagram to `device`, then at most `waitMs` for one datagram
// into `reply`, taken only from the device's IPv4 address (the source port is
// not compared). Allocates nothing.
ExchangeResult Exchange(SocketHandle socket, const sockaddr_in &device, const std::uint8_t *request,
                        int requestCount, std::uint8_t *reply, int replySize,
                        int waitMs = ReplyWaitMs);

// Exchange with the panel's 200 ms wait, as a length: the reply's length, or
// -1 when the send was short or refused (at once, no wait), nothing came, the
// datagram was longer than `replySize` (it is consumed) or it came from
// another IPv4 address (consumed). Allocates nothing.
int ExchangeDatagram(SocketHandle socket, const sockaddr_in &device, const std::uint8_t *request,
                     int requestCount, std::uint8_t *reply, int replySize);

// Waits at most `waitMs` for `socket` to become readable, then takes exactly
// one datagram. Returns its length, or -1 (nothing queued, an error, or a
// datagram longer than `size`, which is consumed). `sourceLength` is the room
// in `source` on entry and the bytes written on return.
int ReceiveWithin(SocketHandle socket, std::uint8_t *buffer, int size, int flags,
                  sockaddr_in *source, int *sourceLength, int waitMs);

// The address text as an IPv4 address (an in_addr: network byte order, as
// Ipv4Address(in_addr, port) takes it): first the
// inet_addr parse (1 to 4 parts, decimal, octal or hex; 255.255.255.255 counts
// as no parse), then a host-name lookup for IPv4 through the HostResolver,
// first address only. A text that parses never reaches the resolver.
bool ResolveDevice(std::string_view text, in_addr &address);

// An address text split into its host and the port after a colon, when it
// has one: "HOST" or "HOST:PORT" (split at the last colon). The port is
// decimal digits only, 1 to 65535; nothing when the text has a colon and no
// such port after it. The host is handed on as it stands (it may be empty).
struct HostAndPort {
    std::string_view host;
    std::optional<std::uint16_t> port; // none: the text named no port
};
std::optional<HostAndPort> SplitHostPort(std::string_view text);

// The address field's text as the device's socket address: the host as
// ResolveDevice takes it, the port after a colon or DevicePort without one.
// False (and `device` untouched) when the port is not 1 to 65535 or the host
// neither parses nor resolves.
bool ResolveDeviceAddress(std::string_view text, sockaddr_in &device);

// Closes DeviceSocket, then cleans up the socket library.
void StopLink();
