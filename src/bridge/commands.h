#pragma once

// Commands to a kit as they arrive over MQTT, checked as the panel would
// check them: a display text the kit can show (DisplayText), a level from 0
// to 10. A command that fails changes nothing; its error says why.

#include "bridge/outputs.h"

#include <optional>
#include <string>
#include <string_view>

struct ParsedCommand {
    std::optional<KitCommand> command; // empty when refused
    std::string error;
};

// A command on B/K/LEAF: "set", "set/display" or "set/level" as below;
// nothing for any other leaf, which is not a command.
std::optional<ParsedCommand> ParseCommand(std::string_view leaf, std::string_view payload);

// B/K/set: a JSON object with "display" (a text) and/or "level" (a whole
// number), nothing else.
ParsedCommand ParseSetJson(std::string_view payload);
// B/K/set/display: the text itself.
ParsedCommand ParseSetDisplay(std::string_view payload);
// B/K/set/level: a whole number in decimal.
ParsedCommand ParseSetLevel(std::string_view payload);
