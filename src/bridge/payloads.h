#pragma once

// What the bridge publishes, as topics and JSON texts: a kit's state and the
// Home Assistant discovery entries that describe a kit as a device.

#include "bridge/config.h"
#include "protocol/datagrams.h"

#include <string>
#include <vector>

struct Topics {
    explicit Topics(const BridgeConfig &config);
    std::string bridgeState; // B/bridge/<id>/state: online / offline
    std::string bridgeKits;  // B/bridge/<id>/kits: the kits this bridge publishes for
    std::string kit(const std::string &name, const char *leaf) const; // B/K/leaf
    std::string base;
};

// {"temperature": 23.5, "light": 50, "trim1": 100, "trim2": 7, "keys": 5,
//  "key0": true, ..., "key7": false, "display": "1234", "level": 0}
// `clients`: a served kit's clients (heard in the last 5 s); -1 for a kit
// that is not served, whose state has no "clients".
std::string StatePayload(const PanelReadings &readings, const std::string &display, int level,
                         int clients = -1);

struct Message {
    std::string topic;
    std::string payload;
};

// The discovery entries of one kit, retained under
// <prefix>/<component>/marlo_<K>/<object>/config.
std::vector<Message> DiscoveryMessages(const BridgeConfig &config, const KitConfig &kit);

// The topics of those entries for a kit name under `prefix`, to clear them.
std::vector<std::string> DiscoveryTopics(const std::string &prefix, const std::string &kitName);

// B/bridge/<id>/kits: which kits this bridge publishes for and where, so that
// the next start can clear what it published for kits no longer configured,
// and never what another bridge on the same broker published.
std::string KitListPayload(const BridgeConfig &config);
