#pragma once

// What the bridge's poller tells the outside world: a listener interface that
// the MQTT side implements, and that any other consumer (metrics, say) can
// implement too. Kits are named by their index in the configuration's kit
// list (BridgeConfig::kits), which never changes while the bridge runs.
//
// Threads: every kit event is called on the poll thread, one at a time, and
// must return quickly (no blocking I/O): the poll thread keeps every kit's
// rhythm. mqttConnection comes from the MQTT client's own network thread.

#include "protocol/datagrams.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// How one poll of a kit ended.
enum class PollResult {
    Reply,   // a 9- or 10-byte reply from the kit's address within the wait
    NoReply, // nothing came within 200 ms (or the request could not be sent)
    Refused, // a datagram came within the wait but was not a reply: shorter
             // than 9 bytes, longer than 10, or from another address
    Late,    // a reply to a poll that had already ended as NoReply: dropped.
             // Comes on its own, after that poll's NoReply, never instead of it.
};

// How a datagram on a served kit's port ended (see bridge/servedkit.h).
enum class ServedResult {
    Answered, // a request, answered with the kit's latest readings
    Silent,   // a request while the kit is offline or has never answered
    Refused,  // not a 5-byte request, or one no panel sends: ignored
};

class KitEvents {
public:
    virtual ~KitEvents() = default;

    // A poll ended. With Reply, `readings` are the decoded reply and
    // `roundTrip` the time from the send to the receive; otherwise `readings`
    // is null and `roundTrip` zero.
    virtual void pollEnded(std::size_t kit, PollResult result, const PanelReadings *readings,
                           std::chrono::steady_clock::duration roundTrip)
    {
        (void)kit, (void)result, (void)readings, (void)roundTrip;
    }

    // A kit came online (a good reply) or went offline (three polls in a row
    // without one). The first call for a kit is either; later calls alternate.
    virtual void availabilityChanged(std::size_t kit, bool online) { (void)kit, (void)online; }

    // The display text (always four characters) and bargraph level the bridge
    // sends to a kit changed (a command was applied). Not called for the
    // configured start values.
    virtual void outputsChanged(std::size_t kit, const std::string &display, int level)
    {
        (void)kit, (void)display, (void)level;
    }

    // Who asked for the change whose outputsChanged follows at once: the
    // command's source (KitCommand::source), "" when not told.
    virtual void changedBy(std::size_t kit, const std::string &source) { (void)kit, (void)source; }

    // A served kit: a datagram on its port ended as `result`.
    virtual void servedRequest(std::size_t kit, ServedResult result) { (void)kit, (void)result; }
    // A served kit: the number of its clients (heard in the last 5 s) changed.
    virtual void servedClients(std::size_t kit, std::size_t clients) { (void)kit, (void)clients; }

    // The connection to the MQTT broker was made (true) or lost (false).
    virtual void mqttConnection(bool connected) { (void)connected; }
};

// Every listener of the poller in one, called in the order they were added.
class KitEventsFan : public KitEvents {
public:
    void add(KitEvents &listener) { m_listeners.push_back(&listener); }
    void pollEnded(std::size_t kit, PollResult result, const PanelReadings *readings,
                   std::chrono::steady_clock::duration roundTrip) override
    {
        for (KitEvents *l : m_listeners)
            l->pollEnded(kit, result, readings, roundTrip);
    }
    void availabilityChanged(std::size_t kit, bool online) override
    {
        for (KitEvents *l : m_listeners)
            l->availabilityChanged(kit, online);
    }
    void outputsChanged(std::size_t kit, const std::string &display, int level) override
    {
        for (KitEvents *l : m_listeners)
            l->outputsChanged(kit, display, level);
    }
    void changedBy(std::size_t kit, const std::string &source) override
    {
        for (KitEvents *l : m_listeners)
            l->changedBy(kit, source);
    }
    void servedRequest(std::size_t kit, ServedResult result) override
    {
        for (KitEvents *l : m_listeners)
            l->servedRequest(kit, result);
    }
    void servedClients(std::size_t kit, std::size_t clients) override
    {
        for (KitEvents *l : m_listeners)
            l->servedClients(kit, clients);
    }
    void mqttConnection(bool connected) override
    {
        for (KitEvents *l : m_listeners)
            l->mqttConnection(connected);
    }

private:
    std::vector<KitEvents *> m_listeners;
};
