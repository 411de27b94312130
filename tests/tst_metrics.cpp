// marlo-bridge's Prometheus exporter (src/bridge/metrics.h), driven as the
// poller drives it and read as a scrape reads it (the text exposition, which
// the bridge's HTTP server serves at /metrics: tests/web checks that path);
// promtool judges the exposition.

#include "bridge/metrics.h"

#include <doctest/doctest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;

namespace {

// One scrape as series -> value ("marlo_up{kit=\"a\"}" -> 1). A sample line
// holds the series and its value, nothing else: a third field would be a
// timestamp.
std::map<std::string, double> Scrape(const Metrics &metrics)
{
    std::string text;
    metrics.writeExposition(text);
    std::map<std::string, double> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t brace = line.rfind('}');
        const std::size_t space = line.find(' ', brace == std::string::npos ? 0 : brace);
        REQUIRE_MESSAGE(space != std::string::npos, line);
        const std::string value = line.substr(space + 1);
        CHECK_MESSAGE(value.find(' ') == std::string::npos, "a field after the value: " << line);
        samples[line.substr(0, space)] = std::stod(value);
    }
    return samples;
}

// How many series of the scrape carry kit="<kit>" in a family of readings.
int ReadingsOf(const std::map<std::string, double> &samples, const std::string &kit)
{
    int n = 0;
    for (const auto &[series, value] : samples) {
        const bool reading = series.rfind("marlo_temperature_celsius", 0) == 0 ||
                             series.rfind("marlo_light_ratio", 0) == 0 ||
                             series.rfind("marlo_trimmer_ratio", 0) == 0 ||
                             series.rfind("marlo_key_pressed", 0) == 0 ||
                             series.rfind("marlo_bargraph_level", 0) == 0;
        if (reading && series.find("kit=\"" + kit + "\"") != std::string::npos)
            ++n;
    }
    return n;
}

std::vector<MetricsKit> Kits(std::initializer_list<std::string> names)
{
    std::vector<MetricsKit> kits;
    for (const std::string &name : names)
        kits.push_back({name, 0});
    return kits;
}

// A good reply from `kit`, `roundTrip` after its request.
void Reply(Metrics &metrics, std::size_t kit, const PanelReadings &readings,
           std::chrono::steady_clock::duration roundTrip)
{
    metrics.pollEnded(kit, PollResult::Reply, &readings, roundTrip);
}

void Failed(Metrics &metrics, std::size_t kit, PollResult result)
{
    metrics.pollEnded(kit, result, nullptr, {});
}

// 23.5 degrees, light 50 %, trimmers 100 % and 7 %, keys 0, 1, 3 and 5 (a
// pattern that reads differently from either end).
const PanelReadings Desk{47, 50, 100, 7, 0x2B};

} // namespace

TEST_CASE("a reply shows the kit's readings in base units; a kit that never answered shows none")
{
    Metrics metrics({{"desk-1", 7}, {"quiet", 4}});
    Reply(metrics, 0, Desk, 3ms);
    const auto s = Scrape(metrics);

    const std::map<std::string, double> expected{
        {R"(marlo_up{kit="desk-1"})", 1},
        {R"(marlo_temperature_celsius{kit="desk-1"})", 23.5},
        {R"(marlo_light_ratio{kit="desk-1"})", 0.5},
        {R"(marlo_trimmer_ratio{kit="desk-1",trimmer="1"})", 1.0},
        {R"(marlo_trimmer_ratio{kit="desk-1",trimmer="2"})", 0.07},
        {R"(marlo_key_pressed{key="0",kit="desk-1"})", 1},
        {R"(marlo_key_pressed{key="1",kit="desk-1"})", 1},
        {R"(marlo_key_pressed{key="2",kit="desk-1"})", 0},
        {R"(marlo_key_pressed{key="3",kit="desk-1"})", 1},
        {R"(marlo_key_pressed{key="4",kit="desk-1"})", 0},
        {R"(marlo_key_pressed{key="5",kit="desk-1"})", 1},
        {R"(marlo_key_pressed{key="6",kit="desk-1"})", 0},
        {R"(marlo_key_pressed{key="7",kit="desk-1"})", 0},
        {R"(marlo_bargraph_level{kit="desk-1"})", 7},
        {R"(marlo_up{kit="quiet"})", 0},
        {R"(marlo_polls_total{kit="quiet",result="reply"})", 0},
        {R"(marlo_round_trip_seconds_count{kit="quiet"})", 0},
        {R"(marlo_bridge_mqtt_connected)", 0},
    };
    for (const auto &[series, value] : expected) {
        CAPTURE(series);
        REQUIRE(s.count(series) == 1);
        CHECK(s.at(series) == doctest::Approx(value));
    }
    CHECK(ReadingsOf(s, "desk-1") == 13); // temperature, light, 2 trimmers, 8 keys, bargraph
    CHECK(ReadingsOf(s, "quiet") == 0);
}

