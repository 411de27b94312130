#include "bridge/mqttside.h"

#include "bridge/commands.h"
#include "bridge/log.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr int Qos = 1;               // retained states and discovery: at least once
constexpr int KeepAliveSeconds = 30; // the broker notices a dead bridge within 45 s
constexpr int QosRead = 0; // retained lists and states read at a connection: at most once,
                           // so none waits behind the broker's in-flight window and all come
                           // before the last subscription's acknowledgement

// How often each kit's retained state and availability are published again
// even when unchanged, so that nothing another program published stays. The
// environment's MARLO_BRIDGE_REFRESH (seconds, below 60) shortens it for tests.
std::chrono::steady_clock::duration stateRefresh()
{
    static const std::chrono::steady_clock::duration refresh = [] {
        const char *text = std::getenv("MARLO_BRIDGE_REFRESH");
        const int seconds = text ? std::atoi(text) : 0;
        return std::chrono::seconds(seconds > 0 && seconds < 60 ? seconds : 60);
    }();
    return refresh;
}
// Changed states go out in one batch this often (see publishDueStates).
constexpr std::chrono::milliseconds BatchInterval{20};

// Home Assistant's restart brings each kit's device message again within this
// time, at a random moment per kit, as its documentation asks.
constexpr int DiscoverySpreadMs = 5000;

// A command's payload in a log line: printable ASCII only, and not too long.
std::string shown(const std::string &payload)
{
    std::string text;
    for (const char c : payload.substr(0, 60))
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    return payload.size() > 60 ? text + "..." : text;
}

// Why the connection try on `client` is dead before the broker answered, or
// "" while it may still get through. libmosquitto starts TLS on a socket
// whose connect is still under way; when that connect fails, its TLS step
// takes the socket's error for "try again" and its loop reports success
// forever, so a refused TLS connection would look like a broker that never
// answers. The socket tells: it hung up. `lastErrno` is errno right after the
// library call that last ran on the socket, which met the error.
std::string deadBeforeAnswer(mosquitto *client, int lastErrno)
{
    const int socket = mosquitto_socket(client);
    if (socket < 0)
        return {};
    pollfd state{socket, POLLOUT, 0};
    if (poll(&state, 1, 0) != 1 || !(state.revents & (POLLHUP | POLLERR)))
        return {};
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0)
        return std::strerror(error);
    if (lastErrno != 0 && lastErrno != EAGAIN && lastErrno != EINPROGRESS)
        return std::strerror(lastErrno);
    return "the connection closed before the broker answered";
}

} // namespace

MqttSide::MqttSide(const BridgeConfig &config, KitEvents &connections, KitCommands &commands)
    : m_config(config), m_topics(config), m_connections(connections), m_commands(commands),
      m_kits(config.kits.size())
{
    for (std::size_t i = 0; i < config.kits.size(); ++i) {
        m_kitByName.emplace(config.kits[i].name, i);
        m_kits[i].display = config.kits[i].display;
        m_kits[i].level = config.kits[i].level;
        if (config.kits[i].served())
            m_kits[i].clients = 0;
    }
}

MqttSide::~MqttSide()
{
    if (m_client)
        mosquitto_destroy(m_client);
}

