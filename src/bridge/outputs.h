#pragma once

// The two outputs the bridge drives on each kit, as the panel would send
// them: the four-character display text and the bargraph level 0 to 10.
// Shared by the configuration file and the MQTT commands, so that both accept
// and refuse exactly the same texts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

inline constexpr int MaxLevel = 10;
inline constexpr std::size_t DisplayLength = 4;

// A requested display text as the kit will show it: lower-case letters are
// upper-cased (as the panel does with typed keys), a text of fewer than four
// characters is right-aligned with blank positions before it. Nothing when
// the text is longer than four characters or holds a character the panel
// would not let into its display; `error` then says why.
std::optional<std::string> DisplayText(std::string_view requested, std::string &error);

// The characters DisplayText accepts, as a regular expression character class
// body ("0-9A-JL-P..."), for clients that check a text before sending it.
std::string DisplayCharacterClass();

// A change of a kit's outputs, already checked (DisplayText, 0..MaxLevel):
// each output that is set changes, the other stays as it is.
struct KitCommand {
    std::optional<std::string> display;
    std::optional<int> level;
};

// Where checked commands go (the poller). Kits are named by their index in
// the configuration's kit list. Called from any thread.
class KitCommands {
public:
    virtual ~KitCommands() = default;
    virtual void command(std::size_t kit, const KitCommand &change) = 0;
};
