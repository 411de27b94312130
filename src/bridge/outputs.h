#pragma once

// The two outputs the bridge drives on each kit, as the panel would send
// them: the four-character display text and the bargraph level 0 to
// MaxLevel. Their checks are the protocol's (DisplayText, MaxLevel), the same
// ones marloctl makes, so that the configuration file, the MQTT commands and
// marloctl accept and refuse exactly the same texts with the same words.

#include "protocol/segments.h"

#include <cstddef>
#include <optional>
#include <string>

// A change of a kit's outputs, already checked (DisplayText, 0..MaxLevel):
// each output that is set changes, the other stays as it is.
struct KitCommand {
    std::optional<std::string> display;
    std::optional<int> level;
    // Who asks for it, as the log and the kit's state name it: "MQTT",
    // "web user \"ann\" from 10.0.0.5", "served client 10.0.0.7:40000". Empty:
    // not told (the poller's own hand-overs).
    std::string source{};
};

// Where checked commands go (the poller). Kits are named by their index in
// the configuration's kit list. Called from any thread.
class KitCommands {
public:
    virtual ~KitCommands() = default;
    virtual void command(std::size_t kit, const KitCommand &change) = 0;
    // The outputs the broker held for the kits from before a restart have
    // all been handed over as commands (or there were none).
    virtual void restoredRead() {}
};
