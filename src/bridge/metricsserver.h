#pragma once

// A small HTTP server (civetweb) for marlo-bridge's metrics: the text
// exposition at /metrics, a page at / that links to it, 404 for any other
// path. Two threads of its own; each scrape writes the exposition afresh.

#include <memory>
#include <string>

class Metrics;

class MetricsServer {
public:
    // Serves `metrics` on `listen` ("127.0.0.1:2346", "[::1]:2346"; port 0:
    // one the system picks). Throws std::runtime_error, naming the address,
    // when it cannot listen there.
    MetricsServer(const std::string &listen, const Metrics &metrics);
    ~MetricsServer();
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // The port it listens on.
    int port() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};