bool MqttSide::setUp(bool probe)
{
    const MqttConfig &m = m_config.mqtt;
    const std::string clientId = "marlo-bridge-" + m_config.bridgeId + (probe ? "-check" : "");
    m_probe = probe;
    m_client = mosquitto_new(clientId.c_str(), true, this);
    if (!m_client) {
        LogLine("MQTT: no client (%s)", std::strerror(errno));
        return false;
    }
    mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!probe)
        mosquitto_will_set(m_client, m_topics.bridgeState.c_str(), 7, "offline", Qos, true);
    if (!m.username.empty() || !m.passwordFile.empty())
        mosquitto_username_pw_set(m_client, m.username.empty() ? nullptr : m.username.c_str(),
                                  m.passwordFile.empty() ? nullptr : m.password.c_str());
    if (!m.tlsCa.empty()) {
        const int rc =
            mosquitto_tls_set(m_client, m.tlsCa.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            LogLine("MQTT: cannot use the certificate authority %s: %s", m.tlsCa.c_str(),
                    mosquitto_strerror(rc));
            return false;
        }
    }
    mosquitto_reconnect_delay_set(m_client, 1, 30, true);
    mosquitto_connect_callback_set(m_client, onConnect);
    mosquitto_disconnect_callback_set(m_client, onDisconnect);
    mosquitto_message_callback_set(m_client, onMessage);
    mosquitto_subscribe_callback_set(m_client, onSubscribe);
    mosquitto_publish_callback_set(m_client, onPublish);
    mosquitto_log_callback_set(m_client, onLog);
    return true;
}

bool MqttSide::start()
{
    if (!setUp(false))
        return false;
    // Availability and displays are published from the poll thread.
    mosquitto_threaded_set(m_client, true);
    m_network = std::thread([this] { networkLoop(); });
    return true;
}

std::string MqttSide::connectError(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    const std::lock_guard lock(m_mutex);
    // A TLS failure: what the library logged (onLog) holds the TLS reason.
    if (rc == MOSQ_ERR_TLS && !m_lastError.empty())
        return m_lastError;
    return mosquitto_strerror(rc);
}

void MqttSide::networkLoop()
{
    const MqttConfig &m = m_config.mqtt;
    // The library's own loop thread gives up for good on a TLS failure; a
    // service must not, so this loop retries every failure: 1 s after it,
    // doubling up to 30 s, and from 1 s again after a connection was made.
    int delay = 1;
    bool first = true;
    auto nextBatch = std::chrono::steady_clock::now();
    for (;;) {
        {
            const std::lock_guard lock(m_mutex);
            m_lastError.clear();
            m_connectedThisTry = false;
            m_refusedThisTry = false;
        }
        errno = 0;
        int rc = first ? mosquitto_connect_async(m_client, m.host.c_str(), m.port, KeepAliveSeconds)
                       : mosquitto_reconnect_async(m_client);
        int lastErrno = errno;
        first = false;
        std::string dead;
        while (rc == MOSQ_ERR_SUCCESS && !stopping()) {
            if (!answered() && !(dead = deadBeforeAnswer(m_client, lastErrno)).empty())
                break;
            // The loop's wait ends at the next batch at the latest.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                nextBatch - std::chrono::steady_clock::now());
            errno = 0;
            rc = mosquitto_loop(m_client,
                                static_cast<int>(std::clamp<long long>(wait.count(), 0, 250)), 1);
            lastErrno = errno;
            publishDueDiscovery();
            if (const auto now = std::chrono::steady_clock::now(); now >= nextBatch) {
                publishDueStates();
                nextBatch = now + BatchInterval;
            }
        }
        if (stopping())
            break;
        bool wasConnected = false;
        bool refused = false;
        {
            const std::lock_guard lock(m_mutex);
            wasConnected = m_connectedThisTry;
            refused = m_refusedThisTry;
        }
        if (wasConnected)
            delay = 1;
        // A refusal or a lost connection has had its line (onConnect,
        // onDisconnect); a failure to connect at all gets it here.
        else if (!refused)
            LogLine("MQTT: cannot connect to %s:%d: %s; next try in %d s", m.host.c_str(), m.port,
                    dead.empty() ? connectError(rc).c_str() : dead.c_str(), delay);
        std::unique_lock lock(m_mutex);
        if (m_changed.wait_for(lock, std::chrono::seconds(delay), [this] { return m_stopping; }))
            break;
        delay = std::min(delay * 2, 30);
    }
}

bool MqttSide::answered()
{
    const std::lock_guard lock(m_mutex);
    return m_connectedThisTry || m_refusedThisTry;
}

bool MqttSide::stopping()
{
    const std::lock_guard lock(m_mutex);
    return m_stopping;
}

