// marlo-bridge's Prometheus metrics (src/bridge/metrics.h), driven as the
// poller drives them; their text read from writeExposition, and over HTTP on
// 127.0.25.1 from the bridge's web server with metrics only ([metrics] listen,
// src/bridge/web.h), as Prometheus scrapes it; promtool judges the exposition.

#include "bridge/metrics.h"
#include "bridge/web.h"

#include <curl/curl.h>
#include <doctest/doctest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Response {
    long status = 0;
    std::string contentType;
    std::string body;
};

std::size_t Append(char *data, std::size_t size, std::size_t count, void *body)
{
    static_cast<std::string *>(body)->append(data, size * count);
    return size * count;
}

Response Get(int port, const std::string &path)
{
    CURL *curl = curl_easy_init();
    REQUIRE(curl);
    Response r;
    const std::string url = "http://127.0.25.1:" + std::to_string(port) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*"); // loopback, whatever the environment says
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    const CURLcode result = curl_easy_perform(curl);
    char *type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    r.contentType = type ? type : "";
    curl_easy_cleanup(curl);
    REQUIRE_MESSAGE(result == CURLE_OK, url << ": " << curl_easy_strerror(result));
    return r;
}

std::string Text(const Metrics &metrics)
{
    std::string text;
    metrics.writeExposition(text);
    return text;
}

// One scrape as series -> value ("marlo_up{kit=\"a\"}" -> 1). A sample line
// holds the series and its value, nothing else: a third field would be a
// timestamp. Every series once.
std::map<std::string, double> Scrape(const Metrics &metrics)
{
    std::map<std::string, double> samples;
    std::istringstream lines(Text(metrics));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t brace = line.rfind('}');
        const std::size_t space = line.find(' ', brace == std::string::npos ? 0 : brace);
        REQUIRE_MESSAGE(space != std::string::npos, line);
        const std::string value = line.substr(space + 1);
        CHECK_MESSAGE(value.find(' ') == std::string::npos, "a field after the value: " << line);
        CHECK_MESSAGE(samples.count(line.substr(0, space)) == 0, "twice: " << line);
        samples[line.substr(0, space)] = std::stod(value);
    }
    return samples;
}

// How many series of the scrape carry kit="<kit>" in a family of readings
// (the last round trip among them: it, too, is shown only while the kit answers).
int ReadingsOf(const std::map<std::string, double> &samples, const std::string &kit)
{
    int n = 0;
    for (const auto &[series, value] : samples) {
        const bool reading = series.rfind("marlo_temperature_celsius", 0) == 0 ||
                             series.rfind("marlo_light_ratio", 0) == 0 ||
                             series.rfind("marlo_trimmer_ratio", 0) == 0 ||
                             series.rfind("marlo_key_pressed", 0) == 0 ||
                             series.rfind("marlo_bargraph_level", 0) == 0 ||
                             series.rfind("marlo_last_round_trip_seconds", 0) == 0;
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

// promtool's verdict on an exposition: what it reports (nothing when it is
// clean) and its exit status.
std::pair<std::string, int> Promtool(const std::string &text, const std::string &file)
{
    std::ofstream(file) << text;
    const std::string command = "promtool check metrics < " + file + " 2>&1";
    std::FILE *promtool = popen(command.c_str(), "r");
    REQUIRE(promtool);
    std::string report;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, promtool))
        report += buffer;
    const int status = pclose(promtool);
    return {report, status};
}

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
        {R"(marlo_key_pressed{kit="desk-1",key="0"})", 1},
        {R"(marlo_key_pressed{kit="desk-1",key="1"})", 1},
        {R"(marlo_key_pressed{kit="desk-1",key="2"})", 0},
        {R"(marlo_key_pressed{kit="desk-1",key="3"})", 1},
        {R"(marlo_key_pressed{kit="desk-1",key="4"})", 0},
        {R"(marlo_key_pressed{kit="desk-1",key="5"})", 1},
        {R"(marlo_key_pressed{kit="desk-1",key="6"})", 0},
        {R"(marlo_key_pressed{kit="desk-1",key="7"})", 0},
        {R"(marlo_bargraph_level{kit="desk-1"})", 7},
        {R"(marlo_last_round_trip_seconds{kit="desk-1"})", 0.003},
        {R"(marlo_up{kit="quiet"})", 0},
        {R"(marlo_polls_total{kit="quiet",result="reply"})", 0},
        {R"(marlo_bridge_mqtt_connected)", 0},
    };
    for (const auto &[series, value] : expected) {
        CAPTURE(series);
        REQUIRE(s.count(series) == 1);
        CHECK(s.at(series) == doctest::Approx(value));
    }
    CHECK(ReadingsOf(s, "desk-1") ==
          14); // temperature, light, 2 trimmers, 8 keys, bargraph, round trip
    CHECK(ReadingsOf(s, "quiet") == 0);
}

