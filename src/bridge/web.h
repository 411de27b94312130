#pragma once

// The bridge's HTTP side, one server (bridge/httpserver.h) for:
//   /             the lab page (or, with [metrics] alone, a short landing page)
//   /events       the page's live updates (Server-Sent Events)
//   /api/kits     every kit's state and availability, as the MQTT state has them;
//                 POST {"display": ..., "level": ...} changes every kit,
//                 POST {"reset": true} sets every kit back to the file's values
//   /api/kits/K   one kit; POST as above changes that kit alone
//   /api/access   whether this client may change kits, and why not
//   /api/login    200 with valid Basic credentials, else 401 with the challenge
//                 (the page logs in through it, so the browser keeps the login)
//   /api/logout   always 401 without a challenge: a browser drops the Basic
//                 credentials it sent
//   /metrics      the Prometheus text exposition (bridge/metrics.h)
//
// Threads: the kit events come on the poll thread and only update the state
// below and wake the streams; each request, streams included, is answered on
// one of the server's worker threads. A stream remembers only the last
// version it sent, so what it owes a slow client is bounded by the number of
// kits, never by time; a client that reads nothing for the write timeout is
// dropped.

#include "bridge/config.h"
#include "bridge/kitevents.h"
#include "bridge/outputs.h"
#include "bridge/poller.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class HttpServer;
class Metrics;
struct mg_connection;

class WebSide : public KitEvents {
public:
    static constexpr int MaxStreams = 64;
    static constexpr std::size_t MaxBody = 4096;
    static constexpr std::chrono::milliseconds StreamInterval{100}; // at most 10 events a second
    static constexpr std::chrono::milliseconds WrongPasswordDelay{500};

    struct Setup {
        std::string listen;
        std::string tlsCert;
        std::string tlsKey;
        bool page = true;                         // false: the landing page and /metrics only
        std::map<std::string, std::string> users; // empty: changes only from loopback
        const Metrics *metrics = nullptr;         // null: no /metrics
        // By kit index, the display and level the configuration file gives
        // each kit (what "back to the file's values" sets); empty: the kits'
        // own values as given to the constructor.
        std::vector<KitCommand> fileOutputs;
        int writeTimeoutMs = 5000;
    };
    using CommandSink = std::function<void(std::size_t kit, const KitCommand &)>;

    // Starts serving; throws std::runtime_error (naming the address) when it
    // cannot. `kits` must outlive this object.
    WebSide(const Setup &setup, const std::vector<KitConfig> &kits, CommandSink commands);
    // Ends every stream, then stops the server.
    ~WebSide() override;
    WebSide(const WebSide &) = delete;
    WebSide &operator=(const WebSide &) = delete;

    int port() const;
    bool tls() const;

    // KitEvents, from the poll thread.
    void pollEnded(std::size_t kit, PollResult result, const PanelReadings *readings,
                   std::chrono::steady_clock::duration roundTrip) override;
    void availabilityChanged(std::size_t kit, bool online) override;
    void outputsChanged(std::size_t kit, const std::string &display, int level) override;
    void servedClients(std::size_t kit, std::size_t clients) override;

private:
    struct Kit {
        std::string name;
        std::optional<PanelReadings> readings;
        std::string display;
        int level = 0;
        std::string served;      // the served address, empty when not served
        int clients = 0;         // of a served kit, heard in the last 5 s
        KitCommand file;         // the configuration file's display and level
        int online = -1;         // -1 never seen, 0 offline, 1 online
        std::int64_t seenAt = 0; // wall clock, ms since the epoch, of the last good reply
        std::uint64_t version = 0;
        std::string view;              // the page's JSON of this kit...
        std::uint64_t viewVersion = 0; // ...as of this version (0: none yet)
    };
    struct Access {
        bool allowed = false;
        int status = 200; // when not allowed: 401 or 403
        std::string reason;
        std::string user;
    };

    int handle(mg_connection *connection);
    int serveStream(mg_connection *connection);
    int serveKits(mg_connection *connection, bool head);
    int serveKit(mg_connection *connection, std::size_t kit, const std::string &method);
    // A POST to `kits` (every kit when it is null): a change, or back to
    // the file's values.
    int serveChange(mg_connection *connection, const std::optional<std::size_t> &kit);
    int serveLogin(mg_connection *connection, bool head);
    int serveAccess(mg_connection *connection, bool head);
    Access access(mg_connection *connection);
    std::string viewLocked(std::size_t kit); // the caller holds m_mutex
    // A kit as the API gives it: name, availability, state, display, level.
    // The caller holds m_mutex.
    nlohmann::json apiLocked(std::size_t kit) const;
    void changed(Kit &kit); // the caller holds m_mutex

    Setup m_setup;
    CommandSink m_commands;
    std::map<std::string, std::size_t, std::less<>> m_kitByName;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Kit> m_kits;
    std::uint64_t m_version = 0; // the latest kit version handed out
    bool m_stopping = false;
    std::atomic<int> m_streams{0};

    std::unique_ptr<HttpServer> m_server; // last: stopped first
};
