#include "bridge/payloads.h"

#include "bridge/outputs.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

#ifndef MARLO_VERSION
#define MARLO_VERSION "unknown"
#endif
#ifndef MARLO_HOMEPAGE
#define MARLO_HOMEPAGE ""
#endif

namespace {

// Who wrote the discovery messages, as Home Assistant logs and shows it.
json origin()
{
    json o = {{"name", "marlo-bridge"}, {"sw", MARLO_VERSION}};
    if (std::string(MARLO_HOMEPAGE).size() > 0)
        o["url"] = MARLO_HOMEPAGE;
    return o;
}

std::string bridgeDeviceId(const std::string &bridgeId)
{
    return "marlo_bridge_" + bridgeId;
}

} // namespace

Topics::Topics(const BridgeConfig &config)
    : bridgeState(config.mqtt.baseTopic + "/bridge/" + config.bridgeId + "/state"),
      bridgeKits(config.mqtt.baseTopic + "/bridge/" + config.bridgeId + "/kits"),
      base(config.mqtt.baseTopic)
{}

std::string Topics::kit(const std::string &name, const char *leaf) const
{
    return base + "/" + name + "/" + leaf;
}

std::string StatePayload(const PanelReadings &readings, const std::string &display, int level,
                         int clients, const std::string &changedBy)
{
    json state;
    state["temperature"] = readings.temp * 0.5;
    state["light"] = readings.photo;
    state["trim1"] = readings.trim1;
    state["trim2"] = readings.trim2;
    state["keys"] = readings.keys;
    for (int k = 0; k < 8; ++k)
        state["key" + std::to_string(k)] = ((readings.keys >> k) & 1) != 0;
    state["display"] = display;
    state["level"] = level;
    if (clients >= 0)
        state["clients"] = clients;
    if (!changedBy.empty())
        state["changed_by"] = changedBy;
    return state.dump();
}

std::vector<KitEntity> KitEntities()
{
    std::vector<KitEntity> entities = {{"sensor", "temperature", "Temperature"},
                                       {"sensor", "light", "Light"},
                                       {"sensor", "trim1", "Trimmer 1"},
                                       {"sensor", "trim2", "Trimmer 2"}};
    for (int k = 0; k < 8; ++k)
        entities.push_back(
            {"binary_sensor", "key" + std::to_string(k), "Key " + std::to_string(k)});
    entities.push_back({"number", "bargraph", "Bargraph"});
    entities.push_back({"text", "display", "Display"});
    return entities;
}

