#pragma once

// marlo-bridge's Prometheus exporter: every kit's readings and the bridge's
// own health, served at /metrics in the Prometheus text format (prometheus-cpp
// with its civetweb server), with a small page at / that links to it.
//
// One `kit` label carries the kit's name. A kit's readings appear with its
// first good reply and are withdrawn when it goes offline (three polls in a
// row without a good reply): a scrape never shows a value the kit did not
// send, and a kit that never answered shows only marlo_up 0, its poll counts
// and an empty round-trip histogram.
//
// The update functions are called from the polling thread, one at a time;
// scrapes are answered on the server's own threads.

#include "bridge/kitevents.h"

#include <memory>
#include <string>
#include <vector>

// A kit as the metrics name it, and the bargraph level the bridge starts it
// with (BridgeConfig's kits give both).
struct MetricsKit {
    std::string name;
    int level = 0;
    bool served = false; // with `serve`: the served_* series too
};

class Metrics : public KitEvents {
public:
    // Serves on `listen` ("127.0.0.1:2346", "[::1]:2346"; port 0: one the
    // system picks) the metrics of `kits`, which the events name by their
    // index in it. Throws std::runtime_error when it cannot listen there.
    Metrics(const std::string &listen, const std::vector<MetricsKit> &kits);
    ~Metrics() override;
    Metrics(const Metrics &) = delete;
    Metrics &operator=(const Metrics &) = delete;

    // The port the server listens on.
    int port() const;

    // Every poll counted under its result; a reply also timed, its readings
    // shown and marlo_up 1.
    void pollEnded(std::size_t kit, PollResult result, const PanelReadings *readings,
                   std::chrono::steady_clock::duration roundTrip) override;
    // Offline: marlo_up 0 and the kit's readings withdrawn until its next reply.
    void availabilityChanged(std::size_t kit, bool online) override;
    // The bargraph level shown with the readings follows the commands.
    void outputsChanged(std::size_t kit, const std::string &display, int level) override;
    void mqttConnection(bool connected) override;
    // A served kit's datagrams by result, and its clients.
    void servedRequest(std::size_t kit, ServedResult result) override;
    void servedClients(std::size_t kit, std::size_t clients) override;

private:
    struct State;
    std::unique_ptr<State> m_state;
};