void MqttSide::followReload(std::vector<bool> carried)
{
    m_carried = std::move(carried);
    m_quietConnect = true;
}

void MqttSide::stop(StopKind kind)
{
    {
        std::unique_lock lock(m_mutex);
        m_closing = true;
        // The last changes of state go out first: the next start takes a
        // kit's display and level back from it.
        if (kind == StopKind::Offline)
            m_changed.wait_for(lock, std::chrono::seconds(1),
                               [this] { return !m_connected || (m_due.empty() && !m_batchOut); });
        if (m_connected && kind == StopKind::Offline) {
            // Each kit offline, then the bridge; the broker acknowledges in
            // order, so the bridge's acknowledgement follows all the kits'.
            // A kit another bridge lists now (it was moved there) is that
            // bridge's to tell.
            for (std::size_t i = 0; i < m_kits.size(); ++i) {
                if (listedElsewhere(m_config.kits[i].name))
                    continue;
                m_kits[i].online = 0;
                publishAvailability(i);
            }
            publish(m_topics.bridgeState, "offline", true, &m_offlineMid);
            // A broker gone meanwhile (stopped with the bridge, say) will not
            // acknowledge: no use waiting for it.
            m_changed.wait_for(lock, std::chrono::seconds(5),
                               [this] { return m_offlineSent || !m_connected; });
        }
    }
    // The network loop sends the DISCONNECT; it ends once that is out.
    mosquitto_disconnect(m_client);
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(2), [this] { return !m_connected; });
        m_stopping = true;
        m_changed.notify_all();
    }
    if (m_network.joinable())
        m_network.join();
}

std::string MqttSide::connectOnce(std::chrono::milliseconds timeout,
                                  const std::function<bool()> &done)
{
    const MqttConfig &m = m_config.mqtt;
    errno = 0;
    int rc = mosquitto_connect_async(m_client, m.host.c_str(), m.port, KeepAliveSeconds);
    int lastErrno = errno;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (rc == MOSQ_ERR_SUCCESS && std::chrono::steady_clock::now() < end) {
        if (done())
            break;
        if (std::string dead = deadBeforeAnswer(m_client, lastErrno); !dead.empty())
            return dead;
        errno = 0;
        rc = mosquitto_loop(m_client, 100, 1);
        lastErrno = errno;
    }
    {
        const std::lock_guard lock(m_mutex);
        if (m_answers > 0)
            return {};
    }
    // Unlocked: connectError takes the lock itself.
    return rc != MOSQ_ERR_SUCCESS ? connectError(rc)
                                  : "no answer within " + std::to_string(timeout.count()) + " ms";
}

std::string MqttSide::tryOnce(std::chrono::milliseconds timeout)
{
    if (!setUp(true))
        return "no MQTT client";
    if (std::string why = connectOnce(timeout, [this] { return answered(); }); !why.empty())
        return why;
    std::unique_lock lock(m_mutex);
    if (!m_connected)
        return m_lastError;
    lock.unlock(); // the disconnect calls onDisconnect, which takes the lock
    mosquitto_disconnect(m_client);
    return {};
}

std::string MqttSide::forget(std::chrono::milliseconds timeout,
                             const std::function<void(const std::string &)> &report)
{
    m_forgetting = true;
    m_report = report;
    if (!setUp(true))
        return "no MQTT client";
    const auto done = [this] {
        const std::lock_guard lock(m_mutex);
        return m_offlineSent || (m_answers > 0 && !m_connected);
    };
    if (std::string why = connectOnce(timeout, done); !why.empty())
        return why;
    std::unique_lock lock(m_mutex);
    if (!m_offlineSent)
        return m_connected ? "the broker did not take everything within " +
                                 std::to_string(timeout.count()) + " ms"
                           : m_lastError;
    lock.unlock(); // the disconnect calls onDisconnect, which takes the lock
    mosquitto_disconnect(m_client);
    mosquitto_loop(m_client, 100, 1);
    return {};
}

