#include "bridge/payloads.h"

#include "bridge/outputs.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Every object of a kit's device: component, object id, and its own fields.
struct DiscoveryObject {
    const char *component;
    std::string object;
};

std::vector<DiscoveryObject> discoveryObjects()
{
    std::vector<DiscoveryObject> objects = {
        {"sensor", "temperature"}, {"sensor", "light"}, {"sensor", "trim1"}, {"sensor", "trim2"}};
    for (int k = 0; k < 8; ++k)
        objects.push_back({"binary_sensor", "key" + std::to_string(k)});
    objects.push_back({"number", "bargraph"});
    objects.push_back({"text", "display"});
    return objects;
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
                         int clients)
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
    return state.dump();
}

std::vector<Message> DiscoveryMessages(const BridgeConfig &config, const KitConfig &kit)
{
    const Topics topics(config);
    const std::string id = "marlo_" + kit.name;
    const json device = {
        {"identifiers", json::array({id})},
        {"name", "MARLO " + kit.name},
        {"model", "MARLO kit"},
        {"via_device", "marlo_bridge_" + config.bridgeId},
    };
    const json availability = json::array({
        {{"topic", topics.bridgeState}},
        {{"topic", topics.kit(kit.name, "availability")}},
    });

    std::vector<Message> messages;
    for (const DiscoveryObject &o : discoveryObjects()) {
        json entry = {
            {"name", o.object},
            {"unique_id", id + "_" + o.object},
            {"object_id", id + "_" + o.object},
            {"state_topic", topics.kit(kit.name, "state")},
            {"availability", availability},
            {"availability_mode", "all"},
            {"device", device},
        };
        const std::string component = o.component;
        if (o.object == "temperature") {
            entry["device_class"] = "temperature";
            entry["unit_of_measurement"] = "°C";
            entry["state_class"] = "measurement";
            entry["value_template"] = "{{ value_json.temperature }}";
        } else if (component == "sensor") {
            entry["unit_of_measurement"] = "%";
            entry["state_class"] = "measurement";
            entry["value_template"] = "{{ value_json." + o.object + " }}";
        } else if (component == "binary_sensor") {
            entry["value_template"] = "{{ 'ON' if value_json." + o.object + " else 'OFF' }}";
        } else if (component == "number") {
            entry["min"] = 0;
            entry["max"] = MaxLevel;
            entry["step"] = 1;
            entry["mode"] = "slider";
            entry["command_topic"] = topics.kit(kit.name, "set/level");
            entry["command_template"] = "{{ value | int }}";
            entry["value_template"] = "{{ value_json.level }}";
        } else { // text: the display
            entry["min"] = 0;
            entry["max"] = DisplayLength;
            entry["pattern"] = "^[" + DisplayCharacterClass() + "]{0,4}$";
            entry["command_topic"] = topics.kit(kit.name, "set/display");
            entry["value_template"] = "{{ value_json.display }}";
        }
        messages.push_back(
            {config.mqtt.discoveryPrefix + "/" + component + "/" + id + "/" + o.object + "/config",
             entry.dump()});
    }
    return messages;
}

std::vector<std::string> DiscoveryTopics(const std::string &prefix, const std::string &kitName)
{
    std::vector<std::string> topics;
    for (const DiscoveryObject &o : discoveryObjects())
        topics.push_back(prefix + "/" + o.component + "/marlo_" + kitName + "/" + o.object +
                         "/config");
    return topics;
}

std::string KitListPayload(const BridgeConfig &config)
{
    json kits = json::array();
    for (const KitConfig &kit : config.kits)
        kits.push_back(kit.name);
    return json{{"kits", kits}, {"discovery_prefix", config.mqtt.discoveryPrefix}}.dump();
}
