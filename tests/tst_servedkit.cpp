// The served kit's decisions without sockets: which datagrams are requests,
// which requests are a client's change, when a client is gone, and the
// connect/disconnect lines at most one a second; and the change log's lines,
// at most a burst a second.

#include "bridge/changelog.h"
#include "bridge/servedkit.h"
#include "link/udpsocket.h"
#include "protocol/datagrams.h"

#include <doctest/doctest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using Clock = ServedKit::Clock;
using std::chrono::milliseconds;

const Clock::time_point T0{};

sockaddr_in client(std::uint16_t port, std::uint32_t address = 0x7F000001)
{
    return Ipv4Address(address, port);
}

std::array<std::uint8_t, 5> panelRequest(int level, const char *text)
{
    return BuildRequest(10, 10 - level, text).bytes();
}

ServedKit::Decision ask(ServedKit &kit, const sockaddr_in &from,
                        const std::array<std::uint8_t, 5> &bytes, Clock::time_point now)
{
    return kit.request(from, bytes.data(), int(bytes.size()), now);
}

} // namespace

TEST_CASE("segment bytes read back as the text the panel typed")
{
    struct Row {
        const char *name;
        std::array<std::uint8_t, 4> segments;
        const char *text; // nullptr: refused
    };
    const Row rows[] = {
        {"digits", {0x06, 0x5B, 0x4F, 0x66}, "1234"},
        {"blank, minus, underscore", {0x00, 0x40, 0x08, 0x3F}, " -_0"},
        {"letters", {0x77, 0x7C, 0x39, 0x5E}, "ABCD"},
        {"shared patterns among letters read as letters", {0x6D, 0x5B, 0x73, 0x54}, "SZPN"},
        {"shared patterns among digits read as digits", {0x6D, 0x5B, 0x06, 0x3F}, "5210"},
        {"a pattern no character has", {0x06, 0x01, 0x4F, 0x66}, nullptr},
        {"the decimal point bit", {0x86, 0x5B, 0x4F, 0x66}, nullptr},
        {"all bars lit but the point", {0x7F, 0x7F, 0x7F, 0x7F}, "8888"},
        {"all bits", {0xFF, 0x00, 0x00, 0x00}, nullptr},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        const auto text = SegmentsText(row.segments);
        if (row.text) {
            REQUIRE(text);
            CHECK(*text == row.text);
        } else {
            CHECK(!text);
        }
    }
    // Every text the panel can send reads back to bytes the kit is sent alike.
    for (const char *typed : {"HELP", "S0SZ", "-_ 9", "YUOL"}) {
        const auto bytes = BuildRequest(10, 10, typed).bytes();
        const auto text = SegmentsText({bytes[1], bytes[2], bytes[3], bytes[4]});
        REQUIRE(text);
        CHECK(BuildRequest(10, 10, *text).bytes() == bytes);
    }
}

TEST_CASE("datagrams that are no panel request are refused and remember no client")
{
    struct Row {
        const char *name;
        std::vector<std::uint8_t> bytes;
    };
    const Row rows[] = {
        {"empty", {}},
        {"four bytes", {0x00, 0x06, 0x5B, 0x4F}},
        {"six bytes", {0x00, 0x06, 0x5B, 0x4F, 0x66, 0x00}},
        {"nine bytes (a reply)", std::vector<std::uint8_t>(9, 0)},
        {"level 11", {0x0B, 0x06, 0x5B, 0x4F, 0x66}},
        {"level 255", {0xFF, 0x06, 0x5B, 0x4F, 0x66}},
        {"segment bytes no text makes", {0x00, 0x06, 0x5B, 0x4F, 0x01}},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        ServedKit kit("k");
        const auto d = kit.request(client(40000), row.bytes.data(), int(row.bytes.size()), T0);
        CHECK(d.result == ServedResult::Refused);
        CHECK(!d.command);
        CHECK(kit.clients() == 0);
    }
    ServedKit kit("k");
    CHECK(kit.request(client(40000), nullptr, -1, T0).result == ServedResult::Refused); // too long
    CHECK(kit.clients() == 0);
    CHECK(!kit.logLine(T0));
}