std::string EntitySlug(const std::vector<std::string> &parts)
{
    std::string slug;
    bool gap = false;
    for (const std::string &part : parts) {
        gap = true; // between parts
        for (const char c : part) {
            const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            const bool upper = c >= 'A' && c <= 'Z';
            if (!alnum && !upper) {
                gap = true;
                continue;
            }
            if (gap && !slug.empty())
                slug += '_';
            gap = false;
            slug += upper ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return slug;
}

std::string KitDeviceTopic(const std::string &prefix, const std::string &kitName)
{
    return prefix + "/device/marlo_" + kitName + "/config";
}

std::string BridgeDeviceTopic(const std::string &prefix, const std::string &bridgeId)
{
    return prefix + "/device/" + bridgeDeviceId(bridgeId) + "/config";
}

Message KitDeviceDiscovery(const BridgeConfig &config, const KitConfig &kit)
{
    const Topics topics(config);
    const std::string id = "marlo_" + kit.name;
    json components = json::object();
    for (const KitEntity &e : KitEntities()) {
        const std::string platform = e.platform;
        json entity = {
            {"p", platform},
            {"name", e.name},
            {"unique_id", id + "_" + e.object},
            {"default_entity_id", platform + "." + EntitySlug({"marlo", kit.name, e.object})},
        };
        if (e.object == "temperature") {
            entity["device_class"] = "temperature";
            entity["unit_of_measurement"] = "°C";
            entity["state_class"] = "measurement";
            entity["suggested_display_precision"] = 1;
            entity["value_template"] = "{{ value_json.temperature }}";
        } else if (platform == "sensor") {
            entity["unit_of_measurement"] = "%";
            entity["state_class"] = "measurement";
            entity["value_template"] = "{{ value_json." + e.object + " }}";
        } else if (platform == "binary_sensor") {
            entity["value_template"] = "{{ 'ON' if value_json." + e.object + " else 'OFF' }}";
        } else if (platform == "number") {
            entity["min"] = 0;
            entity["max"] = MaxLevel;
            entity["step"] = 1;
            entity["mode"] = "slider";
            entity["command_topic"] = topics.kit(kit.name, "set/level");
            entity["command_template"] = "{{ value | int }}";
            entity["value_template"] = "{{ value_json.level }}";
        } else { // text: the display, read raw so that its blanks stay
            entity["min"] = 0;
            entity["max"] = DisplayLength;
            entity["pattern"] = "^[" + DisplayCharacterClass() + "]{0,4}$";
            entity["command_topic"] = topics.kit(kit.name, "set/display");
            entity["state_topic"] = topics.kit(kit.name, "display");
        }
        components[e.object] = entity;
    }
    const json device = {
        {"dev",
         {
             {"identifiers", json::array({id})},
             {"name", "MARLO " + kit.name},
             {"manufacturer", "MARLO"},
             {"model", "MARLO kit"},
             // What Home Assistant sees of the kit is what this bridge makes of it.
             {"sw_version", MARLO_VERSION},
             {"via_device", bridgeDeviceId(config.bridgeId)},
         }},
        {"o", origin()},
        {"state_topic", topics.kit(kit.name, "state")},
        {"availability", json::array({
                             {{"topic", topics.bridgeState}},
                             {{"topic", topics.kit(kit.name, "availability")}},
                         })},
        {"availability_mode", "all"},
        {"cmps", components},
    };
    return {KitDeviceTopic(config.mqtt.discoveryPrefix, kit.name), device.dump()};
}

Message BridgeDeviceDiscovery(const BridgeConfig &config)
{
    const Topics topics(config);
    const std::string id = bridgeDeviceId(config.bridgeId);
    const json device = {
        {"dev",
         {
             {"identifiers", json::array({id})},
             {"name", "marlo-bridge " + config.bridgeId},
             {"manufacturer", "MARLO"},
             {"model", "marlo-bridge"},
             {"sw_version", MARLO_VERSION},
         }},
        {"o", origin()},
        {"cmps",
         {{"connectivity",
           {
               {"p", "binary_sensor"},
               {"name", "Connectivity"},
               {"unique_id", id + "_connectivity"},
               {"default_entity_id",
                "binary_sensor." + EntitySlug({"marlo_bridge", config.bridgeId, "connectivity"})},
               {"device_class", "connectivity"},
               {"entity_category", "diagnostic"},
               {"state_topic", topics.bridgeState},
               {"payload_on", "online"},
               {"payload_off", "offline"},
           }}}},
    };
    return {BridgeDeviceTopic(config.mqtt.discoveryPrefix, config.bridgeId), device.dump()};
}

std::vector<std::string> LegacyDiscoveryTopics(const std::string &prefix,
                                               const std::string &kitName)
{
    std::vector<std::string> topics;
    for (const KitEntity &e : KitEntities())
        topics.push_back(prefix + "/" + e.platform + "/marlo_" + kitName + "/" + e.object +
                         "/config");
    return topics;
}

std::string KitListPayload(const BridgeConfig &config)
{
    json kits = json::array();
    for (const KitConfig &kit : config.kits)
        kits.push_back(kit.name);
    return json{
        {"kits", kits}, {"discovery_prefix", config.mqtt.discoveryPrefix}, {"discovery", "device"}}
        .dump();
}

bool KitListHasDeviceDiscovery(const std::string &payload)
{
    const json list = json::parse(payload, nullptr, false);
    return list.is_object() && list.value("discovery", std::string()) == "device";
}