void MqttSide::onConnect(mosquitto *, void *self, int rc)
{
    auto *side = static_cast<MqttSide *>(self);
    const MqttConfig &m = side->m_config.mqtt;
    if (rc == 0) {
        side->connected();
        return;
    }
    const std::lock_guard lock(side->m_mutex);
    ++side->m_answers;
    side->m_refusedThisTry = true;
    side->m_lastError =
        "the broker refused the connection: " + std::string(mosquitto_connack_string(rc));
    if (!side->m_probe)
        LogLine("MQTT: %s:%d refused the connection: %s", m.host.c_str(), m.port,
                mosquitto_connack_string(rc));
}

void MqttSide::connected()
{
    const MqttConfig &m = m_config.mqtt;
    {
        const std::lock_guard lock(m_mutex);
        ++m_answers;
        m_connected = true;
        m_connectedThisTry = true;
        m_changed.notify_all();
        if (m_probe && !m_forgetting)
            return;
        const std::string base = m_config.mqtt.baseTopic;
        m_previous.reset();
        m_otherLists.clear();
        m_migrate.clear();
        m_dueDiscovery.clear();
        // The broker answers one connection's subscriptions in order, each
        // acknowledgement followed by its retained messages: once the last
        // one (m_barrier) is acknowledged, every bridge's kit list, and at
        // the first connection every kit's state, has been read, and
        // listsRead() clears, migrates and announces.
        mosquitto_subscribe(m_client, nullptr, (base + "/bridge/+/kits").c_str(), QosRead);
        if (m_forgetting) {
            mosquitto_subscribe(m_client, &m_barrier, m_topics.bridgeState.c_str(), QosRead);
            return;
        }
        if (!m_quietConnect)
            LogLine("MQTT: connected to %s:%d", m.host.c_str(), m.port);
        m_quietConnect = false;
        publish(m_topics.bridgeState, "online", true);
        if (!m_restored)
            mosquitto_subscribe(m_client, nullptr, (base + "/+/state").c_str(), QosRead);
        mosquitto_subscribe(m_client, nullptr, (base + "/+/set").c_str(), Qos);
        const std::string last =
            m.discoveryPrefix.empty() ? base + "/+/set/+" : m.discoveryPrefix + "/status";
        if (!m.discoveryPrefix.empty())
            mosquitto_subscribe(m_client, nullptr, (base + "/+/set/+").c_str(), Qos);
        mosquitto_subscribe(m_client, &m_barrier, last.c_str(), Qos);
        // Availability as far as it is known: a kit not yet polled keeps what
        // the broker holds (the previous run's, or another bridge's) until
        // its first reply or third miss tells.
        for (std::size_t i = 0; i < m_kits.size(); ++i) {
            publishState(i);
            publishDisplay(i, true);
            if (m_kits[i].online != -1)
                publishAvailability(i);
        }
    }
    if (!m_probe)
        m_connections.mqttConnection(true);
}

void MqttSide::onDisconnect(mosquitto *, void *self, int rc)
{
    auto *side = static_cast<MqttSide *>(self);
    bool lost = false;
    {
        const std::lock_guard lock(side->m_mutex);
        lost = side->m_connected;
        side->m_connected = false;
        side->m_dueDiscovery.clear(); // the next connection sends all of it
        side->m_changed.notify_all();
        if (lost && !side->m_closing && !side->m_probe) {
            const MqttConfig &m = side->m_config.mqtt;
            LogLine("MQTT: connection to %s:%d lost (%s); reconnecting", m.host.c_str(), m.port,
                    mosquitto_strerror(rc));
        }
    }
    if (lost && !side->m_probe)
        side->m_connections.mqttConnection(false);
}

void MqttSide::onSubscribe(mosquitto *, void *self, int mid, int, const int *)
{
    auto *side = static_cast<MqttSide *>(self);
    const std::lock_guard lock(side->m_mutex);
    if (mid == side->m_barrier)
        side->listsRead();
}

