#include "marloctl/checkprobe.h"

#include "base/stopsignal.h"
#include "marloctl/checkreport.h"
#include "protocol/datagrams.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

namespace {

using Clock = SteadyClock;
using std::chrono::milliseconds;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One socket and a buffer that holds any datagram whole, so that lengths
// are seen as they were sent.
class Receiver {
public:
    explicit Receiver(SocketHandle socket) : m_socket(socket), m_buffer(65536) {}

    struct Taken {
        Clock::time_point at;
        Arrival arrival;
    };

    // The next datagram, if one comes before `end`.
    std::optional<Taken> next(Clock::time_point end)
    {
        for (;;) {
            const auto left = std::chrono::ceil<milliseconds>(end - Clock::now()).count();
            const ReceivedDatagram d =
                ReceiveDatagram(m_socket, m_buffer.data(), int(m_buffer.size()), 0,
                                int(std::max<long long>(left, 0)));
            if (d.length >= 0) {
                Taken t{Clock::now(), {}};
                t.arrival.length = d.length;
                t.arrival.source = d.source;
                std::memcpy(t.arrival.head.data(), m_buffer.data(),
                            std::min<std::size_t>(std::size_t(d.length), t.arrival.head.size()));
                return t;
            }
            if (Clock::now() >= end)
                return std::nullopt;
        }
    }

private:
    SocketHandle m_socket;
    std::vector<std::uint8_t> m_buffer;
};

class Prober {
public:
    Prober(const UdpSocket &socket, const sockaddr_in &device)
        : m_socket(socket), m_device(device), m_rx(socket.handle())
    {}

    // A failed send shows as a request nobody answered.
    Clock::time_point send(const std::vector<std::uint8_t> &bytes)
    {
        m_socket.sendTo(m_device, bytes.data(), bytes.size());
        return Clock::now();
    }

    // Every datagram until `end`, counted against `probe` sent at `sent`.
    void collect(Probe &probe, Clock::time_point sent, Clock::time_point end)
    {
        while (auto t = m_rx.next(end))
            probe.arrivals.push_back(stamped(*t, sent));
    }

    // Until the first datagram or `end`, and no further.
    void firstOnly(Probe &probe, Clock::time_point sent, Clock::time_point end)
    {
        if (auto t = m_rx.next(end))
            probe.arrivals.push_back(stamped(*t, sent));
    }

    // Until the first datagram or `end`; then whatever is already queued.
    void firstReply(Probe &probe, Clock::time_point sent, Clock::time_point end)
    {
        if (auto t = m_rx.next(end)) {
            probe.arrivals.push_back(stamped(*t, sent));
            collect(probe, sent, Clock::now());
        }
    }

    int discardUntil(Clock::time_point end)
    {
        int count = 0;
        while (m_rx.next(end))
            ++count;
        return count;
    }

    Receiver &receiver() { return m_rx; }

private:
    static Arrival stamped(const Receiver::Taken &t, Clock::time_point sent)
    {
        Arrival a = t.arrival;
        a.after = std::chrono::duration_cast<Micros>(t.at - sent);
        return a;
    }

    const UdpSocket &m_socket;
    sockaddr_in m_device;
    Receiver m_rx;
};

// The requests of the bad lengths: the good request's bytes, cut or repeated.
std::vector<std::uint8_t> badRequest(const std::vector<std::uint8_t> &good, int length)
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < length; ++i)
        bytes.push_back(good[std::size_t(i) % good.size()]);
    return bytes;
}

// The panel's quick poll: one exchange at a time on a grid of quickMs, each
// taking the first datagram within the panel's wait, a later one left queued
// for the next exchange as the panel leaves it. An exchange that overruns
// the grid moves the next request to the next grid point, as the panel's
// timer does.
void quickPhase(Prober &prober, Observations &seen, const CheckPlan &plan,
                const std::vector<std::uint8_t> &good, milliseconds drain)
{
    const auto start = Clock::now();
    auto due = start;
    for (int i = 0; i < plan.quickCount; ++i) {
        std::this_thread::sleep_until(due);
        Probe probe{good, {}};
        const auto sent = prober.send(good);
        prober.firstOnly(probe, sent, sent + milliseconds(plan.waitMs));
        seen.quick.push_back(std::move(probe));
        due = NextDeadline(due, milliseconds(plan.quickMs), Clock::now());
    }
    // Late replies still on their way are no answer to what comes next.
    prober.discardUntil(Clock::now() + drain);
    seen.quickSeconds = secondsSince(start);
}

Micros medianReply(const Observations &seen)
{
    std::vector<Micros> times;
    for (const Probe &p : seen.paced)
        if (p.answered())
            times.push_back(p.arrivals.front().after);
    if (times.empty())
        return Micros(0);
    std::nth_element(times.begin(), times.begin() + std::ptrdiff_t(times.size() / 2), times.end());
    return times[times.size() / 2];
}

} // namespace