TEST_CASE("polls are counted by result per kit; good replies timed in the bridge's one histogram")
{
    Metrics metrics(Kits({"desk-1", "desk-2"}));
    Reply(metrics, 0, Desk, 3ms);
    Reply(metrics, 0, Desk, 150ms);
    Reply(metrics, 1, Desk, 400us);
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
        {R"(marlo_polls_total{kit="desk-2",result="reply"})", 1},
        {R"(marlo_polls_total{kit="desk-2",result="refused"})", 0},
        {R"(marlo_last_round_trip_seconds{kit="desk-1"})", 0.15},
        {R"(marlo_last_round_trip_seconds{kit="desk-2"})", 0.0004},
        // 0.4 ms in the first bucket; 3 ms in (2.5 ms, 5 ms]; 150 ms on the
        // bound of (125 ms, 150 ms]. Buckets count every kit's replies.
        {R"(marlo_round_trip_seconds_bucket{le="0.0005"})", 1},
        {R"(marlo_round_trip_seconds_bucket{le="0.0025"})", 1},
        {R"(marlo_round_trip_seconds_bucket{le="0.005"})", 2},
        {R"(marlo_round_trip_seconds_bucket{le="0.125"})", 2},
        {R"(marlo_round_trip_seconds_bucket{le="0.15"})", 3},
        {R"(marlo_round_trip_seconds_bucket{le="0.2"})", 3},
        {R"(marlo_round_trip_seconds_bucket{le="+Inf"})", 3},
        {R"(marlo_round_trip_seconds_count)", 3},
        {R"(marlo_round_trip_seconds_sum)", 0.1534},
    };
    for (const auto &[series, value] : expected) {
        CAPTURE(series);
        REQUIRE(s.count(series) == 1);
        CHECK(s.at(series) == doctest::Approx(value));
    }
    for (const auto &[series, value] : s) {
        const bool perKit = series.rfind("marlo_round_trip_seconds", 0) == 0 &&
                            series.find("kit=") != std::string::npos;
        CHECK_MESSAGE(!perKit, "a round-trip series per kit: " << series);
    }
}

TEST_CASE("numbers as Prometheus writes them, label values escaped, every family once")
{
    // A name with each character the text format escapes.
    Metrics metrics({{"lab \"A\"\\2\nB", 3}});
    Reply(metrics, 0, PanelReadings{47, 7, 29, 57, 0}, 70ms);
    const std::string text = Text(metrics);
    INFO("the exposition:\n", text);

    SUBCASE("the shortest text that reads back as the value")
    {
        for (const std::string line :
             {R"(marlo_light_ratio{kit="lab \"A\"\\2\nB"} 0.07)",
              R"(marlo_trimmer_ratio{kit="lab \"A\"\\2\nB",trimmer="1"} 0.29)",
              R"(marlo_trimmer_ratio{kit="lab \"A\"\\2\nB",trimmer="2"} 0.57)",
              R"(marlo_temperature_celsius{kit="lab \"A\"\\2\nB"} 23.5)",
              R"(marlo_last_round_trip_seconds{kit="lab \"A\"\\2\nB"} 0.07)",
              R"(marlo_bargraph_level{kit="lab \"A\"\\2\nB"} 3)",
              R"(marlo_round_trip_seconds_sum 0.07)"}) {
            CAPTURE(line);
            CHECK(text.find("\n" + line + "\n") != std::string::npos);
        }
    }
    SUBCASE("# HELP and # TYPE once per family, its samples right after them")
    {
        std::map<std::string, int> types;
        std::string family;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("# TYPE ", 0) == 0) {
                family = line.substr(7, line.find(' ', 7) - 7);
                ++types[family];
            } else if (line[0] != '#') {
                CAPTURE(line);
                CHECK(line.rfind(family, 0) == 0);
            }
        }
        CHECK(types.size() == 10);
        for (const auto &[name, count] : types) {
            CAPTURE(name);
            CHECK(count == 1);
            CHECK(text.find("# HELP " + name + " ") != std::string::npos);
        }
    }
    SUBCASE("promtool reads it without a complaint")
    {
        const auto [report, status] = Promtool(text, "tst_metrics.escaped");
        CHECK_MESSAGE(report.empty(), "promtool check metrics: " << report);
        CHECK(status == 0);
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
    CHECK(ReadingsOf(s, "desk-2") == 14);

    metrics.outputsChanged(0, "HELP", 2); // while offline: shown with the next reply
    Reply(metrics, 0, PanelReadings{-10, 0, 0, 0, 0}, 1ms);
    s = Scrape(metrics);
    CHECK(s.at(R"(marlo_up{kit="desk-1"})") == 1);
    CHECK(ReadingsOf(s, "desk-1") == 14);
    CHECK(s.at(R"(marlo_temperature_celsius{kit="desk-1"})") == -5.0);
    CHECK(s.at(R"(marlo_bargraph_level{kit="desk-1"})") == 2);

    metrics.outputsChanged(1, "1234", 10); // while online: shown at once
    CHECK(Scrape(metrics).at(R"(marlo_bargraph_level{kit="desk-2"})") == 10);

    metrics.availabilityChanged(0, false); // every kit offline: the readings' families left out
    metrics.availabilityChanged(1, false);
    const std::string text = Text(metrics);
    CHECK(text.find("marlo_temperature_celsius") == std::string::npos);
    CHECK(text.find("marlo_last_round_trip_seconds") == std::string::npos);
}

