#pragma once

// Kits whose host name did not resolve when the configuration was read: the
// bridge runs on without them (they show offline) and looks their names up
// again on a thread of its own, after 2 s, then twice as long each time up to
// a minute, one log line a try. A name that resolves is handed to `found`
// (the poller's resolved()), and that kit is polled from then on.
//
// A lookup may block for the resolver's whole timeout, so the thread is never
// waited for: the destructor only tells it to stop, and `found` is never
// called once the destructor has returned.

#include "bridge/config.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class HostRetry {
public:
    using Clock = std::chrono::steady_clock;
    using Resolve = std::function<bool(const std::string &host, in_addr &address)>;
    using Found = std::function<void(std::size_t kit, const sockaddr_in &address)>;
    static constexpr Clock::duration FirstDelay = std::chrono::seconds(2);
    static constexpr Clock::duration LongestDelay = std::chrono::seconds(60);

    struct Name {
        std::size_t kit; // index in the configuration's kits
        std::string kitName;
        std::string host;
        std::uint16_t port;
    };

    // Starts the lookups of `names` (none: no thread). `resolve` is
    // ResolveDevice unless a test gives its own, with its own delays.
    HostRetry(std::vector<Name> names, Found found, Resolve resolve = {},
              Clock::duration firstDelay = FirstDelay, Clock::duration longestDelay = LongestDelay);
    ~HostRetry();
    HostRetry(const HostRetry &) = delete;
    HostRetry &operator=(const HostRetry &) = delete;

    // The kits of `kits` whose host is not resolved.
    static std::vector<Name> Unresolved(const std::vector<KitConfig> &kits);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};
