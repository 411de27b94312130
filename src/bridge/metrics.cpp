/*
 * Counts and stores what polling reports, and prints it as text when asked. pollEnded counts each
 * result and, for a good reply, also files the round trip in a histogram bucket, stores the
 * readings and then raises the kit's `shown` flag; availabilityChanged lowers that flag again.
 * writeExposition walks the same State, and its readings families pass over kits whose flag is
 * down. The constructor fixes the number and order of kits, so the index an event carries stays
 * good for the object's life.
 */
#include "bridge/metrics.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace {

constexpr int KeyCount = 8;
// Indexed by PollResult.
constexpr std::array<std::string_view, 4> PollResultNames{"reply", "no_reply", "refused", "late"};

// The round-trip histogram's upper bounds in nanoseconds and as its `le`
// labels: fine below 5 ms, where a loopback or LAN kit answers, then in 25 ms
// steps up to the 200 ms a reply may take before it counts as late.
constexpr std::array<std::int64_t, 13> BucketBoundsNs{
    500'000,    1'000'000,   2'500'000,   5'000'000,   10'000'000,  25'000'000, 50'000'000,
    75'000'000, 100'000'000, 125'000'000, 150'000'000, 175'000'000, 200'000'000};
// Entry i is BucketBoundsNs[i] written in seconds: 2'500'000 ns is "0.0025". A bound changed,
// added or removed in one array needs the same edit in the other, since only the position ties
// them.
constexpr std::array<std::string_view, 13> BucketLabels{
    "0.0005", "0.001", "0.0025", "0.005", "0.01",  "0.025", "0.05",
    "0.075",  "0.1",   "0.125",  "0.15",  "0.175", "0.2"};

// Enough for a value that stands alone; the ordering between a kit's readings and a scrape rests
// on `shown`.
constexpr auto Relaxed = std::memory_order_relaxed;

// What one kit shows. Written by the poll thread only; read by scrapes.
struct Kit {
    // Written only by the constructor, so scrapes can read this plain string without
    // synchronisation.
    std::string label; // kit="NAME", the name escaped
    std::atomic<int> level{0};
    std::atomic<bool> up{false};
    // The readings (and the last round trip) are shown: set after they are
    // stored (release), read before them (acquire).
    std::atomic<bool> shown{false};
    // The slot is the PollResult's numeric value.
    std::array<std::atomic<std::uint64_t>, PollResultNames.size()> polls{};
    std::atomic<std::int64_t> lastRoundTripNs{0};
    // In half degrees: 45 is printed as 22.5.
    std::atomic<int> temp{0};
    // photo, trim1 and trim2 are in hundredths, printed as ratios; keys is a mask with one bit per
    // key.
    std::atomic<unsigned> photo{0}, trim1{0}, trim2{0}, keys{0};
};