TEST_CASE("the bridge's MQTT connection")
{
    Metrics metrics({});
    CHECK(Scrape(metrics).at("marlo_bridge_mqtt_connected") == 0);
    metrics.mqttConnection(true);
    CHECK(Scrape(metrics).at("marlo_bridge_mqtt_connected") == 1);
    metrics.mqttConnection(false);
    CHECK(Scrape(metrics).at("marlo_bridge_mqtt_connected") == 0);
}

TEST_CASE("a thousand kits, every one answering: at most 1,000 bytes a kit, promtool silent")
{
    std::vector<MetricsKit> kits;
    for (int k = 0; k < 1000; ++k)
        kits.push_back({"lab-kit-" + std::to_string(k), 10});
    Metrics metrics(kits);
    for (std::size_t k = 0; k < kits.size(); ++k) {
        for (int poll = 0; poll < 1000; ++poll) // counters of five digits
            Failed(metrics, k, PollResult::Refused);
        Reply(metrics, k, PanelReadings{-462, 99, 33, 67, 0xFF}, 123456789ns);
    }
    const std::string text = Text(metrics);
    CHECK(text.size() <= 1000 * kits.size());
    const auto [report, status] = Promtool(text, "tst_metrics.thousand");
    CHECK_MESSAGE(report.empty(), "promtool check metrics: " << report);
    CHECK(status == 0);
}

namespace {

// The bridge's web server as [metrics] listen sets it up: /metrics and a
// landing page, no kits of its own.
struct MetricsOnly {
    std::vector<KitConfig> kits;
    WebSide server;
    MetricsOnly(const std::string &listen, const Metrics &metrics)
        : server(Setup(listen, metrics), kits, [](std::size_t, const KitCommand &) {})
    {}
    static WebSide::Setup Setup(const std::string &listen, const Metrics &metrics)
    {
        WebSide::Setup setup;
        setup.listen = listen;
        setup.page = false;
        setup.metrics = &metrics;
        return setup;
    }
    int port() const { return server.port(); }
};

} // namespace

TEST_CASE("served over HTTP: the exposition at /metrics, a page at / that links to it, 404 else")
{
    Metrics metrics(Kits({"desk-1", "quiet", "gone"}));
    Reply(metrics, 0, Desk, 3ms);
    Failed(metrics, 1, PollResult::NoReply);
    Reply(metrics, 2, Desk, 3ms);
    metrics.availabilityChanged(2, false);
    metrics.mqttConnection(true);
    MetricsOnly server("127.0.25.1:0", metrics);

    const Response r = Get(server.port(), "/metrics");
    REQUIRE(r.status == 200);
    CHECK(r.contentType == "text/plain; version=0.0.4; charset=utf-8");
    CHECK(r.body == Text(metrics));
    const auto [report, status] = Promtool(r.body, "tst_metrics.scrape");
    INFO("the scrape: ", r.body);
    CHECK_MESSAGE(report.empty(), "promtool check metrics: " << report);
    CHECK(status == 0);

    const Response page = Get(server.port(), "/");
    CHECK(page.status == 200);
    CHECK(page.contentType.rfind("text/html", 0) == 0);
    CHECK(page.body.find(R"(<a href="/metrics">)") != std::string::npos);
    for (const std::string path : {"/nothing", "/metrics/x", "/metricsx"}) {
        CAPTURE(path);
        CHECK(Get(server.port(), path).status == 404);
    }
}

TEST_CASE("an address it cannot listen on is an error that names it")
{
    Metrics metrics({});
    MetricsOnly first("127.0.25.1:0", metrics);
    const std::string taken = "127.0.25.1:" + std::to_string(first.port());
    for (const std::string &listen : {taken, std::string("127.0.25.1:port")}) {
        CAPTURE(listen);
        try {
            MetricsOnly second(listen, metrics);
            FAIL("it listens on " << listen);
        } catch (const std::runtime_error &e) {
            CHECK(std::string(e.what()).find(listen) != std::string::npos);
        }
    }
}
