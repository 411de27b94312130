#pragma once

// The bridge's MQTT side: one libmosquitto client with its own network
// thread. It listens to the poller (KitEvents) and publishes each kit's state
// and availability while connected, takes the set commands and hands the
// good ones to the poller, and answers the bad ones on B/K/error. At every
// connection it publishes the bridge's state, the discovery entries, every
// kit's state and availability; nothing is queued while disconnected.
//
// At each connection it first reads every bridge's retained kit list
// (B/bridge/+/kits) and, at the first, each of its kits' retained state: a
// kit it listed before and has no more is cleared only when no other bridge
// lists it, and a kit's outputs from before a restart are given back to the
// poller. Its own list and the kits' states follow once that is read.

#include "bridge/config.h"
#include "bridge/kitevents.h"
#include "bridge/lifecycle.h"
#include "bridge/payloads.h"
#include "bridge/poller.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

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
    void mqttConnection(bool connected) override
    {
        for (KitEvents *l : m_listeners)
            l->mqttConnection(connected);
    }

private:
    std::vector<KitEvents *> m_listeners;
};

class MqttSide : public KitEvents {
public:
    using CommandSink = std::function<void(std::size_t kit, const KitCommand &)>;

    // `connections` hears of every connection change (and may be this side's
    // own fan); `commands` takes every command that passed its checks.
    MqttSide(const BridgeConfig &config, KitEvents &connections, CommandSink commands);
    ~MqttSide() override;
    MqttSide(const MqttSide &) = delete;
    MqttSide &operator=(const MqttSide &) = delete;

    // Starts the network thread, which connects and reconnects by itself
    // (1 s, growing to 30 s between tries), one log line a failed try.
    bool start();
    // Publishes every kit and then the bridge offline when connected (unless
    // `quietly`: a reload, whose next MqttSide takes over at once),
    // disconnects and ends the thread.
    void stop(bool quietly = false);

    // --forget: connects once, reads every bridge's kit list and clears all
    // that this bridge id published (its state and kit list, and the state,
    // availability, display and discovery of its kits that no other bridge
    // lists), waits until the broker has taken it and disconnects. "" when
    // done, else why not. `report` gets a line for each kit and the totals.
    std::string forget(std::chrono::milliseconds timeout,
                       const std::function<void(const std::string &)> &report);

    // Connects once and waits at most `timeout` for the broker's answer;
    // "" when it took the connection, else why not (for --check-config).
    std::string tryOnce(std::chrono::milliseconds timeout);

    // KitEvents, from the poll thread.
    void pollEnded(std::size_t kit, PollResult result, const PanelReadings *readings,
                   std::chrono::steady_clock::duration roundTrip) override;
    void availabilityChanged(std::size_t kit, bool online) override;
    void outputsChanged(std::size_t kit, const std::string &display, int level) override;

private:
    struct KitState {
        std::optional<PanelReadings> readings;
        std::string display;
        int level = 0;
        int online = -1;
        std::string published; // the last state payload sent
        std::chrono::steady_clock::time_point publishedAt;
        std::chrono::steady_clock::time_point availabilityAt; // its last publish
        bool commanded = false;                               // a command came in this run
        std::optional<KitCommand> lastOutputs; // from its retained state, at the first connection
    };

    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);
    static void onSubscribe(mosquitto *, void *self, int mid, int count, const int *qos);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onLog(mosquitto *, void *self, int level, const char *text);

    bool setUp(bool probe);
    void networkLoop();
    bool stopping();
    std::string connectError(int rc);
    void connected();
    void message(const std::string &topic, const std::string &payload, bool retained);
    void command(std::size_t kit, const std::string &leaf, const std::string &payload);
    void kitList(const std::string &owner, const std::string &payload, bool retained);
    void listsRead(); // every retained list (and state) is in; the caller holds m_mutex
    void clearKit(const std::string &name, const std::string &discoveryPrefix);
    void publishDiscoveryLocked(); // the caller holds m_mutex
    // Only while connected; the caller holds m_mutex.
    void publish(const std::string &topic, const std::string &payload, bool retain,
                 int *mid = nullptr);
    void publishState(std::size_t kit, bool force);
    void publishAvailability(std::size_t kit);

    const BridgeConfig &m_config;
    const Topics m_topics;
    KitEvents &m_connections;
    CommandSink m_commands;
    std::map<std::string, std::size_t, std::less<>> m_kitByName;
    mosquitto *m_client = nullptr;
    std::thread m_network;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_connected = false;
    bool m_closing = false;          // stop() has begun: a disconnect now is ours
    bool m_stopping = false;         // the network loop ends
    bool m_connectedThisTry = false; // the current connection try got through
    bool m_refusedThisTry = false;   // ...or the broker refused it (and that was logged)
    bool m_probe = false;            // tryOnce: connect, publish nothing
    int m_answers = 0;               // CONNACKs, either way (for tryOnce)
    std::string m_lastError;         // the last connection error seen (for tryOnce)
    int m_barrier = -1;    // the last subscription of a connection: retained messages read
    int m_offlineMid = -1; // the last publish that stop() or forget() waits for
    bool m_offlineSent = false;
    bool m_restored = false;           // the kits' last outputs were read (first connection)
    bool m_forgetting = false;         // forget(): clear, publish nothing else
    bool m_forgotten = false;          // forget(): everything is cleared
    std::optional<KitList> m_previous; // this bridge's retained list, as this connection found it
    std::map<std::string, std::set<std::string>> m_otherLists; // other bridges' kits by id
    std::function<void(const std::string &)> m_report;
    std::vector<KitState> m_kits;
};
