#include "marloctl/checkprobe.h"

#include "base/stopsignal.h"
#include "marloctl/checkreport.h"
#include "protocol/datagrams.h"
#include "protocol/segments.h"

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
    Prober(const UdpSocket &socket, const sockaddr_in &device, Observations &seen)
        : m_socket(socket), m_device(device), m_rx(socket.handle()), m_seen(seen)
    {}

    // A failed send shows as a request nobody answered; why it failed is
    // kept for the report.
    Clock::time_point send(const std::vector<std::uint8_t> &bytes)
    {
        if (!m_socket.sendTo(m_device, bytes.data(), bytes.size()) && m_seen.sendFailures++ == 0)
            m_seen.sendError = UdpSocket::ErrorText(UdpSocket::LastError());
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

    // Every datagram until none has come for `quiet`, or until `end`.
    int discardUntilQuiet(milliseconds quiet, Clock::time_point end)
    {
        int count = 0;
        while (m_rx.next(std::min(Clock::now() + quiet, end)))
            ++count;
        return count;
    }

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
    Observations &m_seen;
};

// The requests of the bad lengths: the good request's bytes, cut or repeated.
std::vector<std::uint8_t> badRequest(const std::vector<std::uint8_t> &good, int length)
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < length; ++i)
        bytes.push_back(good[std::size_t(i) % good.size()]);
    return bytes;
}

// The longest the datagrams still on their way after the quick exchanges
// are waited for, a quiet spell at a time.
constexpr milliseconds StragglerLimit{5000};

// The panel's quick poll, each request with a new display and level as a
// user typing or moving the bargraph sends them: one exchange at a time on a
// grid of quickMs, each taking the first datagram within the panel's wait, a
// later one left queued for the next exchange as the panel leaves it. An
// exchange that overruns the grid moves the next request to the next grid
// point, as the panel's timer does. Then the same kind of requests at the
// panel's own pace, each with its window to the next.
void changesPhase(Prober &prober, Observations &seen, const CheckPlan &plan,
                  const std::vector<std::uint8_t> &good, milliseconds settle,
                  const ObserveHooks &hooks)
{
    const auto requests = ChangedRequests(good, plan.quickCount + plan.changedCount);
    const int total = int(requests.size());
    const auto start = Clock::now();
    auto due = start;
    for (int i = 0; i < plan.quickCount; ++i) {
        std::this_thread::sleep_until(due);
        hooks.step(7, i + 1, total);
        Probe probe{requests[std::size_t(i)], {}};
        const auto sent = prober.send(probe.request);
        prober.firstOnly(probe, sent, sent + milliseconds(plan.waitMs));
        seen.quick.push_back(std::move(probe));
        due = NextDeadline(due, milliseconds(plan.quickMs), Clock::now());
    }
    // Late replies still on their way are no answer to what comes next. A
    // device that left an exchange waiting may be working through a queue
    // of requests, a reply each time it takes: wait for as long as patience
    // lasts between them.
    const bool leftWaiting = std::any_of(seen.quick.begin(), seen.quick.end(),
                                         [](const Probe &p) { return !p.answered(); });
    seen.quickStragglers = prober.discardUntilQuiet(
        leftWaiting ? milliseconds(plan.patienceMs) : settle, Clock::now() + StragglerLimit);

    const auto pace = milliseconds(plan.paceMs);
    const auto paced = Clock::now();
    for (int i = 0; i < plan.changedCount; ++i) {
        hooks.step(7, plan.quickCount + i + 1, total);
        Probe probe{requests[std::size_t(plan.quickCount + i)], {}};
        const auto sent = prober.send(probe.request);
        prober.collect(probe, sent, paced + (i + 1) * pace);
        seen.changed.push_back(std::move(probe));
    }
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

bool anyAnswered(const std::vector<Probe> &probes)
{
    return std::any_of(probes.begin(), probes.end(), [](const Probe &p) { return p.answered(); });
}

// Twice the device's usual reply time, at least the panel's wait and at most
// the patience: how long an answer to a bad request, or a late straggler, is
// waited for.
milliseconds settleFor(Micros usual, const CheckPlan &plan)
{
    return std::clamp(std::chrono::ceil<milliseconds>(2 * usual), milliseconds(plan.waitMs),
                      milliseconds(plan.patienceMs));
}

} // namespace

