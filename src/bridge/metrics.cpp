#include "bridge/metrics.h"

#include <CivetServer.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

namespace {

constexpr int KeyCount = 8;
// Indexed by PollResult.
constexpr std::array<const char *, 4> PollResultNames{"reply", "no_reply", "refused", "late"};

// Fine below 5 ms, where a loopback or LAN kit answers, then in 25 ms steps
// up to the 200 ms a reply may take before it counts as late.
const Histogram::BucketBoundaries RoundTripBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01,  0.025, 0.05,
                                                   0.075,  0.1,   0.125,  0.15,  0.175, 0.2};

// The page at /: a scrape target's usual landing page, a link to /metrics.
constexpr const char LandingPage[] =
    "<!DOCTYPE html>\n<html><head><title>marlo-bridge</title></head>\n"
    "<body><h1>marlo-bridge</h1>\n<p><a href=\"/metrics\">Metrics</a></p></body></html>\n";

// The exposer serves only the paths metrics are registered at; civetweb asks
// this callback first about every request, so it answers "/" itself and
// leaves everything else (0) to the exposer.
int ServeLandingPage(mg_connection *connection)
{
    const mg_request_info *request = mg_get_request_info(connection);
    if (std::strcmp(request->local_uri, "/") != 0)
        return 0;
    const bool head = std::strcmp(request->request_method, "HEAD") == 0;
    if (!head && std::strcmp(request->request_method, "GET") != 0)
        return 0;
    mg_printf(connection,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Content-Length: %zu\r\nConnection: close\r\n\r\n",
              sizeof LandingPage - 1);
    if (!head)
        mg_write(connection, LandingPage, sizeof LandingPage - 1);
    return 200;
}

// The series that exist only while the kit answers.
struct Readings {
    Gauge *temperature;
    Gauge *light;
    std::array<Gauge *, 2> trimmers;
    std::array<Gauge *, KeyCount> keys;
    Gauge *level;
};

struct Kit {
    std::string name;
    int level; // what the bridge sends to the kit's bargraph
    Gauge *up;
    std::array<Counter *, PollResultNames.size()> polls;
    Histogram *roundTrip;
    std::optional<Readings> readings;
    // A served kit's series, indexed by ServedResult; null when not served.
    std::array<Counter *, 3> servedRequests{};
    Gauge *servedClients = nullptr;
};

} // namespace

struct Metrics::State {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

    Family<Gauge> &temperature =
        prometheus::BuildGauge()
            .Name("marlo_temperature_celsius")
            .Help("Temperature the kit measures, in 0.5 degree Celsius steps")
            .Register(*registry);
    Family<Gauge> &light = prometheus::BuildGauge()
                               .Name("marlo_light_ratio")
                               .Help("Light on the kit's photo sensor, 0 (dark) to 1")
                               .Register(*registry);
    Family<Gauge> &trimmer = prometheus::BuildGauge()
                                 .Name("marlo_trimmer_ratio")
                                 .Help("Position of the kit's trimmer, 0 to 1")
                                 .Register(*registry);
    Family<Gauge> &key = prometheus::BuildGauge()
                             .Name("marlo_key_pressed")
                             .Help("1 while the kit's key is pressed, else 0")
                             .Register(*registry);
    Family<Gauge> &level = prometheus::BuildGauge()
                               .Name("marlo_bargraph_level")
                               .Help("LEDs the bridge lights on the kit's bargraph, 0 to 10")
                               .Register(*registry);
    Family<Gauge> &up =
        prometheus::BuildGauge()
            .Name("marlo_up")
            .Help("1 after a good reply from the kit, 0 after three polls in a row without one")
            .Register(*registry);
    Family<Counter> &polls = prometheus::BuildCounter()
                                 .Name("marlo_polls_total")
                                 .Help("Polls of the kit by how they ended, and datagrams "
                                       "refused (result=\"refused\")")
                                 .Register(*registry);
    Family<Histogram> &roundTrip = prometheus::BuildHistogram()
                                       .Name("marlo_round_trip_seconds")
                                       .Help("Time from the request to the kit's good reply")
                                       .Register(*registry);
    Family<Gauge> &mqttFamily =
        prometheus::BuildGauge()
            .Name("marlo_bridge_mqtt_connected")
            .Help("1 while the bridge is connected to its MQTT broker, else 0")
            .Register(*registry);
    Gauge &mqtt = mqttFamily.Add({});
    Family<Gauge> &servedClients = prometheus::BuildGauge()
                                       .Name("marlo_served_clients")
                                       .Help("Clients of the served kit heard in the last 5 s")
                                       .Register(*registry);
    Family<Counter> &servedRequests =
        prometheus::BuildCounter()
            .Name("marlo_served_requests_total")
            .Help("Datagrams on the served kit's port: answered, silent (the kit offline) or "
                  "refused (not a request a panel sends)")
            .Register(*registry);