Observations Observe(const UdpSocket &socket, const sockaddr_in &device, const CheckPlan &plan,
                     const std::vector<std::uint8_t> &good)
{
    Observations seen;
    seen.device = device;
    Prober prober(socket, device);
    const auto pace = milliseconds(plan.paceMs);
    const auto patience = milliseconds(plan.patienceMs);

    // The first request alone. A reply within the pace keeps the window open
    // to the pace for duplicates; a later one closes it.
    seen.first.request = good;
    auto sent = prober.send(good);
    prober.firstReply(seen.first, sent, sent + patience);
    if (seen.first.answered() && seen.first.arrivals.front().after < pace)
        prober.collect(seen.first, sent, sent + pace);

    auto start = Clock::now();
    for (int i = 0; i < plan.paceCount; ++i) {
        Probe probe{good, {}};
        const auto due = start + i * pace;
        sent = prober.send(good);
        prober.collect(probe, sent, due + pace);
        seen.paced.push_back(std::move(probe));
    }
    seen.pacedSeconds = secondsSince(start);

    // Twice the device's usual reply time, at least the panel's wait: how
    // long an answer to a bad request, or a late straggler, is waited for.
    const auto settle = std::clamp(std::chrono::duration_cast<milliseconds>(2 * medianReply(seen)),
                                   milliseconds(plan.waitMs), patience);
    quickPhase(prober, seen, plan, good, settle);

    // Retries are for a device that loses a request now and then; one that
    // has answered nothing yet gets a single try of each.
    const bool answersAtAll =
        seen.first.answered() || std::any_of(seen.paced.begin(), seen.paced.end(),
                                             [](const Probe &p) { return p.answered(); });
    const int goodAttempts = answersAtAll ? plan.goodAttempts : 1;
    const int coverageAttempts = answersAtAll ? plan.coverageAttempts : 1;

    // Bad requests, each followed by that wait, then a good one.
    start = Clock::now();
    for (const int length : plan.badLengths) {
        Probe probe{badRequest(good, length), {}};
        sent = prober.send(probe.request);
        prober.collect(probe, sent, sent + settle);
        seen.bad.push_back(std::move(probe));
    }
    for (int i = 0; i < goodAttempts; ++i) {
        Probe probe{good, {}};
        sent = prober.send(good);
        prober.firstReply(probe, sent, sent + patience);
        seen.good.push_back(std::move(probe));
        if (seen.good.back().answered())
            break;
    }
    seen.badSeconds = secondsSince(start);

    start = Clock::now();
    for (const auto &request : CoverageRequests()) {
        Observations::Coverage c{{request, {}}, 0};
        while (c.attempts < coverageAttempts && !c.probe.answered()) {
            ++c.attempts;
            sent = prober.send(request);
            prober.firstReply(c.probe, sent, sent + patience);
        }
        seen.coverage.push_back(std::move(c));
    }
    seen.coverageSeconds = secondsSince(start);

    seen.trailing = prober.discardUntil(Clock::now() + settle);
    return seen;
}

double ExpectedSeconds(const CheckPlan &plan)
{
    return double(plan.paceMs) * (plan.paceCount + 1) / 1000.0 +
           double(plan.quickMs) * plan.quickCount / 1000.0 +
           double(plan.waitMs) * (double(plan.badLengths.size()) + 1) / 1000.0;
}

int RunChecks(const CtlOptions &options, const RecordSource &source, std::FILE *out)
{
    const CheckPlan plan = options.quick ? CheckPlan::Quick() : CheckPlan::Full();
    UdpSocket socket(OpenDeviceSocket());
    const auto request = BuildRequest(MaxLevel, MaxLevel - options.level, options.display).bytes();
    ReportHeading heading{source, plan, ExpectedSeconds(plan), 0};
    if (options.format != OutputFormat::Json)
        WriteText(out, TextHeading(heading));

    const auto started = std::chrono::system_clock::now();
    const Observations seen =
        Observe(socket, source.device, plan, {request.begin(), request.end()});
    heading.elapsedSeconds =
        std::chrono::duration<double>(std::chrono::system_clock::now() - started).count();
    const std::vector<CheckResult> results = Evaluate(seen, plan);
    const int exitCode = CheckExitCode(results);

    WriteText(out, options.format == OutputFormat::Json ? JsonReport(heading, results)
                                                        : TextReport(results));
    if (!options.junitFile.empty() &&
        !WriteFile(options.junitFile, JunitReport(heading, results, started))) {
        std::fprintf(stderr, "marloctl: cannot write the JUnit report to %s\n",
                     options.junitFile.c_str());
        return ExitUsage;
    }
    return exitCode;
}