TEST_CASE("a client's first request is its baseline; each change is a command, a repeat none")
{
    ServedKit kit("k");
    const sockaddr_in a = client(40000);
    const sockaddr_in b = client(40001);

    // Whatever a client asks for first changes nothing: a watcher, or a panel
    // that was there before the bridge restarted, repeats it for ever.
    auto d = ask(kit, a, panelRequest(3, "4ABC"), T0);
    CHECK(d.result == ServedResult::Answered);
    CHECK(!d.command);
    CHECK(kit.clients() == 1);

    d = ask(kit, a, panelRequest(3, "4ABC"), T0 + milliseconds(500));
    CHECK(d.result == ServedResult::Answered);
    CHECK(!d.command); // the same request again

    d = ask(kit, a, panelRequest(3, "2345"), T0 + milliseconds(1000));
    REQUIRE(d.command);
    CHECK(d.command->display == std::string("2345"));
    CHECK(!d.command->level); // only what changed
    CHECK(d.command->source == "served client 127.0.0.1:40000");

    d = ask(kit, a, panelRequest(7, "2345"), T0 + milliseconds(1500));
    REQUIRE(d.command);
    CHECK(!d.command->display);
    CHECK(d.command->level == 7);

    // Another port of the same host is another client, with a baseline of
    // its own: its first request is none of the first client's changes.
    d = ask(kit, b, panelRequest(0, "1234"), T0 + milliseconds(1600));
    CHECK(!d.command);
    CHECK(kit.clients() == 2);
    d = ask(kit, b, panelRequest(0, "HELP"), T0 + milliseconds(1700));
    REQUIRE(d.command);
    CHECK(d.command->display == std::string("HELP"));
    CHECK(!d.command->level);
    CHECK(d.command->source == "served client 127.0.0.1:40001");

    // Two clients with different texts: neither repeats a change.
    for (int i = 0; i < 4; ++i) {
        CHECK(!ask(kit, a, panelRequest(7, "2345"), T0 + milliseconds(2000 + i * 500)).command);
        CHECK(!ask(kit, b, panelRequest(0, "HELP"), T0 + milliseconds(2100 + i * 500)).command);
    }
    // A refused request changes nothing, not even what counts as the last one.
    const std::array<std::uint8_t, 5> bad{0x07, 0x01, 0x01, 0x01, 0x01};
    CHECK(ask(kit, a, bad, T0 + milliseconds(4200)).result == ServedResult::Refused);
    CHECK(!ask(kit, a, panelRequest(7, "2345"), T0 + milliseconds(4300)).command);

    // A copy of the table (a reload hands it on) keeps each baseline.
    ServedKit carried = kit;
    CHECK(!ask(carried, a, panelRequest(7, "2345"), T0 + milliseconds(4400)).command);
    CHECK(ask(carried, a, panelRequest(7, "2346"), T0 + milliseconds(4500)).command);
}

TEST_CASE("a client is gone 5 s after its last request; coming back is a first request again")
{
    ServedKit kit("k");
    const sockaddr_in a = client(40000);
    const sockaddr_in b = client(40001);
    ask(kit, a, panelRequest(0, "1234"), T0);
    ask(kit, b, panelRequest(0, "1234"), T0 + milliseconds(3000));
    CHECK(kit.expire(T0 + milliseconds(4999)) == 0);
    CHECK(kit.expire(T0 + milliseconds(5000)) == 1);
    CHECK(kit.clients() == 1);
    CHECK(kit.expire(T0 + milliseconds(7999)) == 0);
    CHECK(kit.expire(T0 + milliseconds(8000)) == 1);
    CHECK(kit.clients() == 0);
    // Back after that: a first request again, its new baseline.
    CHECK(!ask(kit, a, panelRequest(0, "HELP"), T0 + milliseconds(9000)).command);
    CHECK(kit.logLine(T0 + milliseconds(9000))->find("connected") != std::string::npos);
}

TEST_CASE("at most MaxClients are remembered; one more is refused until one has gone")
{
    ServedKit kit("k");
    for (std::size_t i = 0; i < ServedKit::MaxClients; ++i)
        CHECK(ask(kit, client(std::uint16_t(10000 + i)), panelRequest(0, "1234"), T0).result ==
              ServedResult::Answered);
    CHECK(ask(kit, client(9999), panelRequest(0, "1234"), T0).result == ServedResult::Refused);
    CHECK(kit.clients() == ServedKit::MaxClients);
    // Those already known go on being answered.
    CHECK(ask(kit, client(10000), panelRequest(0, "1234"), T0 + milliseconds(4000)).result ==
          ServedResult::Answered);
    kit.expire(T0 + milliseconds(5000));
    CHECK(kit.clients() == 1);
    CHECK(ask(kit, client(9999), panelRequest(0, "1234"), T0 + milliseconds(5000)).result ==
          ServedResult::Answered);
}