void MqttSide::onPublish(mosquitto *, void *self, int mid)
{
    auto *side = static_cast<MqttSide *>(self);
    const std::lock_guard lock(side->m_mutex);
    if (mid == side->m_offlineMid) {
        side->m_offlineSent = true;
        side->m_changed.notify_all();
    }
}

void MqttSide::onLog(mosquitto *, void *self, int level, const char *text)
{
    if (level != MOSQ_LOG_ERR)
        return;
    auto *side = static_cast<MqttSide *>(self);
    const std::lock_guard lock(side->m_mutex);
    side->m_lastError = text;
}

void MqttSide::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *side = static_cast<MqttSide *>(self);
    const std::string payload(static_cast<const char *>(message->payload),
                              static_cast<std::size_t>(message->payloadlen));
    side->message(message->topic, payload, message->retain);
}

void MqttSide::message(const std::string &topic, const std::string &payload, bool retained)
{
    const MqttConfig &m = m_config.mqtt;
    const std::string owner = KitListOwner(m.baseTopic, topic);
    if (!owner.empty()) {
        kitList(owner, payload, retained);
        return;
    }
    if (!m.discoveryPrefix.empty() && topic == m.discoveryPrefix + "/status") {
        // Home Assistant (re)started. A retained "online" is not news: it
        // comes at every subscription, and the discovery is retained anyway.
        if (payload == "online" && !retained)
            homeAssistantOnline();
        return;
    }
    // B/K/set, B/K/set/display, B/K/set/level
    const std::string prefix = m.baseTopic + "/";
    if (topic.compare(0, prefix.size(), prefix) != 0)
        return;
    const std::string rest = topic.substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos)
        return;
    const auto kit = m_kitByName.find(rest.substr(0, slash));
    if (kit == m_kitByName.end())
        return; // another bridge's kit
    if (rest.substr(slash + 1) == "state") {
        // Retained, read at the first connection: the outputs the kit was
        // driven with before this run.
        const std::lock_guard lock(m_mutex);
        if (retained && !m_restored)
            m_kits[kit->second].lastOutputs = OutputsFromState(payload);
        return;
    }
    command(kit->second, rest.substr(slash + 1), payload);
}

void MqttSide::command(std::size_t kit, const std::string &leaf, const std::string &payload)
{
    const std::optional<ParsedCommand> parsed = ParseCommand(leaf, payload);
    if (!parsed)
        return; // not a command
    if (parsed->command) {
        {
            const std::lock_guard lock(m_mutex);
            m_kits[kit].commanded = true;
        }
        KitCommand change = *parsed->command;
        change.source = "MQTT";
        m_commands.command(kit, change);
        return;
    }
    const std::string &name = m_config.kits[kit].name;
    LogLine("kit %s: command on %s refused: %s: %s", name.c_str(), leaf.c_str(),
            parsed->error.c_str(), shown(payload).c_str());
    const nlohmann::json error = {{"command", payload}, {"error", parsed->error}};
    const std::lock_guard lock(m_mutex);
    // Not retained, at most once: an answer for whoever sent the command now.
    if (m_connected)
        mosquitto_publish(m_client, nullptr, m_topics.kit(name, "error").c_str(),
                          static_cast<int>(error.dump().size()), error.dump().c_str(), 0, false);
}

