#pragma once

// marlo-bridge's Prometheus metrics: every kit's readings and the bridge's
// own health, written in the Prometheus text format (version 0.0.4) from the
// bridge's own state by writeExposition; an HTTP server serves that text at
// /metrics.
//
// One `kit` label carries the kit's name. A kit's readings and its last round
// trip appear with its first good reply and are withdrawn when it goes
// offline (three polls in a row without a good reply): a scrape never shows a
// value the kit did not send, and a kit that never answered shows only
// marlo_up 0 and its poll counts. The round-trip histogram is the bridge's,
// one for all its kits (no `kit` label): a histogram per kit would be most of
// a scrape's bytes and most of Prometheus's series (docs/bridge.md).
//
// The update functions are called from the polling thread, one at a time (the
// MQTT connection from the MQTT client's thread); writeExposition from any
// thread, at any time. Nothing is locked: every value is an atomic of its own,
// so a scrape never holds up a poll.

#include "bridge/kitevents.h"

#include <memory>
#include <string>
#include <vector>

// A kit as the metrics name it, and the bargraph level the bridge starts it
// with (BridgeConfig's kits give both).
struct MetricsKit {
    std::string name;
    int level = 0;
};

class Metrics : public KitEvents {
public:
    // The metrics of `kits`, which the events name by their index in it.
    explicit Metrics(const std::vector<MetricsKit> &kits);
    ~Metrics() override;
    Metrics(const Metrics &) = delete;
    Metrics &operator=(const Metrics &) = delete;

    // Appends the whole text exposition (every family's # HELP and # TYPE
    // once, then its samples; no timestamps) to `out`. Any thread.
    void writeExposition(std::string &out) const;

    // The Content-Type of that text.
    static constexpr const char *ContentType = "text/plain; version=0.0.4; charset=utf-8";

    // Every poll counted under its result; a reply also timed, its readings
    // shown and marlo_up 1.
    void pollEnded(std::size_t kit, PollResult result, const PanelReadings *readings,
                   std::chrono::steady_clock::duration roundTrip) override;
    // Offline: marlo_up 0 and the kit's readings withdrawn until its next reply.
    void availabilityChanged(std::size_t kit, bool online) override;
    // The bargraph level shown with the readings follows the commands.
    void outputsChanged(std::size_t kit, const std::string &display, int level) override;
    void mqttConnection(bool connected) override;

private:
    struct State;
    std::unique_ptr<State> m_state;
};
