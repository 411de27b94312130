/*
 * Checks an MQTT payload and turns it into a KitCommand or into a refusal with its reason.
 * ParseCommand picks the parser by topic leaf, and the JSON and plain forms share display() and
 * level(), so both accept the same range and texts. A result holds either a command or an error,
 * never both.
 */
#include "bridge/commands.h"

#include "bridge/outputs.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace {

ParsedCommand refused(std::string error)
{
    return {std::nullopt, std::move(error)};
}

std::optional<std::string> display(std::string_view text, std::string &error)
{
    auto shown = DisplayText(text, error);
    if (!shown)
        error = "display: " + error;
    return shown;
}

std::optional<int> level(long long value, std::string &error)
{
    if (value < 0 || value > MaxLevel) {
        error = "level must be 0 to " + std::to_string(MaxLevel) + ", not " + std::to_string(value);
        return std::nullopt;
    }
    return static_cast<int>(value);
}

} // namespace

ParsedCommand ParseSetJson(std::string_view payload)
{
    // The false turns exceptions off: a payload that does not parse comes back as a discarded
    // value.
    const nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
    if (json.is_discarded())
        return refused("not JSON");
    if (!json.is_object())
        return refused("not a JSON object");
    KitCommand command;
    std::string error;
    // The first bad field ends the parse and drops what was gathered, so a valid display beside an
    // unknown key changes nothing.
    for (const auto &[key, value] : json.items()) {
        if (key == "display") {
            if (!value.is_string())
                return refused("display must be a text");
            command.display = display(value.get<std::string>(), error);
            if (!command.display)
                return refused(error);
        } else if (key == "level") {
            // A value written as 5.0 is a floating-point number to the library and is refused.
            if (!value.is_number_integer())
                return refused("level must be a whole number");
            command.level = level(value.get<long long>(), error);
            if (!command.level)
                return refused(error);
        } else {
            return refused("unknown field \"" + key + "\" (display and level are known)");
        }
    }
    if (!command.display && !command.level)
        return refused("neither display nor level");
    return {command, {}};
}

ParsedCommand ParseSetDisplay(std::string_view payload)
{
    std::string error;
    KitCommand command;
    command.display = display(payload, error);
    if (!command.display)
        return refused(error);
    return {command, {}};
}

ParsedCommand ParseSetLevel(std::string_view payload)
{
    long long value = 0;
    const char *end = payload.data() + payload.size();
    const auto [stop, fault] = std::from_chars(payload.data(), end, value);
    // The number must fill the whole payload, so "0x5", "+5" and "5 " are refused here. "-1" does
    // parse, and level() then refuses it with its range message.
    if (payload.empty() || fault != std::errc() || stop != end)
        return refused("level must be a whole number, 0 to " + std::to_string(MaxLevel));
    std::string error;
    KitCommand command;
    command.level = level(value, error);
    if (!command.level)
        return refused(error);
    return {command, {}};
}

std::optional<ParsedCommand> ParseCommand(std::string_view leaf, std::string_view payload)
{
    if (leaf == "set")
        return ParseSetJson(payload);
    if (leaf == "set/display")
        return ParseSetDisplay(payload);
    if (leaf == "set/level")
        return ParseSetLevel(payload);
    return std::nullopt;
}