void MqttSide::clearStale(const std::string &payload)
{
    const nlohmann::json old = nlohmann::json::parse(payload, nullptr, false);
    if (!old.is_object() || !old.contains("kits") || !old["kits"].is_array())
        return;
    const std::string &current = m_config.mqtt.discoveryPrefix;
    const std::string prefix = old.value("discovery_prefix", current);
    const bool devices = KitListHasDeviceDiscovery(payload);
    if (devices && !prefix.empty() && prefix != current)
        publish(BridgeDeviceTopic(prefix, m_config.bridgeId), "", true);
    for (const auto &entry : old["kits"]) {
        if (!entry.is_string())
            continue;
        const std::string name = entry.get<std::string>();
        const bool kept = m_kitByName.count(name) != 0;
        // A kit moved to another bridge: that bridge publishes it now.
        if (!kept && listedElsewhere(name))
            continue;
        // Kept kits keep their topics; entries of a bridge before device
        // discovery are migrated (announceLocked). A changed discovery prefix
        // still leaves their old entries behind, so those go.
        if (kept && prefix == current) {
            if (!devices && !prefix.empty())
                m_migrate.push_back(name);
            continue;
        }
        if (!kept) {
            LogLine("kit %s is no longer configured and no other bridge lists it: its retained "
                    "topics are cleared",
                    name.c_str());
            publish(m_topics.kit(name, "state"), "", true);
            publish(m_topics.kit(name, "availability"), "", true);
            publish(m_topics.kit(name, "display"), "", true);
        }
        if (prefix.empty())
            continue;
        const std::vector<std::string> topics = devices ? std::vector{KitDeviceTopic(prefix, name)}
                                                        : LegacyDiscoveryTopics(prefix, name);
        for (const std::string &topic : topics) {
            publish(topic, "", true);
            if (!kept && prefix == current)
                m_clearedDiscovery.push_back(topic);
        }
    }
}

void MqttSide::kitList(const std::string &owner, const std::string &payload, bool retained)
{
    const std::lock_guard lock(m_mutex);
    if (owner == m_config.bridgeId) {
        if (retained) // the previous run's list; our own comes back live
            m_previous = payload;
        return;
    }
    const std::optional<KitList> list = ParseKitList(payload, m_config.mqtt.discoveryPrefix);
    if (!list) { // cleared: that bridge was forgotten
        m_otherLists.erase(owner);
        return;
    }
    m_otherLists[owner] = std::set<std::string>(list->kits.begin(), list->kits.end());
}

bool MqttSide::listedElsewhere(const std::string &kit) const
{
    return std::any_of(m_otherLists.begin(), m_otherLists.end(),
                       [&](const auto &other) { return other.second.count(kit) != 0; });
}

void MqttSide::listsRead()
{
    if (m_forgetting) {
        forgetLocked();
        return;
    }
    if (m_previous)
        clearStale(*m_previous);
    m_previous.reset();
    publish(m_topics.bridgeKits, KitListPayload(m_config), true);
    announceLocked();

    if (m_restored)
        return;
    m_restored = true;
    mosquitto_unsubscribe(m_client, nullptr, (m_config.mqtt.baseTopic + "/+/state").c_str());
    std::size_t taken = 0;
    for (std::size_t i = 0; i < m_kits.size(); ++i) {
        KitState &kit = m_kits[i];
        const KitConfig &configured = m_config.kits[i];
        const bool carried = i < m_carried.size() && m_carried[i];
        if (kit.lastOutputs && !kit.commanded && !carried &&
            (kit.lastOutputs->display != configured.display ||
             kit.lastOutputs->level != configured.level)) {
            KitCommand restored = *kit.lastOutputs;
            restored.source = "the broker's retained state";
            m_commands.command(i, restored);
            ++taken;
        }
        kit.lastOutputs.reset();
        publishState(i);
    }
    if (taken > 0)
        LogLine("the display and level of %zu %s taken back from the broker's retained state",
                taken, taken == 1 ? "kit" : "kits");
    // After the commands: the poller polls the kits it held back with them.
    m_commands.restoredRead();
}

