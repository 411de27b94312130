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
// that is not served, whose state has no "clients". `changedBy`: who made
// the last change of the display or level in this run ("changed_by", e.g.
// "MQTT" or "served client 10.0.0.7:40000"); none before the first.
std::string StatePayload(const PanelReadings &readings, const std::string &display, int level,
                         int clients = -1, const std::string &changedBy = {});

struct Message {
    std::string topic;
    std::string payload;
};

// Home Assistant's MQTT discovery. Each kit is one device announced in one
// retained message, <prefix>/device/marlo_<K>/config, with all fourteen of
// its entities under "cmps"; the bridge is a device of its own,
// <prefix>/device/marlo_bridge_<id>/config, which the kits name as the device
// they are reached through.

// A kit's entities as Home Assistant knows them: the platform, the object id
// (a key of "cmps", part of the unique_id) and the name people read.
struct KitEntity {
    const char *platform;
    std::string object;
    std::string name;
};
std::vector<KitEntity> KitEntities();

// The kit's device message.
Message KitDeviceDiscovery(const BridgeConfig &config, const KitConfig &kit);
// The bridge's own device message: one connectivity binary sensor on the
// bridge's state topic.
Message BridgeDeviceDiscovery(const BridgeConfig &config);

std::string KitDeviceTopic(const std::string &prefix, const std::string &kitName);
std::string BridgeDeviceTopic(const std::string &prefix, const std::string &bridgeId);

// The per-entity topics <prefix>/<platform>/marlo_<K>/<object>/config that
// bridges before device discovery published for a kit: migrated once, then
// cleared.
std::vector<std::string> LegacyDiscoveryTopics(const std::string &prefix,
                                               const std::string &kitName);

// Sent retained on each legacy topic before the device message, so that Home
// Assistant moves the entity (and its history) to the device message instead
// of removing it when the legacy topic is cleared.
inline constexpr const char *MigrateDiscoveryPayload = R"({"migrate_discovery":true})";

// An entity id's object part from the pieces given ("marlo", "desk-1",
// "temperature" -> "marlo_desk_1_temperature"): lower case, every run of
// other characters one '_', none at either end.
std::string EntitySlug(const std::vector<std::string> &parts);

// B/bridge/<id>/kits: which kits this bridge publishes for and where, so that
// the next start can clear what it published for kits no longer configured,
// and never what another bridge on the same broker published.
// {"kits": [...], "discovery_prefix": "homeassistant", "discovery": "device"}:
// a list without "discovery" was written by a bridge that published
// per-entity topics.
std::string KitListPayload(const BridgeConfig &config);

// Whether a retained kit list was written by a bridge that announced its
// kits as devices (else: per-entity topics, to be migrated or cleared).
bool KitListHasDeviceDiscovery(const std::string &payload);
