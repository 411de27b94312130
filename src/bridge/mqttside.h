#pragma once

// The bridge's MQTT side: one libmosquitto client with its own network
// thread. It listens to the poller (KitEvents) and publishes each kit's state
// and availability while connected, takes the set commands and hands the
// good ones to the poller, and answers the bad ones on B/K/error. States go
// out from the network thread, every change since the last in one batch each
// 20 ms, so that a lab whose inputs all move wakes that thread 50 times a
// second rather than at every poll. At every
// connection it publishes the bridge's state, every kit's state, display and
// availability, and once the previous run's kit list has been read, the
// Home Assistant discovery messages (one per device); nothing is queued
// while disconnected.
//
// At each connection it first reads every bridge's retained kit list
// (B/bridge/+/kits) and, at the first, each of its kits' retained state: a
// kit it listed before and has no more is cleared only when no other bridge
// lists it, and a kit's outputs from before a restart are given back to the
// poller. Its own list and discovery follow once that is read.

#include "bridge/config.h"
#include "bridge/kitevents.h"
#include "bridge/lifecycle.h"
#include "bridge/outputs.h"
#include "bridge/payloads.h"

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

class MqttSide : public KitEvents {
public:
    // `connections` hears of every connection change (and may be this side's
    // own fan); `commands` (the poller) takes every command that passed its
    // checks.
    MqttSide(const BridgeConfig &config, KitEvents &connections, KitCommands &commands);
    ~MqttSide() override;
    MqttSide(const MqttSide &) = delete;
    MqttSide &operator=(const MqttSide &) = delete;

    // Starts the network thread, which connects and reconnects by itself
    // (1 s, growing to 30 s between tries), one log line a failed try.
    bool start();
    // Before start(), when this side follows another in the same process (a
    // reload): the kits marked in `carried` keep the outputs the poller was
    // given, not the broker's retained ones, and connecting is not logged
    // (the reload's own line tells).
    void followReload(std::vector<bool> carried);

    enum class StopKind {
        Offline, // every kit no other bridge lists offline, then the bridge
        Reload,  // nothing published: the next side takes over at once
    };
    // Publishes as `kind` says when connected; disconnects and ends the
    // thread.
    void stop(StopKind kind = StopKind::Offline);

    // --forget: connects once, reads every bridge's kit list and clears all
    // that this bridge id published (its state, kit list and bridge device,
    // and the state, availability, display and discovery of its kits that no
    // other bridge lists), waits until the broker has taken it and
    // disconnects. "" when done, else why not. `report` gets a line a kit.
    std::string forget(std::chrono::milliseconds timeout,
                       const std::function<void(const std::string &)> &report);

    // Connects once and waits at most `timeout` for the broker's answer;
    // "" when it took the connection, else why not (for --check-config).
    std::string tryOnce(std::chrono::milliseconds timeout);

    // KitEvents, from the poll thread.
    void pollEnded(std::size_t kit, PollResult result, const PanelReadings *readings,
                   std::chrono::steady_clock::duration roundTrip) override;
    void availabilityChanged(std::size_t kit, bool online) override;
    // The kit's state names who made the last change (changed_by).
    void changedBy(std::size_t kit, const std::string &source) override;
    void outputsChanged(std::size_t kit, const std::string &display, int level) override;
    // A served kit's state carries its number of clients.
    void servedClients(std::size_t kit, std::size_t clients) override;

private:
    struct KitState {
        std::optional<PanelReadings> readings;
        std::string display;
        int level = 0;
        int online = -1;
        int clients = -1;                            // a served kit's clients; -1: not served
        std::string changedBy;                       // the last change's source, this run
        std::string published;                       // the last state payload sent
        std::optional<std::string> publishedDisplay; // on B/K/display, this connection
        std::chrono::steady_clock::time_point publishedAt;
        std::chrono::steady_clock::time_point availabilityAt; // its last publish
        bool commanded = false;                               // a command came in this run
        bool due = false;                      // in m_due: its state is looked at in the next batch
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
    bool answered(); // the broker answered the current connection try, either way
    // tryOnce and forget: connects once and runs the network loop on this
    // thread until `done` holds or `timeout` has passed. "" once the broker
    // answered, either way; else why it did not.
    std::string connectOnce(std::chrono::milliseconds timeout, const std::function<bool()> &done);
    std::string connectError(int rc);
    void connected();
    void message(const std::string &topic, const std::string &payload, bool retained);
    void command(std::size_t kit, const std::string &leaf, const std::string &payload);
    void kitList(const std::string &owner, const std::string &payload, bool retained);
    void listsRead(); // every retained list (and state) is in; the caller holds m_mutex
    void forgetLocked();
    void clearStale(const std::string &payload); // the caller holds m_mutex
    bool listedElsewhere(const std::string &kit) const;
    // Discovery; the caller holds m_mutex. announceLocked: the migration of
    // legacy entries found in the kit list, then every device message.
    void announceLocked();
    void homeAssistantOnline();
    void publishDueDiscovery(); // from the network loop
    // The states of the kits in m_due, from the network loop. Only that
    // thread publishes states, so that a batch's payloads, sent outside the
    // lock, can never overtake a newer one.
    void publishDueStates();
    void markDue(std::size_t kit); // the caller holds m_mutex
    // Only while connected; the caller holds m_mutex.
    void publish(const std::string &topic, const std::string &payload, bool retain,
                 int *mid = nullptr);
    // The kit's state, when it has changed since it was last published (or
    // `force`), taken as published; the caller holds m_mutex.
    std::optional<Message> takeState(std::size_t kit, bool force);
    void publishState(std::size_t kit); // now, whatever was published before
    void publishAvailability(std::size_t kit);
    void publishDisplay(std::size_t kit, bool force);

    const BridgeConfig &m_config;
    const Topics m_topics;
    KitEvents &m_connections;
    KitCommands &m_commands;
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
    // The last subscription of a connection: once acknowledged, the retained
    // kit lists (and states) have been read.
    int m_barrier = -1;
    // Subscribed after the kit list: its acknowledgement comes after the
    // list's retained message, so discovery waits for it.
    int m_discoverySubscription = -1;
    std::vector<std::string> m_migrate; // kits with legacy discovery entries
    // Discovery topics of kits no longer configured, emptied again whenever
    // Home Assistant comes online, so one that was down forgets them too.
    std::vector<std::string> m_clearedDiscovery;
    // Kit device messages sent again after Home Assistant came online, each
    // at its own random moment.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> m_dueDiscovery;
    int m_offlineMid = -1;
    bool m_offlineSent = false;
    bool m_restored = false;               // the kits' last outputs were read (first connection)
    std::vector<bool> m_carried;           // followReload: kits whose outputs are not taken back
    bool m_quietConnect = false;           // followReload: the first connection not logged
    bool m_forgetting = false;             // forget(): clear, publish nothing else
    std::optional<std::string> m_previous; // this bridge's retained list, this connection
    std::map<std::string, std::set<std::string>> m_otherLists; // other bridges' kits by id
    std::function<void(const std::string &)> m_report;
    std::vector<KitState> m_kits;
    std::vector<std::size_t> m_due; // kits whose state may have changed since the last batch
    bool m_batchOut = false;        // a batch is being sent (stop() waits for it)
};
