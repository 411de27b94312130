/*
 * Reads what bridges left on the broker and compares configurations by kit name, without any state
 * or I/O of its own. Topics and payloads are parsed leniently: text of the wrong shape gives an
 * empty result, not an exception. The parsed lists feed the choice of kits to clear, whose topics
 * are then listed by name. For a reload, one function counts the differences between two
 * configurations and another writes the running outputs into the new one.
 */
#include "bridge/lifecycle.h"

#include "bridge/commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>

std::optional<KitList> ParseKitList(const std::string &payload, const std::string &defaultPrefix)
{
    // With exceptions off, malformed text gives a discarded value, which is no object and so fails
    // the check below.
    const nlohmann::json list = nlohmann::json::parse(payload, nullptr, false);
    if (!list.is_object() || !list.contains("kits") || !list["kits"].is_array())
        return std::nullopt;
    KitList parsed;
    parsed.discoveryPrefix = defaultPrefix;
    if (list.contains("discovery_prefix") && list["discovery_prefix"].is_string())
        parsed.discoveryPrefix = list["discovery_prefix"].get<std::string>();
    // An entry that is not a string is skipped; the rest of the list still counts.
    for (const auto &entry : list["kits"])
        if (entry.is_string())
            parsed.kits.push_back(entry.get<std::string>());
    return parsed;
}

std::string KitListOwner(const std::string &base, const std::string &topic)
{
    const std::string head = base + "/bridge/";
    const std::string tail = "/kits";
    // The length check leaves room for an id of at least one character and keeps head and tail
    // from sharing a slash. With base "lab" they take 11 + 5 characters: "lab/bridge/kits" has 15
    // and is turned down, "lab/bridge/a/kits" has 17 and gives "a".
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return {};
    const std::string id = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    return id.find('/') == std::string::npos ? id : std::string();
}

std::vector<std::string> KitsToClear(const std::vector<std::string> &previous,
                                     const std::set<std::string> &configured,
                                     const std::map<std::string, std::set<std::string>> &others)
{
    std::vector<std::string> clear;
    for (const std::string &name : previous) {
        // The search through `clear` drops repeats while keeping the order of `previous`.
        if (configured.count(name) != 0 ||
            std::find(clear.begin(), clear.end(), name) != clear.end())
            continue;
        const bool listedElsewhere = std::any_of(
            others.begin(), others.end(), [&](const auto &o) { return o.second.count(name) != 0; });
        if (!listedElsewhere)
            clear.push_back(name);
    }
    return clear;
}

std::vector<std::string> KitTopics(const Topics &topics, const std::string &discoveryPrefix,
                                   const std::string &name)
{
    std::vector<std::string> all = {topics.kit(name, "state"), topics.kit(name, "availability"),
                                    topics.kit(name, "display")};
    if (!discoveryPrefix.empty()) {
        all.push_back(KitDeviceTopic(discoveryPrefix, name));
        for (std::string &topic : LegacyDiscoveryTopics(discoveryPrefix, name))
            all.push_back(std::move(topic));
    }
    return all;
}

std::optional<KitCommand> OutputsFromState(const std::string &payload)
{
    const nlohmann::json state = nlohmann::json::parse(payload, nullptr, false);
    if (!state.is_object() || !state.contains("display") || !state.contains("level") ||
        !state["display"].is_string() || !state["level"].is_number_integer())
        return std::nullopt;
    // Goes through the command parser, so that a restored state meets the same rules as a command.
    // Just these two fields are passed on; whatever else the state holds cannot affect the result.
    const ParsedCommand parsed = ParseSetJson(
        nlohmann::json{{"display", state["display"]}, {"level", state["level"]}}.dump());
    return parsed.command;
}

namespace {

// The pointer leads into `config.kits` and holds as long as that vector is not changed;
// CarryOutputs computes an index from it.
const KitConfig *FindKit(const BridgeConfig &config, const std::string &name)
{
    for (const KitConfig &kit : config.kits)
        if (kit.name == name)
            return &kit;
    return nullptr;
}

} // namespace

std::string ReloadSummary(const BridgeConfig &previous, const BridgeConfig &next)
{
    std::size_t added = 0, changed = 0, removed = 0;
    // Kits are matched by name alone, so a renamed kit counts as one added and one removed. From
    // a, b, c to a, b with a new port, and d: "3 kits (1 added, 1 removed, 1 changed)".
    for (const KitConfig &kit : next.kits) {
        const KitConfig *before = FindKit(previous, kit.name);
        if (!before)
            ++added;
        else if (before->host != kit.host || before->port != kit.port ||
                 before->display != kit.display || before->level != kit.level ||
                 before->serveText != kit.serveText)
            ++changed;
    }
    for (const KitConfig &kit : previous.kits)
        removed += FindKit(next, kit.name) == nullptr;
    std::string text =
        std::to_string(next.kits.size()) + (next.kits.size() == 1 ? " kit" : " kits");
    if (added + changed + removed == 0)
        return text + ", none added, removed or changed";
    return text + " (" + std::to_string(added) + " added, " + std::to_string(removed) +
           " removed, " + std::to_string(changed) + " changed)";
}

std::vector<std::optional<std::size_t>> CarryOutputs(const BridgeConfig &previous,
                                                     const std::vector<KitCommand> &outputs,
                                                     BridgeConfig &next)
{
    std::vector<std::optional<std::size_t>> from(next.kits.size());
    for (std::size_t i = 0; i < next.kits.size(); ++i) {
        KitConfig &kit = next.kits[i];
        const KitConfig *before = FindKit(previous, kit.name);
        if (!before)
            continue;
        const auto index = static_cast<std::size_t>(before - previous.kits.data());
        // Recorded before the check below, so a kit whose display or level changed still maps to
        // its old index.
        from[i] = index;
        // Compares the two configurations, not the running outputs. A change to either value keeps
        // both of `next`: with a new level, the running display is not carried over either.
        if (before->display != kit.display || before->level != kit.level || index >= outputs.size())
            continue;
        const KitCommand &had = outputs[index];
        // An output that was not set leaves the configured value in place.
        kit.display = had.display.value_or(kit.display);
        kit.level = had.level.value_or(kit.level);
    }
    return from;
}
