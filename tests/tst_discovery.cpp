// The bridge's Home Assistant discovery messages (src/bridge/payloads.h),
// built for a few bridges and judged by the rules Home Assistant's MQTT
// discovery applies to a device message: the keys it requires and their
// types, platforms it knows, unique ids unique across everything a bridge
// announces, entity ids of the entity's own domain, no keys it dropped.

#include "bridge/outputs.h"
#include "bridge/payloads.h"

#include <doctest/doctest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Builds bridge configurations in memory, turns them into discovery messages and checks the parsed
// JSON. CheckDevice tests a message's topic and shared keys, then hands each component to
// CheckComponent along with the whole message, since a component may rely on the device's state
// topic. Two sets passed by reference collect unique ids and device identifiers over all messages
// of one bridge, which is how a clash between two devices comes to light. The remaining cases pin
// exact topics, names and ids, the older per-entity topics, the kit list's marker and the slug
// rules.
BridgeConfig Bridge(const std::string &id, const std::vector<std::string> &kitNames)
{
    BridgeConfig config;
    config.bridgeId = id;
    for (const std::string &name : kitNames) {
        KitConfig kit;
        kit.name = name;
        kit.host = "127.0.34.1";
        config.kits.push_back(kit);
    }
    return config;
}

// Home Assistant's valid_entity_id: "domain.object", each of a-z, 0-9 and
// '_', no '_' at either end of either part and no "__" in the object.
bool ValidEntityPart(const std::string &part)
{
    // The empty test comes first because front() and back() are undefined on an empty string.
    if (part.empty() || part.front() == '_' || part.back() == '_' ||
        part.find("__") != std::string::npos)
        return false;
    for (const char c : part)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

bool IsString(const json &object, const char *key)
{
    // contains() must precede the lookup, since operator[] on a const json may not be given a
    // missing key. An empty string counts as absent.
    return object.is_object() && object.contains(key) && object[key].is_string() &&
           !object[key].get<std::string>().empty();
}

bool IsNumber(const json &object, const char *key)
{
    return object.contains(key) && object[key].is_number();
}

// Every key anywhere in `value`.
void Keys(const json &value, std::set<std::string> &keys)
{
    // Descends through objects and arrays and stops at plain values, so a key is found however
    // deep it is nested.
    if (value.is_object())
        for (const auto &[key, inner] : value.items()) {
            keys.insert(key);
            Keys(inner, keys);
        }
    else if (value.is_array())
        for (const json &inner : value)
            Keys(inner, keys);
}

// What Home Assistant requires of each platform beyond "p" and the shared
// keys: a state topic (own or the device's), and for the ones that take
// commands a command topic.
void CheckComponent(const std::string &object, const json &c, const json &device,
                    std::set<std::string> &uniqueIds)
{
    CAPTURE(object);
    static const std::set<std::string> platforms = {"sensor", "binary_sensor", "number", "text"};
    REQUIRE(IsString(c, "p"));
    const std::string p = c["p"];
    CHECK(platforms.count(p) == 1);
    REQUIRE(IsString(c, "unique_id"));
    // insert() reports false for an id that is already there, be it from this device or from one
    // checked earlier with the same set.
    CHECK(uniqueIds.insert(c["unique_id"].get<std::string>()).second);
    CHECK(IsString(c, "name"));
    REQUIRE(IsString(c, "default_entity_id"));
    const std::string entityId = c["default_entity_id"];
    const auto dot = entityId.find('.');
    // Stops here without a dot: npos + 1 wraps to 0, and the part check below would then get the
    // whole id.
    REQUIRE(dot != std::string::npos);
    CHECK(entityId.substr(0, dot) == p);
    CHECK(ValidEntityPart(entityId.substr(dot + 1)));
    // The extra parentmatters: doctest cannot take an expression with || or && apart, so it is
    // passed as a single bool.
    CHECK((IsString(c, "state_topic") || IsString(device, "state_topic")));
    if (c.contains("value_template"))
        CHECK(c["value_template"].is_string());
    if (p == "number" || p == "text")
        CHECK(IsString(c, "command_topic"));
    if (p == "number")
        CHECK((IsNumber(c, "min") && IsNumber(c, "max") && IsNumber(c, "step") &&
               c["min"] < c["max"]));
    if (p == "text") {
        // Home Assistant limits an entity's state to 255 characters, so a text entity may not
        // allow more.
        CHECK((IsNumber(c, "min") && IsNumber(c, "max") && c["max"] <= 255));
        CHECK(IsString(c, "pattern"));
    }
    if (p == "binary_sensor" && c.contains("payload_on"))
        CHECK((c["payload_on"].is_string() && c["payload_off"].is_string()));
    // The unsigned test refuses negative and fractional values as well as strings.
    if (c.contains("suggested_display_precision"))
        CHECK(c["suggested_display_precision"].is_number_unsigned());
}

void CheckDevice(const Message &message, const std::string &prefix,
                 std::set<std::string> &uniqueIds, std::set<std::string> &identifiers)
{
    CAPTURE(message.topic);
    // <prefix>/device/<node>/config, the node of [a-zA-Z0-9_-]
    const std::string head = prefix + "/device/";
    REQUIRE(message.topic.rfind(head, 0) == 0);
    // The 7 is the length of "/config", checked on the next line. From
    // homeassistant/device/marlo_desk-1/config this leaves marlo_desk-1.
    const std::string node =
        message.topic.substr(head.size(), message.topic.size() - head.size() - 7);
    CHECK(message.topic.substr(message.topic.size() - 7) == "/config");
    CHECK(node.find_first_not_of(
              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
          std::string::npos);
    const json d = json::parse(message.payload);
    REQUIRE(d.is_object());
    std::set<std::string> keys;
    Keys(d, keys);
    CHECK(keys.count("object_id") == 0); // dropped by Home Assistant
    CHECK(keys.count("obj_id") == 0);
    // dev: identifiers (a list of strings), a name, who made it
    REQUIRE(d.contains("dev"));
    const json &dev = d["dev"];
    REQUIRE((dev.contains("identifiers") && dev["identifiers"].is_array() &&
             !dev["identifiers"].empty()));
    for (const json &id : dev["identifiers"]) {
        REQUIRE(id.is_string());
        // Fails when two devices of a bridge share an identifier. The filled set is used again by
        // the caller to look up via_device.
        CHECK(identifiers.insert(id.get<std::string>()).second);
    }
    CHECK(IsString(dev, "name"));
    CHECK(IsString(dev, "manufacturer"));
    CHECK(IsString(dev, "model"));
    CHECK(IsString(dev, "sw_version"));
    // o: required for a device message; its url a web address
    REQUIRE(d.contains("o"));
    CHECK(IsString(d["o"], "name"));
    CHECK(d["o"]["name"] == "marlo-bridge");
    CHECK(IsString(d["o"], "sw"));
    CHECK(IsString(d["o"], "url"));
    CHECK(d["o"]["url"].get<std::string>().rfind("https://", 0) == 0);
    if (d.contains("availability")) {
        REQUIRE(d["availability"].is_array());
        for (const json &a : d["availability"])
            CHECK(IsString(a, "topic"));
        CHECK((d["availability_mode"] == "all" || d["availability_mode"] == "any" ||
               d["availability_mode"] == "latest"));
    }
    REQUIRE((d.contains("cmps") && d["cmps"].is_object() && !d["cmps"].empty()));
    for (const auto &[object, component] : d["cmps"].items())
        CheckComponent(object, component, d, uniqueIds);
}

} // namespace

TEST_CASE("every device message of a bridge passes Home Assistant's rules")
{
    struct Case {
        const char *name;
        BridgeConfig config;
    };
    const std::vector<Case> cases = {
        {"a lab", Bridge("lab-1", {"desk-1", "desk-2", "desk-3"})},
        // Names whose entity ids need care: upper case, runs of '_' and '-',
        // a separator at either end, digits only.
        {"awkward kit names", Bridge("Lab__2", {"A__b", "x_", "-y", "42", "Desk-1-"})},
        {"one kit, another prefix",
         [] {
             // Changes prefix and base topic, so that a message with the usual values written into
             // it would fail the topic check.
             BridgeConfig c = Bridge("b", {"k"});
             c.mqtt.discoveryPrefix = "ha";
             c.mqtt.baseTopic = "lab/marlo";
             return c;
         }()},
    };
    for (const Case &c : cases) {
        CAPTURE(c.name);
        // Fresh for each bridge, shared by its devices: ids must differ within one bridge, while
        // these cases may repeat them between bridges.
        std::set<std::string> uniqueIds;
        std::set<std::string> identifiers;
        CheckDevice(BridgeDeviceDiscovery(c.config), c.config.mqtt.discoveryPrefix, uniqueIds,
                    identifiers);
        for (const KitConfig &kit : c.config.kits)
            CheckDevice(KitDeviceDiscovery(c.config, kit), c.config.mqtt.discoveryPrefix, uniqueIds,
                        identifiers);
        // One connectivity sensor for the bridge and 14 entities per kit, so the lab with three
        // kits gives 43. The fourteen are four sensors, eight keys, the bargraph and the display.
        CHECK(uniqueIds.size() == 1 + 14 * c.config.kits.size());
        // Every kit is reached through the bridge, which announces itself.
        for (const KitConfig &kit : c.config.kits) {
            const json d = json::parse(KitDeviceDiscovery(c.config, kit).payload);
            // Works only after the loop above has filled the set. As the set also holds the kit's
            // own identifier, the next check rules out a kit that names itself.
            CHECK(identifiers.count(d["dev"]["via_device"].get<std::string>()) == 1);
            CHECK(d["dev"]["via_device"] != d["dev"]["identifiers"][0]);
        }
    }
}

TEST_CASE("a kit's device message: its entities as they were, names people read")
{
    const BridgeConfig config = Bridge("lab-1", {"desk-1"});
    const Message m = KitDeviceDiscovery(config, config.kits[0]);
    CHECK(m.topic == "homeassistant/device/marlo_desk-1/config");
    const json d = json::parse(m.payload);
    CHECK(d["state_topic"] == "marlo/desk-1/state");
    CHECK(d["availability"] == json::parse(R"([{"topic":"marlo/bridge/lab-1/state"},
                          {"topic":"marlo/desk-1/availability"}])"));
    CHECK(d["dev"]["via_device"] == "marlo_bridge_lab-1");
    // (object, platform, name, default_entity_id): the unique_ids of the
    // per-entity topics, so entities and their history carry over.
    const std::vector<std::vector<std::string>> rows = {
        {"temperature", "sensor", "Temperature", "sensor.marlo_desk_1_temperature"},
        {"light", "sensor", "Light", "sensor.marlo_desk_1_light"},
        {"trim1", "sensor", "Trimmer 1", "sensor.marlo_desk_1_trim1"},
        {"trim2", "sensor", "Trimmer 2", "sensor.marlo_desk_1_trim2"},
        {"key0", "binary_sensor", "Key 0", "binary_sensor.marlo_desk_1_key0"},
        {"key7", "binary_sensor", "Key 7", "binary_sensor.marlo_desk_1_key7"},
        {"bargraph", "number", "Bargraph", "number.marlo_desk_1_bargraph"},
        {"display", "text", "Display", "text.marlo_desk_1_display"},
    };
    // The total covers the entities the table leaves out, since of the keys only the first and the
    // last are listed.
    CHECK(d["cmps"].size() == 14);
    for (const auto &row : rows) {
        CAPTURE(row[0]);
        const json &c = d["cmps"][row[0]];
        CHECK(c["p"] == row[1]);
        CHECK(c["name"] == row[2]);
        CHECK(c["default_entity_id"] == row[3]);
        // The unique id keeps the kit name as it is, marlo_desk-1_light, whereas the entity id
        // turns the hyphen into an underscore, marlo_desk_1_light.
        CHECK(c["unique_id"] == "marlo_desk-1_" + row[0]);
    }
    CHECK(d["cmps"]["temperature"]["suggested_display_precision"] == 1);
    // The display: its own raw topic and no template, so blanks stay.
    const json &display = d["cmps"]["display"];
    CHECK(display["state_topic"] == "marlo/desk-1/display");
    CHECK_FALSE(display.contains("value_template"));
    CHECK(display["command_topic"] == "marlo/desk-1/set/display");
    // Uses the same character class function as a source, so the test follows a change of the
    // allowed characters; the length stays fixed at none to four.
    CHECK(display["pattern"] == "^[" + DisplayCharacterClass() + "]{0,4}$");
    // The command topic ends in level although the component is called bargraph.
    CHECK(d["cmps"]["bargraph"]["command_topic"] == "marlo/desk-1/set/level");
}

TEST_CASE("the bridge's device: one connectivity sensor on its state topic")
{
    const BridgeConfig config = Bridge("lab-1", {"desk-1"});
    const Message m = BridgeDeviceDiscovery(config);
    CHECK(m.topic == "homeassistant/device/marlo_bridge_lab-1/config");
    const json d = json::parse(m.payload);
    CHECK(d["dev"]["identifiers"] == json::array({"marlo_bridge_lab-1"}));
    CHECK(d["dev"]["name"] == "marlo-bridge lab-1");
    CHECK(d["dev"]["model"] == "marlo-bridge");
    // Exactly one component, which also makes it valid to dereference begin() on the next line
    // without naming its key.
    REQUIRE(d["cmps"].size() == 1);
    const json &c = d["cmps"].begin().value();
    CHECK(c["p"] == "binary_sensor");
    CHECK(c["device_class"] == "connectivity");
    CHECK(c["state_topic"] == "marlo/bridge/lab-1/state");
    CHECK((c["payload_on"] == "online" && c["payload_off"] == "offline"));
    CHECK(c["default_entity_id"] == "binary_sensor.marlo_bridge_lab_1_connectivity");
}

TEST_CASE("legacy topics and the kit list's marker")
{
    // One topic per entity, with platform, kit and object as separate levels. The count equals a
    // kit's components, and first and last pin the order from temperature to display.
    const std::vector<std::string> legacy = LegacyDiscoveryTopics("homeassistant", "desk-1");
    CHECK(legacy.size() == 14);
    CHECK(legacy.front() == "homeassistant/sensor/marlo_desk-1/temperature/config");
    CHECK(legacy.back() == "homeassistant/text/marlo_desk-1/display/config");
    CHECK(json::parse(MigrateDiscoveryPayload) == json{{"migrate_discovery", true}});
    const BridgeConfig config = Bridge("lab-1", {"desk-1"});
    struct Row {
        const char *name;
        std::string list;
        bool devices;
    };
    // The first row ties the writer of the list to its reader. Text that is not JSON must give
    // false and not throw, and the last row shows that a discovery key alone is not enough: its
    // value counts.
    for (const Row &row : std::vector<Row>{
             {"this bridge's list", KitListPayload(config), true},
             {"a list from before device discovery",
              R"({"kits":["desk-1"],"discovery_prefix":"homeassistant"})", false},
             {"not JSON", "{kits", false},
             {"another marker", R"({"kits":[],"discovery":"entity"})", false},
         }) {
        CAPTURE(row.name);
        CHECK(KitListHasDeviceDiscovery(row.list) == row.devices);
    }
}

TEST_CASE("entity id slugs")
{
    // Letters become lower case, a run of other characters becomes one underscore, and none is
    // left at a part's ends. "A__b" gives a_b, "x_" gives x, and "-" leaves nothing, so the part
    // vanishes without a doubled underscore: marlo_light.
    const std::map<std::vector<std::string>, std::string> rows = {
        {{"marlo", "desk-1", "temperature"}, "marlo_desk_1_temperature"},
        {{"marlo", "A__b", "key0"}, "marlo_a_b_key0"},
        {{"marlo", "x_", "light"}, "marlo_x_light"},
        {{"marlo", "-", "light"}, "marlo_light"},
        {{"marlo_bridge", "Lab--2", "connectivity"}, "marlo_bridge_lab_2_connectivity"},
    };
    for (const auto &[parts, slug] : rows) {
        CAPTURE(slug);
        CHECK(EntitySlug(parts) == slug);
    }
}