    std::vector<Kit> kits;
    CivetCallbacks callbacks;
    std::optional<prometheus::Exposer> exposer;

    void showReadings(Kit &kit)
    {
        const prometheus::Labels labels{{"kit", kit.name}};
        Readings r{};
        r.temperature = &temperature.Add(labels);
        r.light = &light.Add(labels);
        for (std::size_t i = 0; i < r.trimmers.size(); ++i)
            r.trimmers[i] = &trimmer.Add({{"kit", kit.name}, {"trimmer", std::to_string(i + 1)}});
        for (std::size_t i = 0; i < r.keys.size(); ++i)
            r.keys[i] = &key.Add({{"kit", kit.name}, {"key", std::to_string(i)}});
        r.level = &level.Add(labels);
        r.level->Set(kit.level);
        kit.readings = r;
    }

    void withdrawReadings(Kit &kit)
    {
        if (!kit.readings)
            return;
        temperature.Remove(kit.readings->temperature);
        light.Remove(kit.readings->light);
        for (Gauge *g : kit.readings->trimmers)
            trimmer.Remove(g);
        for (Gauge *g : kit.readings->keys)
            key.Remove(g);
        level.Remove(kit.readings->level);
        kit.readings.reset();
    }
};

Metrics::Metrics(const std::string &listen, const std::vector<MetricsKit> &kits)
    : m_state(std::make_unique<State>())
{
    State &s = *m_state;
    s.kits.reserve(kits.size());
    for (const MetricsKit &config : kits) {
        const std::string &name = config.name;
        Kit kit{name, config.level, &s.up.Add({{"kit", name}}), {}, nullptr, std::nullopt,
                {},   nullptr};
        for (std::size_t r = 0; r < PollResultNames.size(); ++r)
            kit.polls[r] = &s.polls.Add({{"kit", name}, {"result", PollResultNames[r]}});
        kit.roundTrip = &s.roundTrip.Add({{"kit", name}}, RoundTripBuckets);
        if (config.served) {
            const char *results[] = {"answered", "silent", "refused"}; // by ServedResult
            for (std::size_t r = 0; r < kit.servedRequests.size(); ++r)
                kit.servedRequests[r] =
                    &s.servedRequests.Add({{"kit", name}, {"result", results[r]}});
            kit.servedClients = &s.servedClients.Add({{"kit", name}});
        }
        s.kits.push_back(std::move(kit));
    }
    s.callbacks.begin_request = ServeLandingPage;
    try {
        s.exposer.emplace(std::vector<std::string>{"listening_ports", listen, "num_threads", "2"},
                          &s.callbacks);
    } catch (const std::exception &e) {
        throw std::runtime_error("cannot serve metrics on " + listen + ": " + e.what());
    }
    s.exposer->RegisterCollectable(s.registry);
}

Metrics::~Metrics() = default;

int Metrics::port() const
{
    const std::vector<int> ports = m_state->exposer->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
}

void Metrics::pollEnded(std::size_t kit, PollResult result, const PanelReadings *readings,
                        std::chrono::steady_clock::duration roundTrip)
{
    Kit &k = m_state->kits.at(kit);
    k.polls[static_cast<std::size_t>(result)]->Increment();
    if (result != PollResult::Reply || !readings)
        return;
    k.roundTrip->Observe(std::chrono::duration<double>(roundTrip).count());
    if (!k.readings)
        m_state->showReadings(k);
    Readings &r = *k.readings;
    r.temperature->Set(readings->temp / 2.0);
    r.light->Set(readings->photo / 100.0);
    r.trimmers[0]->Set(readings->trim1 / 100.0);
    r.trimmers[1]->Set(readings->trim2 / 100.0);
    for (std::size_t i = 0; i < r.keys.size(); ++i)
        r.keys[i]->Set((readings->keys >> i) & 1);
    k.up->Set(1);
}

void Metrics::availabilityChanged(std::size_t kit, bool online)
{
    if (online)
        return; // the reply that brought it online has set marlo_up already
    Kit &k = m_state->kits.at(kit);
    k.up->Set(0);
    m_state->withdrawReadings(k);
}

void Metrics::outputsChanged(std::size_t kit, const std::string &, int level)
{
    Kit &k = m_state->kits.at(kit);
    k.level = level;
    if (k.readings)
        k.readings->level->Set(level);
}

void Metrics::mqttConnection(bool connected)
{
    m_state->mqtt.Set(connected ? 1 : 0);
}

void Metrics::servedRequest(std::size_t kit, ServedResult result)
{
    Kit &k = m_state->kits.at(kit);
    if (Counter *counter = k.servedRequests[static_cast<std::size_t>(result)])
        counter->Increment();
}

void Metrics::servedClients(std::size_t kit, std::size_t clients)
{
    Kit &k = m_state->kits.at(kit);
    if (k.servedClients)
        k.servedClients->Set(static_cast<double>(clients));
}
