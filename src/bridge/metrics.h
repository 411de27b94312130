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

#include "protocol/datagrams.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

enum class PollResult { Reply, NoReply, Refused, Late };

class Metrics {
public:
    // Serves on `listen` ("127.0.0.1:2346", "[::1]:2346"; port 0: one the
    // system picks) the kits named in `kits`, indexed in that order by the
    // update functions. Throws std::runtime_error when it cannot listen there.
    Metrics(const std::string &listen, const std::vector<std::string> &kits);
    ~Metrics();
    Metrics(const Metrics &) = delete;
    Metrics &operator=(const Metrics &) = delete;

    // The port the server listens on.
    int port() const;

    // A good reply from `kit` to the request carrying `level`, `roundTrip`
    // after the request left: counted, timed, its readings shown, marlo_up 1.
    void reply(std::size_t kit, const PanelReadings &readings, int level,
               std::chrono::nanoseconds roundTrip);
    // A poll of `kit` that ended without a good reply (NoReply, Late), or a
    // datagram from it that was refused: counted under its result.
    void failed(std::size_t kit, PollResult result);
    // `kit` went offline: marlo_up 0 and its readings withdrawn. (It comes
    // back online with its next reply.)
    void offline(std::size_t kit);
    // The bridge's connection to its MQTT broker.
    void mqttConnected(bool connected);

private:
    struct State;
    std::unique_ptr<State> m_state;
};
