#pragma once

// A served kit: the bridge answers the panel's protocol for one of its kits
// on an address of its own (the kit's `serve` key), so that panels, marloctl
// runs and scripts share the kit while the bridge stays its only poller.
//
// ServedKit holds what the poll thread needs to decide about each request: a
// table of the clients heard in the last 5 s (a client is its address and
// port) with the last request of each, the change detection that turns a
// client's new display or level into a command, and the connect/disconnect
// log lines, at most one a second. It does no I/O and takes the time from
// its caller, so it is tested without sockets or sleeps. Poll thread only.
//
// A client's first request is its baseline, never a command: a panel or
// marloctl run that only watches sends the same request again and again and
// so never changes the kit, whatever it sends, and a panel that was
// connected before the bridge restarted (or that the table lost) cannot
// take the kit back with what it sent long ago. Only a request that differs
// from the same client's previous one is a change, and only in the output
// that differs: what the owner typed, as the panel sends it at once.

#include "bridge/config.h"
#include "bridge/kitevents.h"
#include "bridge/outputs.h"
#include "link/udpsocket.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The display text the four segment bytes show: each byte is the pattern of
// a character the panel lets into its display (digits, letters but K, Q, W
// and X, space, '-', '_'). Where two characters share a pattern (2 and Z, 5
// and S), the one its sender most likely typed (ReadSegments: a letter among
// letters, a digit among digits); either sends the same bytes. Nothing when a
// byte is no character's pattern.
std::optional<std::string> SegmentsText(const std::array<std::uint8_t, 4> &segments);

class ServedKit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration ClientTimeout = std::chrono::seconds(5);
    static constexpr Clock::duration LogInterval = std::chrono::seconds(1);
    // Clients remembered at once; a request from one more is refused until
    // one of them has gone.
    static constexpr std::size_t MaxClients = 256;

    explicit ServedKit(std::string name) : m_name(std::move(name)) {}

    struct Decision {
        ServedResult result = ServedResult::Refused; // Answered or Refused; the caller
                                                     // makes Answered Silent when it
                                                     // has no readings to send
        std::optional<KitCommand> command;           // the client's change
    };

    // One datagram of `length` bytes (the first ones in `bytes`) from
    // `client`. A 5-byte request whose level is 0 to 10 and whose segment
    // bytes make a text is taken: the client is remembered (a first request
    // notes a connect and is its baseline), and what differs from its
    // previous request becomes the command, its source naming the client.
    // Anything else is refused and changes nothing.
    Decision request(const sockaddr_in &client, const std::uint8_t *bytes, int length,
                     Clock::time_point now);

    // Forgets the clients not heard for ClientTimeout (each a disconnect);
    // returns how many went.
    std::size_t expire(Clock::time_point now);

    std::size_t clients() const { return m_clients.size(); }

    // The log line due now, if any: a single connect or disconnect names the
    // client; several since the last line are counted. At most one a
    // LogInterval; what comes sooner waits for a later call.
    std::optional<std::string> logLine(Clock::time_point now);

private:
    struct Client {
        std::array<std::uint8_t, 5> last{};
        Clock::time_point heard;
    };
    static std::uint64_t key(const sockaddr_in &client);
    void note(bool connected, const sockaddr_in &client);

    std::string m_name;
    std::unordered_map<std::uint64_t, Client> m_clients;
    // Connects and disconnects not yet logged.
    std::size_t m_connects = 0;
    std::size_t m_disconnects = 0;
    std::string m_lastEvent; // "127.0.0.1:40000 connected"
    std::optional<Clock::time_point> m_loggedAt;
};

// The served kits' sockets, one per kit with `serve`, bound before anything
// else starts so that a taken address is a start-up fault.
struct ServedSockets {
    std::vector<std::optional<UdpSocket>> sockets; // by kit index; empty: not served
    std::string error; // why a bind failed: "LINE: kit ...: cannot serve on ...: REASON"
};
ServedSockets OpenServedSockets(const std::vector<KitConfig> &kits);
