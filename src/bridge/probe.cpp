/*
 * Tries a configuration out on the network and returns the faults found as text, an empty list
 * meaning none. ProbeKits() sends one request to each resolved kit through a shared socket, then
 * strikes kits off a map as they answer; those left at the deadline are reported as silent.
 * ProbePorts() tests the served UDP ports and the TCP listen address by opening them for a moment.
 */
#include "bridge/probe.h"

#include "base/texts.h"
#include "link/link.h"
#include "link/udpsocket.h"
#include "protocol/datagrams.h"
#include "protocol/segments.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string at(const BridgeConfig &config, int line)
{
    return config.file + ":" + std::to_string(line) + ": ";
}

// Why a TCP server cannot listen on "ADDRESS:PORT" or "[ADDRESS]:PORT"; ""
// when it can.
std::string listenFault(const std::string &address)
{
    // The last colon is the one before the port, as an IPv6 host has colons of its own. The
    // brackets around such a host are taken off below, because getaddrinfo() does not accept them.
    const std::size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    // Numeric only: no name lookup takes place that could delay the probe, and a host name is
    // reported as a fault.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), address.c_str() + colon + 1, &hints, &found))
        return gai_strerror(rc);
    const int descriptor = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string fault;
    // With SO_REUSEADDR, connections of an earlier listener that linger in TIME_WAIT do not make
    // the bind fail.
    const int on = 1;
    if (descriptor < 0)
        fault = std::strerror(errno);
    else if (setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
             bind(descriptor, found->ai_addr, found->ai_addrlen) != 0 ||
             ::listen(descriptor, 1) != 0)
        fault = std::strerror(errno);
    // The error text is already in `fault`, so close() can no longer change the errno it came
    // from.
    if (descriptor >= 0)
        close(descriptor);
    freeaddrinfo(found);
    return fault;
}

} // namespace

std::vector<std::string> ProbeKits(const BridgeConfig &config, std::chrono::milliseconds wait)
{
    std::vector<std::string> faults;
    const UdpSocket socket(OpenDeviceSocket());
    if (!socket.isOpen()) {
        faults.push_back(config.file + ": no socket to ask the kits with: " +
                         UdpSocket::ErrorText(UdpSocket::LastError()));
        return faults;
    }
    // Kits not resolved are warned of already; every other one is asked once.
    std::map<std::pair<std::uint32_t, std::uint16_t>, std::size_t> waiting;
    for (std::size_t i = 0; i < config.kits.size(); ++i) {
        const KitConfig &kit = config.kits[i];
        if (!kit.resolved)
            continue;
        const auto bytes = BuildRequest(MaxLevel, MaxLevel - kit.level, kit.display).bytes();
        // A kit that cannot be sent to is reported here and not entered in `waiting`, so it is not
        // reported again as silent.
        if (!socket.sendTo(kit.address, bytes.data(), bytes.size())) {
            faults.push_back(at(config, kit.line) + "kit \"" + kit.name + "\": cannot send to " +
                             AddressText(kit.address) + ": " +
                             UdpSocket::ErrorText(UdpSocket::LastError()));
            continue;
        }
        // Address and port stay in network byte order, as the source of a received datagram has
        // them, so the lookup below needs no conversion.
        waiting[{kit.address.sin_addr.s_addr, kit.address.sin_port}] = i;
    }
    // One deadline for all kits together, counted from the last send: the probe's waiting does not
    // grow with their number.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!waiting.empty()) {
        // The cast rounds down, so with 0.4 ms left the count is 0 and the loop ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        ReplyBuffer reply{};
        const ReceivedDatagram got =
            socket.receive(reply.data(), int(reply.size()), static_cast<int>(left.count()));
        // A timeout or a receive error goes round again; the deadline above ends the loop.
        if (got.length < 0 && !got.truncated)
            continue;
        auto kit = waiting.find({got.source.sin_addr.s_addr, got.source.sin_port});
        if (kit == waiting.end()) {
            // The poller takes a reply from the kit's address whatever its
            // port: so does the probe, where one kit waiting has the address.
            std::size_t same = 0;
            // `kit` is set at the first match and used only if no second one follows. With two
            // kits waiting at one address and a reply from a third port, `same` is 2 and the reply
            // is ignored; once one of them has answered, such a reply goes to the other.
            for (auto it = waiting.begin(); it != waiting.end(); ++it)
                if (it->first.first == got.source.sin_addr.s_addr && ++same == 1)
                    kit = it;
            if (same != 1)
                continue; // not from a kit asked, a second answer, or whose is unclear
        }
        const KitConfig &asked = config.kits[kit->second];
        if (!DecodeReply(reply, got.truncated ? -1 : got.length))
            faults.push_back(at(config, asked.line) + "kit \"" + asked.name + "\" at " +
                             AddressText(asked.address) + " answered " +
                             (got.truncated ? "more than 10" : std::to_string(got.length)) +
                             " bytes, not a kit's 9 or 10");
        // Struck off after a wrong answer too, so a kit gets one fault and not a "no reply" as
        // well.
        waiting.erase(kit);
    }
    for (const auto &[address, index] : waiting) {
        const KitConfig &kit = config.kits[index];
        faults.push_back(at(config, kit.line) + "kit \"" + kit.name + "\": no reply from " +
                         AddressText(kit.address) + " within " + std::to_string(wait.count()) +
                         " ms");
    }
    return faults;
}

std::vector<std::string> ProbePorts(const BridgeConfig &config)
{
    std::vector<std::string> faults;
    for (const KitConfig &kit : config.kits) {
        if (!kit.served())
            continue;
        const UdpSocket socket = UdpSocket::Bound(kit.serve);
        if (!socket.isOpen())
            faults.push_back(at(config, kit.serveLine) + "kit \"" + kit.name +
                             "\": cannot serve on " + kit.serveText + ": " +
                             UdpSocket::ErrorText(UdpSocket::LastError()));
    }
    // The [web] address goes before the [metrics] one: when both are set, just the first is tried,
    // and the fault names the section and line it came from. With neither set there is no TCP
    // check.
    const bool page = !config.web.listen.empty();
    const std::string &listen = page ? config.web.listen : config.metricsListen;
    if (!listen.empty())
        if (const std::string fault = listenFault(listen); !fault.empty())
            faults.push_back(at(config, page ? config.web.listenLine : config.metricsLine) +
                             (page ? "[web]" : "[metrics]") + " listen \"" + listen +
                             "\": cannot listen: " + fault);
    return faults;
}
