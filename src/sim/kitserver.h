#pragma once

// The kit's sockets: one bound where the panel sends its requests and, with
// --from or --reply-port, a second one the replies leave from. Replies go out at once, or
// later when a delay is set; the owner calls sendDue() in time for them.
// Nothing here blocks: the headless loop and the window both wait on
// socket() themselves.

#include "link/udpsocket.h"
#include "sim/virtualkit.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <vector>

struct KitEvent {
    std::chrono::system_clock::time_point when;
    sockaddr_in sender{};
    KitAnswer answer;
    unsigned long long requests = 0; // counters after this datagram
    unsigned long long ignored = 0;
};

class KitServer {
public:
    explicit KitServer(VirtualKit &kit);
    ~KitServer();
    KitServer(const KitServer &) = delete;
    KitServer &operator=(const KitServer &) = delete;

    // Binds `address`:`port` (host order) and, when the faults name one, the
    // address replies leave from. False with a message when either fails.
    bool open(std::uint32_t address, std::uint16_t port, std::string &error);

    int socket() const { return m_socket.handle(); }
    // Where requests are received, the port the system chose included.
    sockaddr_in localAddress() const;

    // Takes every queued datagram (at most `limit`), answers each and says
    // what happened to it.
    std::vector<KitEvent> receiveAll(std::size_t limit = 256);

    // Sends the delayed replies whose time has come.
    void sendDue();
    // Milliseconds until the next delayed reply is due (0 if overdue);
    // nothing when none waits.
    std::optional<int> msUntilNextDue() const;

private:
    using SteadyClock = std::chrono::steady_clock;
    struct Pending {
        SteadyClock::time_point due;
        sockaddr_in to{};
        in_addr local{};
        std::vector<std::uint8_t> bytes;
    };

    void send(const Pending &reply);

    VirtualKit &m_kit;
    UdpSocket m_socket;
    UdpSocket m_fromSocket;
    std::deque<Pending> m_pending; // in due order
};