TEST_CASE("connects and disconnects: one line names the client, many are counted, one a second")
{
    ServedKit kit("desk-1");
    ask(kit, client(40000), panelRequest(0, "1234"), T0);
    auto line = kit.logLine(T0);
    REQUIRE(line);
    CHECK(*line == "kit desk-1: client 127.0.0.1:40000 connected; 1 now");
    CHECK(!kit.logLine(T0 + milliseconds(10))); // nothing new

    // Fifty more within the second: held back, then one line with the counts.
    for (std::uint16_t i = 0; i < 50; ++i)
        ask(kit, client(std::uint16_t(41000 + i)), panelRequest(0, "1234"), T0 + milliseconds(100));
    CHECK(!kit.logLine(T0 + milliseconds(100)));
    CHECK(!kit.logLine(T0 + milliseconds(999)));
    line = kit.logLine(T0 + milliseconds(1000));
    REQUIRE(line);
    CHECK(*line ==
          "kit desk-1: 50 clients connected, 0 gone (the last: 127.0.0.1:41049 connected); 51 now");

    kit.expire(T0 + milliseconds(5000)); // the first client
    line = kit.logLine(T0 + milliseconds(5000));
    REQUIRE(line);
    CHECK(*line == "kit desk-1: client 127.0.0.1:40000 gone (5 s without a request); 50 now");
    kit.expire(T0 + milliseconds(5100));
    CHECK(!kit.logLine(T0 + milliseconds(5100)));
    line = kit.logLine(T0 + milliseconds(6000));
    REQUIRE(line);
    CHECK(line->find("0 clients connected, 50 gone") != std::string::npos);
    CHECK(line->find("; 0 now") != std::string::npos);
}

TEST_CASE("the change log names each change's source, at most a burst a second, the rest counted")
{
    ChangeLog log;
    auto lines = log.changed("alpha", "display \"  88\", level 8", "MQTT", T0);
    REQUIRE(lines.size() == 1);
    CHECK(lines[0] == "kit alpha: display \"  88\", level 8, set by MQTT");
    CHECK(log.changed("alpha", "level 3", "", T0)[0] == "kit alpha: level 3, set by the bridge");

    // A flood within the second: the burst told, the rest held back.
    std::size_t told = 2;
    for (int i = 0; i < 1000; ++i) {
        const std::string source =
            i % 2 ? "MQTT" : "served client 127.0.0.1:" + std::to_string(40000 + i % 7);
        told +=
            log.changed(i % 3 ? "alpha" : "beta", "display \"" + std::to_string(1000 + i) + "\"",
                        source, T0 + milliseconds(i / 2))
                .size();
    }
    CHECK(told == ChangeLog::Burst);
    CHECK(!log.heldBack(T0 + milliseconds(999)));
    const auto held = log.heldBack(T0 + milliseconds(1000));
    REQUIRE(held);
    CHECK(held->find(std::to_string(1000 + 2 - ChangeLog::Burst) + " more changes") == 0);
    CHECK(held->find("on kits alpha (") != std::string::npos);
    CHECK(held->find("beta (") != std::string::npos);
    CHECK(held->find("by MQTT (496), served client 127.0.0.1:") != std::string::npos);
    CHECK(held->find(") and 5 more; the last") != std::string::npos); // eight sources, three named
    CHECK(held->find("the last: kit beta: display \"1999\", set by MQTT") != std::string::npos);
    CHECK(held->size() < 400); // short, whatever the flood
    CHECK(!log.heldBack(T0 + milliseconds(2500)));

    // The held-back line opened a window: one more line fits until it is full.
    std::size_t next = 0;
    for (int i = 0; i < 20; ++i)
        next += log.changed("alpha", "level 1", "MQTT", T0 + milliseconds(1100)).size();
    CHECK(next == ChangeLog::Burst - 1);
    // The first change of a later window brings the held-back line before its own.
    lines = log.changed("beta", "level 2", "MQTT", T0 + milliseconds(2100));
    REQUIRE(lines.size() == 2);
    CHECK(lines[0].find("11 more changes") == 0);
    CHECK(lines[1] == "kit beta: level 2, set by MQTT");
}
