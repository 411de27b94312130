// The bridge's rules for a lab that changes (src/bridge/lifecycle.h): which
// kits a bridge may clear, which topics it clears, which outputs it takes
// back after a restart. The same rules against a real broker are in
// tests/bridge/test_lifecycle.py.

#include "bridge/lifecycle.h"

#include <doctest/doctest.h>

#include <algorithm>

namespace {

using Lists = std::map<std::string, std::set<std::string>>;

} // namespace

TEST_CASE("a kit is cleared only when nobody has it any more")
{
    struct Row {
        const char *what;
        std::vector<std::string> previous;
        std::set<std::string> configured;
        Lists others;
        std::vector<std::string> cleared;
    };
    const Row rows[] = {
        {"nothing changed", {"a", "b"}, {"a", "b"}, {}, {}},
        {"a kit removed", {"a", "b"}, {"a"}, {}, {"b"}},
        {"a kit moved to another bridge", {"a", "b"}, {"a"}, {{"lab-2", {"b"}}}, {}},
        {"another bridge has other kits", {"a", "b"}, {"a"}, {{"lab-2", {"c"}}}, {"b"}},
        {"every kit moved away", {"a", "b"}, {}, {{"lab-2", {"a"}}, {"lab-3", {"b"}}}, {}},
        {"a kit added", {"a"}, {"a", "z"}, {}, {}},
        {"a name listed twice is cleared once", {"b", "b"}, {}, {}, {"b"}},
        {"the order of the previous list kept", {"c", "a", "b"}, {}, {}, {"c", "a", "b"}},
    };
    for (const Row &row : rows) {
        const std::string what = row.what;
        CAPTURE(what);
        CHECK(KitsToClear(row.previous, row.configured, row.others) == row.cleared);
    }
}

TEST_CASE("a kit list read back")
{
    SUBCASE("the bridge's own payload")
    {
        BridgeConfig config;
        config.bridgeId = "lab-1";
        config.mqtt.discoveryPrefix = "ha";
        config.kits.resize(2);
        config.kits[0].name = "desk-1";
        config.kits[1].name = "desk-2";
        const auto list = ParseKitList(KitListPayload(config), "homeassistant");
        REQUIRE(list);
        CHECK(list->kits == std::vector<std::string>{"desk-1", "desk-2"});
        CHECK(list->discoveryPrefix == "ha");
    }
    SUBCASE("no prefix given: the current one")
    {
        const auto list = ParseKitList(R"({"kits": ["a", 3, "b"]})", "homeassistant");
        REQUIRE(list);
        CHECK(list->kits == std::vector<std::string>{"a", "b"});
        CHECK(list->discoveryPrefix == "homeassistant");
    }
    for (const std::string payload : {"", "{}", "[]", R"({"kits": "a"})", "not json"}) {
        CAPTURE(payload);
        CHECK_FALSE(ParseKitList(payload, "homeassistant"));
    }
}

TEST_CASE("the owner of a kit list topic")
{
    struct Row {
        const char *topic;
        const char *owner;
    };
    const Row rows[] = {
        {"marlo/bridge/lab-1/kits", "lab-1"},
        {"marlo/bridge/lab-1/state", ""},
        {"marlo/bridge/a/b/kits", ""},
        {"marlo/bridge//kits", ""},
        {"other/bridge/lab-1/kits", ""},
        {"marlo/desk-1/state", ""},
        {"marlo/bridge/kits", ""},
    };
    for (const Row &row : rows) {
        const std::string topic = row.topic;
        CAPTURE(topic);
        CHECK(KitListOwner("marlo", row.topic) == row.owner);
    }
}

TEST_CASE("every retained topic of a kit is cleared")
{
    BridgeConfig config;
    config.bridgeId = "lab-1";
    const Topics topics(config);
    const std::vector<std::string> all = KitTopics(topics, "homeassistant", "desk-1");
    auto has = [&](const std::string &topic) {
        return std::find(all.begin(), all.end(), topic) != all.end();
    };
    for (const char *topic : {"marlo/desk-1/state", "marlo/desk-1/availability",
                              "marlo/desk-1/display", "homeassistant/device/marlo_desk-1/config",
                              "homeassistant/sensor/marlo_desk-1/temperature/config",
                              "homeassistant/text/marlo_desk-1/display/config"}) {
        const std::string shown = topic;
        CAPTURE(shown);
        CHECK(has(topic));
    }
    for (const std::string &topic : LegacyDiscoveryTopics("homeassistant", "desk-1"))
        CHECK(has(topic));
    const std::vector<std::string> without = KitTopics(topics, "", "desk-1");
    CHECK(without == std::vector<std::string>{"marlo/desk-1/state", "marlo/desk-1/availability",
                                              "marlo/desk-1/display"});
}

TEST_CASE("outputs taken back from a retained state")
{
    struct Row {
        const char *what;
        const char *payload;
        bool taken;
        const char *display;
        int level;
    };
    const Row rows[] = {
        {"a state", R"({"temperature": 23.5, "display": "  HI", "level": 7})", true, "  HI", 7},
        {"blanks only", R"({"display": "    ", "level": 0})", true, "    ", 0},
        {"level out of range", R"({"display": "  HI", "level": 11})", false, "", 0},
        {"a character the kit cannot show", R"({"display": "WWWW", "level": 1})", false, "", 0},
        {"no level", R"({"display": "  HI"})", false, "", 0},
        {"level as text", R"({"display": "  HI", "level": "3"})", false, "", 0},
        {"cleared", "", false, "", 0},
        {"not json", "online", false, "", 0},
    };
    for (const Row &row : rows) {
        const std::string what = row.what;
        CAPTURE(what);
        const auto outputs = OutputsFromState(row.payload);
        REQUIRE(outputs.has_value() == row.taken);
        if (row.taken) {
            CHECK(outputs->display == std::string(row.display));
            CHECK(outputs->level == row.level);
        }
    }
}