void MqttSide::forgetLocked()
{
    // All this bridge id listed and all it has now; what another bridge
    // lists stays, as that bridge publishes it.
    const std::string &prefix = m_config.mqtt.discoveryPrefix;
    std::vector<std::string> listed;
    std::vector<std::string> prefixes = {prefix};
    if (m_previous)
        if (const std::optional<KitList> list = ParseKitList(*m_previous, prefix)) {
            listed = list->kits;
            if (list->discoveryPrefix != prefix)
                prefixes.push_back(list->discoveryPrefix);
        }
    for (const KitConfig &kit : m_config.kits)
        if (std::find(listed.begin(), listed.end(), kit.name) == listed.end())
            listed.push_back(kit.name);
    const std::vector<std::string> clear = KitsToClear(listed, {}, m_otherLists);
    for (const std::string &name : listed) {
        const bool gone = std::find(clear.begin(), clear.end(), name) != clear.end();
        if (gone)
            for (const std::string &p : prefixes)
                for (const std::string &topic : KitTopics(m_topics, p, name))
                    publish(topic, "", true);
        if (m_report)
            m_report("kit " + name + (gone ? ": cleared" : ": kept, another bridge lists it"));
    }
    for (const std::string &p : prefixes)
        if (!p.empty())
            publish(BridgeDeviceTopic(p, m_config.bridgeId), "", true);
    publish(m_topics.bridgeKits, "", true);
    publish(m_topics.bridgeState, "", true, &m_offlineMid);
}

void MqttSide::announceLocked()
{
    const std::string &prefix = m_config.mqtt.discoveryPrefix;
    if (prefix.empty())
        return;
    // Home Assistant's order for moving entities to a device message: each
    // old topic marked, then the device message, then the old topics emptied.
    for (const std::string &name : m_migrate)
        for (const std::string &topic : LegacyDiscoveryTopics(prefix, name))
            publish(topic, MigrateDiscoveryPayload, true);
    const Message bridge = BridgeDeviceDiscovery(m_config);
    publish(bridge.topic, bridge.payload, true);
    for (const KitConfig &kit : m_config.kits) {
        const Message device = KitDeviceDiscovery(m_config, kit);
        publish(device.topic, device.payload, true);
    }
    for (const std::string &name : m_migrate)
        for (const std::string &topic : LegacyDiscoveryTopics(prefix, name))
            publish(topic, "", true);
    if (!m_migrate.empty())
        LogLine("Home Assistant: %zu kit(s) moved from per-entity discovery topics to one device "
                "message each",
                m_migrate.size());
    m_migrate.clear();
}

void MqttSide::homeAssistantOnline()
{
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> spread(0, DiscoverySpreadMs);
    const std::lock_guard lock(m_mutex);
    if (m_config.mqtt.discoveryPrefix.empty() || !m_connected)
        return;
    const Message bridge = BridgeDeviceDiscovery(m_config);
    publish(bridge.topic, bridge.payload, true);
    for (const std::string &topic : m_clearedDiscovery)
        publish(topic, "", true);
    const auto now = std::chrono::steady_clock::now();
    m_dueDiscovery.clear();
    for (std::size_t i = 0; i < m_kits.size(); ++i)
        m_dueDiscovery.emplace_back(now + std::chrono::milliseconds(spread(random)), i);
}

void MqttSide::publishDueDiscovery()
{
    const std::lock_guard lock(m_mutex);
    if (m_dueDiscovery.empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(m_dueDiscovery, [&](const auto &due) {
        if (due.first > now)
            return false;
        const Message device = KitDeviceDiscovery(m_config, m_config.kits[due.second]);
        publish(device.topic, device.payload, true);
        return true;
    });
}

void MqttSide::publish(const std::string &topic, const std::string &payload, bool retain, int *mid)
{
    if (!m_connected)
        return;
    mosquitto_publish(m_client, mid, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), Qos, retain);
}

std::optional<Message> MqttSide::takeState(std::size_t kit, bool force)
{
    KitState &state = m_kits[kit];
    // Until the first connection's retained states are read, the state a
    // restart found stays as it is.
    if (!state.readings || !m_connected || !m_restored)
        return {};
    const auto now = std::chrono::steady_clock::now();
    std::string payload =
        StatePayload(*state.readings, state.display, state.level, state.clients, state.changedBy);
    if (!force && payload == state.published && now - state.publishedAt < stateRefresh())
        return {};
    state.published = payload;
    state.publishedAt = now;
    return Message{m_topics.kit(m_config.kits[kit].name, "state"), std::move(payload)};
}