// A label value as the text format writes it: backslash, double quote and
// line feed escaped.
std::string LabelValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    // One pass over the input, so a backslash added as an escape is not itself escaped again.
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Numbers as Prometheus writes them: the shortest text that reads back as the
// same double (0.07, not 0.07000000000000001); integers without a point.
void AppendNumber(std::string &out, double value)
{
    // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of
    // room and its error code is not looked at.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void AppendNumber(std::string &out, std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, which fits.
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

double Seconds(std::int64_t ns)
{
    return static_cast<double>(ns) / 1e9;
}

void Family(std::string &out, std::string_view name, std::string_view type, std::string_view help)
{
    // The help text goes out as it is, so it must hold no line feed or backslash, which the format
    // would need escaped.
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// NAME{kit="..."[,EXTRA]} : the start of a kit's sample line, up to the value.
void Series(std::string &out, std::string_view name, const Kit &kit, std::string_view extra = {})
{
    // `extra` must come as a finished name="value" pair, as it is not escaped here. With
    // trimmer="1" the result has the form NAME{kit="...",trimmer="1"} and a space.
    out.append(name).append("{").append(kit.label);
    if (!extra.empty())
        out.append(",").append(extra);
    out.append("} ");
}

} // namespace

struct Metrics::State {
    explicit State(std::size_t count) : kits(count) {}

    // Kit holds atomics and can be neither copied nor moved, so the vector is built at its full
    // size and cannot be grown afterwards.
    std::vector<Kit> kits;
    std::atomic<bool> mqtt{false};
    // The bridge's round trips, every kit's good replies: a count per bucket
    // (not cumulative; the scrape adds them up) and the sum in nanoseconds.
    std::array<std::atomic<std::uint64_t>, BucketBoundsNs.size() + 1> buckets{};
    std::atomic<std::uint64_t> roundTripSumNs{0};

    // A family of the readings: its header, then a line per kit that shows
    // them (none when no kit does: the family is left out).
    template <typename WriteKit>
    void readingsFamily(std::string &out, std::string_view name, std::string_view help,
                        WriteKit write) const
    {
        // The header is written before it is known whether a kit has readings; `start` is where to
        // cut back to if none has.
        const std::size_t start = out.size();
        Family(out, name, "gauge", help);
        const std::size_t header = out.size();
        // The flag is read anew for each family, so a kit that goes offline during a scrape may
        // appear in the earlier families and be absent from the later ones.
        for (const Kit &kit : kits)
            if (kit.shown.load(std::memory_order_acquire))
                write(out, kit);
        if (out.size() == header)
            out.resize(start);
    }
};

Metrics::Metrics(const std::vector<MetricsKit> &kits)
    : m_state(std::make_unique<State>(kits.size()))
{
    for (std::size_t i = 0; i < kits.size(); ++i) {
        Kit &kit = m_state->kits[i];
        kit.label = "kit=\"" + LabelValue(kits[i].name) + "\"";
        kit.level.store(kits[i].level, Relaxed);
    }
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Metrics::~Metrics() = default;

void Metrics::writeExposition(std::string &out) const
{
    const State &s = *m_state;
    // An estimate that saves reallocations; the string still grows if the text is longer.
    out.reserve(out.size() + 2048 + s.kits.size() * 900);

    Family(out, "marlo_up", "gauge",
           "1 after a good reply from the kit, 0 after three polls in a row without one");
    for (const Kit &kit : s.kits) {
        Series(out, "marlo_up", kit);
        out.append(kit.up.load(Relaxed) ? "1\n" : "0\n");
    }

    Family(out, "marlo_polls_total", "counter",
           "Polls of the kit by how they ended, and datagrams refused (result=\"refused\")");
    // Same order as PollResultNames, since r picks both the label and the counter.
    static constexpr std::array<std::string_view, PollResultNames.size()> ResultLabels{
        R"(result="reply")", R"(result="no_reply")", R"(result="refused")", R"(result="late")"};
    for (const Kit &kit : s.kits)
        for (std::size_t r = 0; r < ResultLabels.size(); ++r) {
            Series(out, "marlo_polls_total", kit, ResultLabels[r]);
            AppendNumber(out, kit.polls[r].load(Relaxed));
            out += '\n';
        }

    s.readingsFamily(out, "marlo_last_round_trip_seconds",
                     "Time from the request to the kit's last good reply",
                     [](std::string &o, const Kit &kit) {
                         Series(o, "marlo_last_round_trip_seconds", kit);
                         AppendNumber(o, Seconds(kit.lastRoundTripNs.load(Relaxed)));
                         o += '\n';
                     });
    s.readingsFamily(out, "marlo_temperature_celsius",
                     "Temperature the kit measures, in 0.5 degree Celsius steps",
                     [](std::string &o, const Kit &kit) {
                         Series(o, "marlo_temperature_celsius", kit);
                         AppendNumber(o, kit.temp.load(Relaxed) / 2.0);
                         o += '\n';
                     });
    s.readingsFamily(out, "marlo_light_ratio", "Light on the kit's photo sensor, 0 (dark) to 1",
                     [](std::string &o, const Kit &kit) {
                         Series(o, "marlo_light_ratio", kit);
                         // Dividing by 100.0 keeps the fraction: 37 gives 0.37, where integer
                         // division would give 0.
                         AppendNumber(o, kit.photo.load(Relaxed) / 100.0);
                         o += '\n';
                     });
    s.readingsFamily(out, "marlo_trimmer_ratio", "Position of the kit's trimmer, 0 to 1",
                     [](std::string &o, const Kit &kit) {
                         Series(o, "marlo_trimmer_ratio", kit, R"(trimmer="1")");
                         AppendNumber(o, kit.trim1.load(Relaxed) / 100.0);
                         o += '\n';
                         Series(o, "marlo_trimmer_ratio", kit, R"(trimmer="2")");
                         AppendNumber(o, kit.trim2.load(Relaxed) / 100.0);
                         o += '\n';
                     });
    s.readingsFamily(out, "marlo_key_pressed", "1 while the kit's key is pressed, else 0",
                     [](std::string &o, const Kit &kit) {
                         static constexpr std::array<std::string_view, KeyCount> KeyLabels{
                             R"(key="0")", R"(key="1")", R"(key="2")", R"(key="3")",
                             R"(key="4")", R"(key="5")", R"(key="6")", R"(key="7")"};
                         const unsigned keys = kit.keys.load(Relaxed);
                         for (std::size_t k = 0; k < KeyLabels.size(); ++k) {
                             Series(o, "marlo_key_pressed", kit, KeyLabels[k]);
                             // Bit k is key k: a mask of 5 prints 1 for keys 0 and 2, and 0 for
                             // the others.
                             o.append((keys >> k) & 1 ? "1\n" : "0\n");
                         }
                     });
    s.readingsFamily(out, "marlo_bargraph_level",
                     "LEDs the bridge lights on the kit's bargraph, 0 to 10",
                     [](std::string &o, const Kit &kit) {
                         Series(o, "marlo_bargraph_level", kit);
                         // An int converts equally well to either AppendNumber overload, so the
                         // call needs the cast to compile; a whole double still prints without a
                         // point.
                         AppendNumber(o, static_cast<double>(kit.level.load(Relaxed)));
                         o += '\n';
                     });

    Family(out, "marlo_round_trip_seconds", "histogram",
           "Time from the request to a kit's good reply, every kit of the bridge");
    std::uint64_t cumulative = 0;
    // Bucket counts of 3, 1 and 2 are printed as 3, 4 and 6. The last turn is one past the labels
    // and becomes +Inf, the total.
    for (std::size_t b = 0; b < s.buckets.size(); ++b) {
        cumulative += s.buckets[b].load(Relaxed);
        out.append("marlo_round_trip_seconds_bucket{le=\"");
        out.append(b < BucketLabels.size() ? BucketLabels[b] : "+Inf");
        out.append("\"} ");
        AppendNumber(out, cumulative);
        out += '\n';
    }
    out.append("marlo_round_trip_seconds_sum ");
    // Loaded apart from the buckets, so a reply that lands during the scrape may be in the sum and
    // not yet in the count.
    AppendNumber(out, Seconds(static_cast<std::int64_t>(s.roundTripSumNs.load(Relaxed))));
    out.append("\nmarlo_round_trip_seconds_count ");
    AppendNumber(out, cumulative); // the +Inf bucket's, so that the two always agree
    out += '\n';

    Family(out, "marlo_bridge_mqtt_connected", "gauge",
           "1 while the bridge is connected to its MQTT broker, else 0");
    out.append(s.mqtt.load(Relaxed) ? "marlo_bridge_mqtt_connected 1\n"
                                    : "marlo_bridge_mqtt_connected 0\n");
}

void Metrics::pollEnded(std::size_t kit, PollResult result, const PanelReadings *readings,
                        std::chrono::steady_clock::duration roundTrip)
{
    State &s = *m_state;
    Kit &k = s.kits.at(kit);
    // The result is used as an index without a check: a new PollResult value needs a new entry in
    // PollResultNames and ResultLabels first.
    k.polls[static_cast<std::size_t>(result)].fetch_add(1, Relaxed);
    // Other results leave the last good readings as they are. A reply without readings is counted
    // but not timed.
    if (result != PollResult::Reply || !readings)
        return;
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(roundTrip).count();
    std::size_t bucket = 0;
    // Bounds are inclusive, as `le` demands: 500'000 ns falls in bucket 0, 500'001 in bucket 1,
    // and anything above 200'000'000 in the extra last one.
    while (bucket < BucketBoundsNs.size() && ns > BucketBoundsNs[bucket])
        ++bucket;
    s.buckets[bucket].fetch_add(1, Relaxed);
    // A negative duration adds 0; converted to unsigned it would wrap to a huge number.
    s.roundTripSumNs.fetch_add(static_cast<std::uint64_t>(ns > 0 ? ns : 0), Relaxed);

    k.lastRoundTripNs.store(ns, Relaxed);
    k.temp.store(readings->temp, Relaxed);
    k.photo.store(readings->photo, Relaxed);
    k.trim1.store(readings->trim1, Relaxed);
    k.trim2.store(readings->trim2, Relaxed);
    k.keys.store(readings->keys, Relaxed);
    // Must follow the stores above: raised earlier, it could let a scrape print the initial zeros
    // as a kit's first readings.
    k.shown.store(true, std::memory_order_release);
    k.up.store(true, Relaxed);
}

void Metrics::availabilityChanged(std::size_t kit, bool online)
{
    if (online)
        return; // the reply that brought it online has set marlo_up already
    Kit &k = m_state->kits.at(kit);
    k.up.store(false, Relaxed);
    // The stored values stay but are no longer printed; the next good reply overwrites them before
    // raising the flag again. Poll counts and the histogram are not reset.
    k.shown.store(false, std::memory_order_release);
}

void Metrics::outputsChanged(std::size_t kit, const std::string &, int level)
{
    // Stored for an offline kit too, and printed once its readings are shown again.
    m_state->kits.at(kit).level.store(level, Relaxed);
}

void Metrics::mqttConnection(bool connected)
{
    m_state->mqtt.store(connected, Relaxed);
}