TEST_CASE("polls are counted by result, and good replies timed in the round-trip histogram")
{
    Metrics metrics(Kits({"desk-1"}));
    Reply(metrics, 0, Desk, 3ms);
    Reply(metrics, 0, Desk, 150ms);
    Failed(metrics, 0, PollResult::NoReply);
    Failed(metrics, 0, PollResult::Late);
    Failed(metrics, 0, PollResult::Late);
    Failed(metrics, 0, PollResult::Refused);
    Failed(metrics, 0, PollResult::Refused);
    Failed(metrics, 0, PollResult::Refused);
    const auto s = Scrape(metrics);

    const std::map<std::string, double> expected{
        {R"(marlo_polls_total{kit="desk-1",result="reply"})", 2},
        {R"(marlo_polls_total{kit="desk-1",result="no_reply"})", 1},
        {R"(marlo_polls_total{kit="desk-1",result="late"})", 2},
        {R"(marlo_polls_total{kit="desk-1",result="refused"})", 3},
        // 3 ms falls in (2.5 ms, 5 ms]; 150 ms on the bound of (125 ms, 150 ms].
        {R"(marlo_round_trip_seconds_bucket{kit="desk-1",le="0.0025"})", 0},
        {R"(marlo_round_trip_seconds_bucket{kit="desk-1",le="0.005"})", 1},
        {R"(marlo_round_trip_seconds_bucket{kit="desk-1",le="0.125"})", 1},
        {R"(marlo_round_trip_seconds_bucket{kit="desk-1",le="0.15"})", 2},
        {R"(marlo_round_trip_seconds_bucket{kit="desk-1",le="0.2"})", 2},
        {R"(marlo_round_trip_seconds_bucket{kit="desk-1",le="+Inf"})", 2},
        {R"(marlo_round_trip_seconds_count{kit="desk-1"})", 2},
        {R"(marlo_round_trip_seconds_sum{kit="desk-1"})", 0.153},
    };
    for (const auto &[series, value] : expected) {
        CAPTURE(series);
        REQUIRE(s.count(series) == 1);
        CHECK(s.at(series) == doctest::Approx(value));
    }
}

TEST_CASE("a kit offline: marlo_up 0 and no readings, until its next reply shows new ones")
{
    Metrics metrics({{"desk-1", 7}, {"desk-2", 3}});
    Reply(metrics, 0, Desk, 1ms);
    Reply(metrics, 1, Desk, 1ms);
    metrics.availabilityChanged(0, false);
    auto s = Scrape(metrics);
    CHECK(s.at(R"(marlo_up{kit="desk-1"})") == 0);
    CHECK(ReadingsOf(s, "desk-1") == 0);
    CHECK(s.at(R"(marlo_polls_total{kit="desk-1",result="reply"})") == 1);
    CHECK(s.at(R"(marlo_up{kit="desk-2"})") == 1); // the other kit keeps its own
    CHECK(ReadingsOf(s, "desk-2") == 13);

    metrics.outputsChanged(0, "HELP", 2); // while offline: shown with the next reply
    Reply(metrics, 0, PanelReadings{-10, 0, 0, 0, 0}, 1ms);
    s = Scrape(metrics);
    CHECK(s.at(R"(marlo_up{kit="desk-1"})") == 1);
    CHECK(ReadingsOf(s, "desk-1") == 13);
    CHECK(s.at(R"(marlo_temperature_celsius{kit="desk-1"})") == -5.0);
    CHECK(s.at(R"(marlo_bargraph_level{kit="desk-1"})") == 2);

    metrics.outputsChanged(1, "1234", 10); // while online: shown at once
    CHECK(Scrape(metrics).at(R"(marlo_bargraph_level{kit="desk-2"})") == 10);
}

TEST_CASE("the bridge's MQTT connection")
{
    Metrics metrics(std::vector<MetricsKit>{});
    CHECK(Scrape(metrics).at("marlo_bridge_mqtt_connected") == 0);
    metrics.mqttConnection(true);
    CHECK(Scrape(metrics).at("marlo_bridge_mqtt_connected") == 1);
    metrics.mqttConnection(false);
    CHECK(Scrape(metrics).at("marlo_bridge_mqtt_connected") == 0);
}

TEST_CASE("promtool check metrics finds nothing to report in a scrape")
{
    Metrics metrics(Kits({"desk-1", "quiet", "gone"}));
    Reply(metrics, 0, Desk, 3ms);
    Failed(metrics, 1, PollResult::NoReply);
    Reply(metrics, 2, Desk, 3ms);
    metrics.availabilityChanged(2, false);
    metrics.mqttConnection(true);
    std::string scrape;
    metrics.writeExposition(scrape);

    const std::string path = "tst_metrics.scrape";
    std::ofstream(path) << scrape;
    const std::string command = "promtool check metrics < " + path + " 2>&1";
    std::FILE *promtool = popen(command.c_str(), "r");
    REQUIRE(promtool);
    std::string report;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, promtool))
        report += buffer;
    const int status = pclose(promtool);
    INFO("the scrape: ", scrape);
    CHECK_MESSAGE(report.empty(), "promtool check metrics: " << report);
    CHECK(status == 0);
}
