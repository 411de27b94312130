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

// A name from the previous list is cleared only if it is in neither the configured set nor another
// bridge's list. With a and b before and only a configured, b is cleared, unless lab-2 now lists
// b, because clearing it then would wipe topics that lab-2 still uses.
TEST_CASE("a kit is cleared only when nobody has it any more")
{
    struct Row {
        const char *what;
        std::vector<std::string> previous;
        std::set<std::string> configured;
        // Keyed by bridge id. One bridge listing the name is enough to keep it, and different kits
        // may be kept by different bridges, as when a goes to lab-2 and b to lab-3.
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
        // By default doctest prints a char pointer as an address, so the copy into a std::string
        // keeps the failing row readable.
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
        // Differs from the fallback passed to ParseKitList below, so the check on the prefix shows
        // that the payload's own value wins.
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
        // The 3 is skipped and its neighbours are kept: one bad entry does not void the list.
        const auto list = ParseKitList(R"({"kits": ["a", 3, "b"]})", "homeassistant");
        REQUIRE(list);
        CHECK(list->kits == std::vector<std::string>{"a", "b"});
        CHECK(list->discoveryPrefix == "homeassistant");
    }
    // These payloads must give no list at all, which a caller can tell apart from a list with no
    // kits. The loop stands outside the subcases, so doctest repeats it on each pass through the
    // test case.
    for (const std::string payload : {"", "{}", "[]", R"({"kits": "a"})", "not json"}) {
        CAPTURE(payload);
        CHECK_FALSE(ParseKitList(payload, "homeassistant"));
    }
}

// The owner is the single, non-empty level between the bridge prefix and the closing kits level.
// Any other shape gives an empty string: a/b has one level too many, and a double slash leaves the
// id empty.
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
    // Nothing set here names marlo, so the expected topics below depend on the default prefix.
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
    // Taken from the function itself instead of spelled out, so a topic added there must also turn
    // up in KitTopics.
    for (const std::string &topic : LegacyDiscoveryTopics("homeassistant", "desk-1"))
        CHECK(has(topic));
    // An empty discovery prefix leaves out every discovery topic. Comparing the whole vector also
    // fixes the order and rules out extras.
    const std::vector<std::string> without = KitTopics(topics, "", "desk-1");
    CHECK(without == std::vector<std::string>{"marlo/desk-1/state", "marlo/desk-1/availability",
                                              "marlo/desk-1/display"});
}

// Display and level are taken together or not at all: a good display with level 11, a level given
// as text or no level yields nothing. Other keys, such as temperature, are ignored, and blanks
// count as characters, so four spaces are a valid display.
TEST_CASE("outputs taken back from a retained state")
{
    struct Row {
        const char *what;
        const char *payload;
        bool taken;
        // Display and level are compared only when taken is true; in the other rows they are
        // filler.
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
        // REQUIRE ends the test case on a mismatch, so the optional is never dereferenced while
        // empty.
        REQUIRE(outputs.has_value() == row.taken);
        if (row.taken) {
            CHECK(outputs->display == std::string(row.display));
            CHECK(outputs->level == row.level);
        }
    }
}

namespace {

// The defaults make two kits with the same name equal, so a row spells out only what it changes.
KitConfig Kit(const char *name, const char *display = "1234", int level = 0,
              const char *host = "127.0.0.1", const char *serve = "")
{
    KitConfig kit;
    kit.name = name;
    kit.host = host;
    kit.display = display;
    kit.level = level;
    kit.serveText = serve;
    return kit;
}

BridgeConfig Lab(std::vector<KitConfig> kits)
{
    BridgeConfig config;
    config.kits = std::move(kits);
    return config;
}

} // namespace

// Kits are matched by name, not position, and the total is that of the new config. Replacing e
// with z is one removed and one added, not one changed. A differing display, level, host or serve
// text each marks its kit as changed, which gives the 4 for a to d.
TEST_CASE("a reload's line counts the kits added, removed and changed")
{
    const BridgeConfig before = Lab({Kit("a"), Kit("b"), Kit("c"), Kit("d"), Kit("e")});
    struct Row {
        const char *what;
        BridgeConfig next;
        const char *summary;
    };
    const Row rows[] = {
        {"the same file", before, "5 kits, none added, removed or changed"},
        {"one added, one removed", Lab({Kit("a"), Kit("b"), Kit("c"), Kit("d"), Kit("z")}),
         "5 kits (1 added, 1 removed, 0 changed)"},
        {"each way of changing a kit",
         Lab({Kit("a", "9999"), Kit("b", "1234", 3), Kit("c", "1234", 0, "127.0.0.2"),
              Kit("d", "1234", 0, "127.0.0.1", "127.0.0.1:6000"), Kit("e")}),
         "5 kits (0 added, 0 removed, 4 changed)"},
        {"the order alone is no change", Lab({Kit("e"), Kit("d"), Kit("c"), Kit("b"), Kit("a")}),
         "5 kits, none added, removed or changed"},
        {"down to one", Lab({Kit("a")}), "1 kit (0 added, 4 removed, 0 changed)"},
    };
    for (const Row &row : rows) {
        const std::string what = row.what;
        CAPTURE(what);
        CHECK(ReloadSummary(before, row.next) == row.summary);
    }
}

// CarryOutputs edits next in place and returns, for each kit in it, the index of the same kit in
// before, or nothing for a new one. Whether the file changed is judged against before's configured
// values, not against the live outputs.
TEST_CASE("a reload hands each kit's outputs on, unless the file changed them")
{
    // What the kits showed before the reload: a and b set over MQTT, c as
    // its file said.
    const BridgeConfig before = Lab({Kit("a", "1111", 1), Kit("b", "2222", 2), Kit("c")});
    // Parallel to before.kits: entry i holds what kit i was showing.
    const std::vector<KitCommand> outputs = {{"  HI", 7}, {"  LO", 8}, {"1234", 0}};
    // b's display changed in the file, d is new, c moved to the front.
    BridgeConfig next = Lab({Kit("c"), Kit("a", "1111", 1), Kit("b", "5555", 2), Kit("d", "4444")});

    const auto from = CarryOutputs(before, outputs, next);
    REQUIRE(from.size() == 4);
    CHECK(from[0] == std::optional<std::size_t>(2));
    CHECK(from[1] == std::optional<std::size_t>(0));
    // b still maps to its old index although its outputs are not carried over: the index says it
    // is the same kit, not that its outputs survived.
    CHECK(from[2] == std::optional<std::size_t>(1));
    CHECK_FALSE(from[3].has_value());

    struct Want {
        const char *display;
        int level;
    };
    // In the order of next. For a, the file still says 1111 and 1, so the live HI and 7 replace
    // them. For b, 2222 became 5555, so the live level 8 is dropped too and the file's 2 stays.
    const Want want[] = {
        {"1234", 0}, // as it was
        {"  HI", 7}, // what MQTT set survives
        {"5555", 2}, // the file's new display wins, and the file's level with it
        {"4444", 0}, // new: the file's
    };
    for (std::size_t i = 0; i < 4; ++i) {
        CAPTURE(i);
        CHECK(next.kits[i].display == want[i].display);
        CHECK(next.kits[i].level == want[i].level);
    }
}
