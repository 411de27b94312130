#pragma once

// What a bridge decides when a lab changes around it: which kits it may clear
// (those no bridge lists any more), which topics a kit or a bridge leaves on
// the broker, and the outputs a kit had before a restart. Pure functions on
// the texts the broker holds, so that each rule is tested without a broker.

#include "bridge/config.h"
#include "bridge/outputs.h"
#include "bridge/payloads.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A bridge's retained kit list, B/bridge/<id>/kits.
struct KitList {
    std::vector<std::string> kits;
    std::string discoveryPrefix;
};

// Nothing when the payload is not a kit list (an empty, cleared one included).
std::optional<KitList> ParseKitList(const std::string &payload, const std::string &defaultPrefix);

// The bridge id of a topic B/bridge/<id>/kits, or "" for any other topic.
std::string KitListOwner(const std::string &base, const std::string &topic);

// The kits of `previous` (what this bridge listed before) that nobody has any
// more: neither `configured` now, nor listed by another bridge (`others`: each
// other bridge's listed kits by bridge id). Each in the order of `previous`,
// once.
std::vector<std::string> KitsToClear(const std::vector<std::string> &previous,
                                     const std::set<std::string> &configured,
                                     const std::map<std::string, std::set<std::string>> &others);

// Every retained topic the bridge publishes for kit `name`: state,
// availability and display under the base topic, and with a discovery prefix
// its discovery entries (the device message and the older per-entity ones).
std::vector<std::string> KitTopics(const Topics &topics, const std::string &discoveryPrefix,
                                   const std::string &name);

// The outputs a kit was driven with, from its retained state; nothing when the
// payload is no state or its display or level would be refused as a command.
std::optional<KitCommand> OutputsFromState(const std::string &payload);

// A reload: "3 kits (1 added, 1 removed, 1 changed)", the kits of `next`
// against those of `previous` by name; a kit changed when its host, port,
// display, level or served address did.
std::string ReloadSummary(const BridgeConfig &previous, const BridgeConfig &next);

// A reload hands each kit's outputs on (`outputs`, by the index of
// `previous`'s kits) to the same-named kit of `next`, whose display and level
// become them, unless the file changed that kit's display or level: then
// the file's hold. Gives, by `next`'s index, the index in `previous` of each
// kit that was there before (nothing for a kit new to the file).
std::vector<std::optional<std::size_t>> CarryOutputs(const BridgeConfig &previous,
                                                     const std::vector<KitCommand> &outputs,
                                                     BridgeConfig &next);