Observations Observe(const UdpSocket &socket, const sockaddr_in &device, const CheckPlan &plan,
                     const std::vector<std::uint8_t> &good, const ObserveHooks &hooks)
{
    Observations seen;
    seen.device = device;
    Prober prober(socket, device, seen);
    const auto pace = milliseconds(plan.paceMs);
    auto patience = milliseconds(plan.patienceMs);

    // The first request alone. A reply within the pace keeps the window open
    // to the pace for duplicates; a later one closes it.
    seen.first.request = good;
    auto sent = prober.send(good);
    prober.firstReply(seen.first, sent, sent + patience);
    if (hooks.firstDone)
        hooks.firstDone(seen.first.answered() ? std::optional(seen.first.arrivals.front().after)
                                              : std::nullopt);
    if (seen.first.answered() && seen.first.arrivals.front().after < pace)
        prober.collect(seen.first, sent, sent + pace);

    auto start = Clock::now();
    for (int i = 0; i < plan.paceCount; ++i) {
        hooks.step(1, i + 1, plan.paceCount);
        Probe probe{good, {}};
        const auto due = start + i * pace;
        sent = prober.send(good);
        prober.collect(probe, sent, due + pace);
        seen.paced.push_back(std::move(probe));
    }
    seen.pacedSeconds = secondsSince(start);

    const auto settle = settleFor(medianReply(seen), plan);
    changesPhase(prober, seen, plan, good, settle, hooks);

    // Retries are for a device that loses a request now and then; one that
    // has answered nothing yet gets a single try of each, waited for no
    // longer than the panel waits.
    const bool answersAtAll = seen.first.answered() || anyAnswered(seen.paced) ||
                              anyAnswered(seen.quick) || anyAnswered(seen.changed);
    const int goodAttempts = answersAtAll ? plan.goodAttempts : 1;
    const int coverageAttempts = answersAtAll ? plan.coverageAttempts : 1;
    if (!answersAtAll)
        patience = milliseconds(plan.waitMs);

    // Bad requests, each followed by that wait, then a good one.
    start = Clock::now();
    const int badSteps = int(plan.badLengths.size()) + 1;
    for (const int length : plan.badLengths) {
        hooks.step(8, int(seen.bad.size()) + 1, badSteps);
        Probe probe{badRequest(good, length), {}};
        sent = prober.send(probe.request);
        prober.collect(probe, sent, sent + settle);
        seen.bad.push_back(std::move(probe));
    }
    for (int i = 0; i < goodAttempts; ++i) {
        hooks.step(8, badSteps, badSteps);
        Probe probe{good, {}};
        sent = prober.send(good);
        prober.firstReply(probe, sent, sent + patience);
        seen.good.push_back(std::move(probe));
        if (seen.good.back().answered())
            break;
    }
    seen.badSeconds = secondsSince(start);

    start = Clock::now();
    const auto coverage = CoverageRequests();
    for (const auto &request : coverage) {
        hooks.step(9, int(seen.coverage.size()) + 1, int(coverage.size()));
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

double ExpectedSeconds(const CheckPlan &plan, std::optional<Micros> reply)
{
    using std::chrono::duration;
    const auto s = [](auto t) { return duration<double>(t).count(); };
    const milliseconds wait(plan.waitMs), pace(plan.paceMs), quick(plan.quickMs);
    const bool silent = !reply;
    // A device that answers each request after `reply` (or never); the slots
    // of the quick exchanges are whole steps of the grid.
    const milliseconds patience = silent ? wait : milliseconds(plan.patienceMs);
    const milliseconds d = silent ? wait : std::chrono::ceil<milliseconds>(*reply);
    const milliseconds exchange = std::min(d, wait);
    const milliseconds slot = quick * (exchange / quick + 1);
    const milliseconds settle = silent ? wait : settleFor(*reply, plan);
    const double first = silent ? double(plan.patienceMs) / 1000 : s(std::max(d, pace));
    // Quick exchanges left waiting make the stragglers be waited for longer.
    const milliseconds stragglers = silent || d > wait ? milliseconds(plan.patienceMs) : settle;
    const auto coverage = double(CoverageRequests().size());
    return first + s(pace) * (plan.paceCount + plan.changedCount) + s(slot) * plan.quickCount +
           s(stragglers) + s(settle) * (double(plan.badLengths.size()) + 1) +
           (s(silent ? patience : std::min(d, patience))) * (1 + coverage);
}

int RunChecks(const CtlOptions &options, const RecordSource &source, std::FILE *out)
{
    // Found before anything is sent, so that a report that cannot be kept
    // never costs a run, nor hides its verdicts.
    if (!options.junitFile.empty() && !CanWriteFile(options.junitFile)) {
        std::fprintf(stderr, "marloctl: cannot write the JUnit report to %s\n",
                     options.junitFile.c_str());
        return ExitUsage;
    }
    const CheckPlan plan = options.quick ? CheckPlan::Quick() : CheckPlan::Full();
    UdpSocket socket(OpenDeviceSocket());
    const auto request = BuildRequest(MaxLevel, MaxLevel - options.level, options.display).bytes();
    ReportHeading heading{source, plan, 0, 0, false};
    const bool text = options.format != OutputFormat::Json;
    ProgressLine progress(TerminalProgress() ? stderr : nullptr);

    ObserveHooks hooks;
    hooks.firstDone = [&](std::optional<Micros> reply) {
        heading.expectedSeconds = ExpectedSeconds(plan, reply);
        heading.firstUnanswered = !reply;
        if (text)
            WriteText(out, TextHeading(heading));
    };
    hooks.progress = [&](int check, int done, int total) { progress.show(check, done, total); };

    const auto started = std::chrono::system_clock::now();
    const Observations seen =
        Observe(socket, source.device, plan, {request.begin(), request.end()}, hooks);
    progress.erase();
    heading.elapsedSeconds =
        std::chrono::duration<double>(std::chrono::system_clock::now() - started).count();
    const std::vector<CheckResult> results = Evaluate(seen, plan, options.expect);
    const int exitCode = CheckExitCode(results);

    WriteText(out, text ? TextReport(results) : JsonReport(heading, results));
    if (!options.junitFile.empty() &&
        !WriteFile(options.junitFile, JunitReport(heading, results, started))) {
        std::fprintf(stderr, "marloctl: cannot write the JUnit report to %s\n",
                     options.junitFile.c_str());
        return ExitUsage;
    }
    return exitCode;
}