void MqttSide::publishState(std::size_t kit)
{
    if (const std::optional<Message> state = takeState(kit, true))
        publish(state->topic, state->payload, true);
}

void MqttSide::markDue(std::size_t kit)
{
    if (!m_kits[kit].due) {
        m_kits[kit].due = true;
        m_due.push_back(kit);
    }
}

void MqttSide::publishDueStates()
{
    std::vector<Message> batch;
    {
        const std::lock_guard lock(m_mutex);
        if (m_due.empty())
            return;
        const auto now = std::chrono::steady_clock::now();
        for (const std::size_t kit : m_due) {
            KitState &state = m_kits[kit];
            state.due = false;
            if (!m_connected)
                continue;
            if (std::optional<Message> message = takeState(kit, false))
                batch.push_back(std::move(*message));
            // Availability is also published from the poll thread, so its
            // refresh goes out here, under the lock.
            if (state.online != -1 && now - state.availabilityAt >= stateRefresh())
                publishAvailability(kit);
        }
        m_due.clear();
        m_batchOut = !batch.empty();
        // Nothing to send (no state changed, or no connection): a stop
        // waiting for the last batch goes on now.
        if (batch.empty())
            m_changed.notify_all();
    }
    // Only this thread publishes states, and the connection changes only on
    // it, so the batch may go out without holding up the poll thread.
    for (const Message &message : batch)
        mosquitto_publish(m_client, nullptr, message.topic.c_str(),
                          static_cast<int>(message.payload.size()), message.payload.data(), Qos,
                          true);
    if (!batch.empty()) {
        const std::lock_guard lock(m_mutex);
        m_batchOut = false;
        m_changed.notify_all();
    }
}

void MqttSide::publishAvailability(std::size_t kit)
{
    if (!m_connected)
        return;
    publish(m_topics.kit(m_config.kits[kit].name, "availability"),
            m_kits[kit].online == 1 ? "online" : "offline", true);
    m_kits[kit].availabilityAt = std::chrono::steady_clock::now();
}

void MqttSide::publishDisplay(std::size_t kit, bool force)
{
    KitState &state = m_kits[kit];
    if (!m_connected || (!force && state.publishedDisplay == state.display))
        return;
    publish(m_topics.kit(m_config.kits[kit].name, "display"), state.display, true);
    state.publishedDisplay = state.display;
}

void MqttSide::pollEnded(std::size_t kit, PollResult result, const PanelReadings *readings,
                         std::chrono::steady_clock::duration)
{
    const std::lock_guard lock(m_mutex);
    KitState &state = m_kits[kit];
    bool changed = false;
    if (result == PollResult::Reply && readings && state.readings != *readings) {
        state.readings = *readings;
        changed = true;
    }
    // Unchanged state and availability go out again once a refresh interval
    // has passed, whatever another program published meanwhile.
    const auto now = std::chrono::steady_clock::now();
    if (changed || now - state.publishedAt >= stateRefresh() ||
        (state.online != -1 && now - state.availabilityAt >= stateRefresh()))
        markDue(kit);
}

void MqttSide::availabilityChanged(std::size_t kit, bool online)
{
    const std::lock_guard lock(m_mutex);
    m_kits[kit].online = online ? 1 : 0;
    publishAvailability(kit);
}

void MqttSide::changedBy(std::size_t kit, const std::string &source)
{
    const std::lock_guard lock(m_mutex);
    m_kits[kit].changedBy = source;
}

void MqttSide::outputsChanged(std::size_t kit, const std::string &display, int level)
{
    const std::lock_guard lock(m_mutex);
    m_kits[kit].display = display;
    m_kits[kit].level = level;
    markDue(kit);
    publishDisplay(kit, false);
}

void MqttSide::servedClients(std::size_t kit, std::size_t clients)
{
    const std::lock_guard lock(m_mutex);
    m_kits[kit].clients = static_cast<int>(clients);
    markDue(kit);
}
