#include "sim/headlessrunner.h"

#include "base/openfiles.h"
#include "base/stopsignal.h"
#include "base/texts.h"
#include "link/epollset.h"
#include "protocol/datagrams.h"
#include "sim/inputanimation.h"
#include "sim/replayclock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

// A count with thousands separated by commas: 41,225.
std::string grouped(unsigned long long n)
{
    std::string digits = std::to_string(n);
    for (auto at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, 1, ',');
    return digits;
}

// Ignored datagrams of one kit, counted exactly and told at most once a
// second per kind (empty, other lengths), so a flood of foreign traffic
// writes a few lines instead of one per datagram. The first of a quiet spell
// is told at once; the rest wait until a second has passed since the kind's
// last line.
class IgnoredLog {
public:
    using Clock = std::chrono::steady_clock;

    void count(std::size_t length)
    {
        Kind &kind = m_kinds[length == 0 ? 0 : 1];
        ++kind.count;
        kind.smallest = std::min(kind.smallest, length);
        kind.largest = std::max(kind.largest, length);
    }

    // Prints the lines that are due; every pending one with `all` (on exit).
    void report(Clock::time_point now, bool all = false)
    {
        for (std::size_t k = 0; k < 2; ++k) {
            Kind &kind = m_kinds[k];
            if (kind.count == 0 || (!all && kind.lastLine && now - *kind.lastLine < Second))
                continue;
            std::string line = ClockText(std::chrono::system_clock::now()) + " ignored " +
                               grouped(kind.count) + ' ';
            if (k == 0) {
                line += kind.count == 1 ? "empty datagram" : "empty datagrams";
            } else if (kind.count == 1) {
                line += "datagram of another length";
            } else {
                line += "datagrams of other lengths";
            }
            line += " in the last second";
            if (k == 1)
                line += kind.smallest == kind.largest
                            ? ", " + grouped(kind.largest) + " bytes"
                            : ", sizes " + grouped(kind.smallest) + " to " + grouped(kind.largest);
            std::printf("%s\n", line.c_str());
            kind = Kind{};
            kind.lastLine = now;
        }
    }

    // Milliseconds until a pending line is due; nothing when none waits.
    std::optional<int> msUntilDue(Clock::time_point now) const
    {
        std::optional<int> soonest;
        for (const Kind &kind : m_kinds) {
            if (kind.count == 0)
                continue;
            const auto left = kind.lastLine ? *kind.lastLine + Second - now : Clock::duration{};
            const auto ms =
                std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0);
            soonest = std::min<int>(soonest.value_or(INT_MAX), int(ms));
        }
        return soonest;
    }

private:
    static constexpr std::chrono::seconds Second{1};
    struct Kind {
        unsigned long long count = 0;
        std::size_t smallest = SIZE_MAX, largest = 0;
        std::optional<Clock::time_point> lastLine;
    };
    Kind m_kinds[2];
};

// "1 request", "2 requests".
std::string counted(unsigned long long n, const char *one, const char *many)
{
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

using Clock = std::chrono::steady_clock;

// Gives the kit what it measures when a request arrives `now`: the animation's
// inputs (from `phaseS` seconds into it) or the recording's record in force.
// The one kit and every kit of a lab take this same path.
void prepareKit(VirtualKit &kit, const SimOptions &options, const KitReplay *replay,
                Clock::time_point started, double phaseS, Clock::time_point now)
{
    if (options.animate) {
        const std::chrono::duration<double> elapsed = now - started;
        kit.setInputs(AnimatedInputs(options.inputs, elapsed.count() + phaseS));
    }
    if (replay)
        replay->apply(kit, now);
}

struct LabKit {
    std::unique_ptr<VirtualKit> kit;
    std::unique_ptr<KitServer> server;
    std::optional<KitReplay> replay; // from its own offset into the recording
    double phaseS = 0;               // where its animation starts
    unsigned long long lastSecond = 0;
};

// The kits of one process, each bound, and the epoll set that waits on all
// their sockets (kit k's tagged k).
struct Lab {
    std::vector<LabKit> kits;
    EpollSet poller;
};

// Opens `options.kits` kits from the --bind address on, each replaying
// `recording` (when there is one) from its own offset, as if started at
// `started`. Nothing with a message and the exit code when the range leaves
// loopback, the open-file limit is too low or a socket cannot be bound.
std::unique_ptr<Lab> openLab(const SimOptions &options, const ReplayLog *recording,
                             Clock::time_point started, std::string &error, int &exitCode)
{
    exitCode = UsageExitCode;
    const std::uint64_t last = std::uint64_t(options.bindAddress) + options.kits - 1;
    if ((options.bindAddress >> 24) != 127 || (last >> 24) != 127) {
        const std::uint32_t failing =
            (options.bindAddress >> 24) != 127 ? options.bindAddress : 0x80000000u;
        error = "--kits " + std::to_string(options.kits) + " from " +
                AddressText(options.bindAddress) + ": " + AddressText(failing) +
                " is outside 127.0.0.0/8; many kits live on loopback addresses only";
        return nullptr;
    }
    const Faults &f = options.faults;
    const std::uint64_t perKit = (f.from || f.replyPort) ? 2 : 1;
    if (!RaiseOpenFileLimit(options.kits * perKit + 16, std::to_string(options.kits) + " kits",
                            error)) {
        error += ": ask for fewer kits or raise that limit";
        return nullptr;
    }

    exitCode = 1;
    auto lab = std::make_unique<Lab>();
    if (!lab->poller.isOpen()) {
        error = lab->poller.openError();
        return nullptr;
    }
    lab->kits.resize(options.kits);
    std::optional<ReplayClock> spread; // where each kit starts in the recording
    if (recording)
        spread.emplace(*recording, options.speed, options.loop);
    for (unsigned k = 0; k < options.kits; ++k) {
        Faults faults = f;
        if (faults.seed) // each kit its own draws, the same for the same seed
            faults.seed = *faults.seed + k;
        LabKit &kit = lab->kits[k];
        kit.kit = std::make_unique<VirtualKit>(options.inputs, faults);
        kit.server = std::make_unique<KitServer>(*kit.kit);
        if (!kit.server->open(options.bindAddress + k, options.bindPort, error))
            return nullptr;
        // Kit k's animation runs 37 s ahead of kit k-1 (and the seed moves
        // them all), so neighbours differ in every input.
        kit.phaseS = 37.0 * k + (f.seed ? double(*f.seed % 1000) : 0.0);
        if (recording)
            kit.replay.emplace(*recording, options.speed, options.loop, started, spread->offset(k));
        if (!lab->poller.add(kit.server->socket(), k, error)) {
            error = "kit " + AddressText(kit.server->localAddress()) + ": " + error;
            return nullptr;
        }
    }
    return lab;
}

// Totals over all kits, for the summary lines and the final line.
struct LabCount {
    unsigned long long requests = 0, answered = 0, dropped = 0, silent = 0, ignored = 0;

    void add(const KitAnswer &a)
    {
        switch (a.kind) {
        case KitAnswer::Kind::Ignored:
            ++ignored;
            return;
        case KitAnswer::Kind::Reply:
            ++answered;
            break;
        case KitAnswer::Kind::Dropped:
            ++dropped;
            break;
        case KitAnswer::Kind::Silent:
            ++silent;
            break;
        }
        ++requests;
    }
    void add(const LabCount &c)
    {
        requests += c.requests;
        answered += c.answered;
        dropped += c.dropped;
        silent += c.silent;
        ignored += c.ignored;
    }
    // "3 requests (2 answered, 1 dropped), 0 ignored"; a replaying lab also
    // counts the requests its replayed outages left unanswered.
    std::string text(bool replaying) const
    {
        std::string line = counted(requests, "request", "requests") + " (" +
                           std::to_string(answered) + " answered, " + std::to_string(dropped) +
                           " dropped";
        if (replaying)
            line += ", " + std::to_string(silent) +
                    (silent == 1 ? " in a replayed outage" : " in replayed outages");
        return line + "), " + std::to_string(ignored) + " ignored";
    }
};

// The line for a second in which datagrams arrived: what came, and the kit
// that took the most requests ("...; busiest 127.1.0.2 with 2"). Moves every
// kit's count on to the next second.
std::string summaryLine(const LabCount &second, std::vector<LabKit> &kits, bool replaying)
{
    const LabKit *busiest = nullptr;
    unsigned long long most = 0;
    for (LabKit &kit : kits) {
        const unsigned long long taken = kit.kit->requests() - kit.lastSecond;
        kit.lastSecond = kit.kit->requests();
        if (taken > most) {
            most = taken;
            busiest = &kit;
        }
    }
    std::string line =
        ClockText(std::chrono::system_clock::now()) + " last second: " + second.text(replaying);
    if (busiest)
        line += "; busiest " + AddressText(busiest->server->localAddress()) + " with " +
                std::to_string(most);
    return line;
}

// N kits, one thread: every socket in one epoll set. A summary line for each
// second in which datagrams arrived, a line per request only when asked.
int RunManyKits(const SimOptions &options, const ReplayLog *recording)
{
    const auto started = Clock::now();
    std::string error;
    int failed = 0;
    const std::unique_ptr<Lab> lab = openLab(options, recording, started, error, failed);
    if (!lab) {
        std::fprintf(stderr, "marlo-sim: %s\n", error.c_str());
        return failed;
    }
    std::vector<LabKit> &kits = lab->kits;

    CatchStopSignals();
    std::signal(SIGPIPE, SIG_IGN); // a closed log reader must not kill the kit
    std::string start = StartLine(kits.front().server->localAddress(), options);
    start.insert(start.find(" ("), " to " + AddressText(kits.back().server->localAddress()) + ", " +
                                       std::to_string(options.kits) + " kits");
    std::printf("%s\n", start.c_str());
    std::fflush(stdout);

    const Faults &f = options.faults;
    const bool delayed = f.delayMs > 0 || f.jitterMs > 0;
    auto nextSummary = started + std::chrono::seconds(1);
    LabCount total;
    LabCount second;
    std::uint64_t ready[64];
    while (!StopRequested()) {
        auto now = Clock::now();
        auto deadline = nextSummary;
        if (delayed)
            for (const LabKit &kit : kits)
                if (const auto due = kit.server->msUntilNextDue())
                    deadline = std::min(deadline, now + std::chrono::milliseconds(*due));
        const int count = lab->poller.wait(ready, deadline, &StopWaitMask());
        for (int i = 0; i < count; ++i) {
            LabKit &kit = kits[ready[i]];
            prepareKit(*kit.kit, options, kit.replay ? &*kit.replay : nullptr, started, kit.phaseS,
                       Clock::now());
            for (const KitEvent &event : kit.server->receiveAll()) {
                second.add(event.answer);
                if (options.logRequests) {
                    const sockaddr_in address = kit.server->localAddress();
                    std::printf("%s\n", LogLine(event, f, &address).c_str());
                }
            }
        }
        if (delayed)
            for (LabKit &kit : kits)
                kit.server->sendDue();
        now = Clock::now();
        if (now >= nextSummary) {
            if (second.requests + second.ignored > 0)
                std::printf("%s\n", summaryLine(second, kits, recording != nullptr).c_str());
            if (recording)
                std::printf("%s first kit %s\n",
                            ClockText(std::chrono::system_clock::now()).c_str(),
                            kits.front().replay->describe(now).c_str());
            total.add(second);
            second = {};
            while (nextSummary <= now)
                nextSummary += std::chrono::seconds(1);
        }
        std::fflush(stdout);
    }
    total.add(second);
    std::printf("stopped: %u kits, %s\n", options.kits, total.text(recording != nullptr).c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace

std::string StartLine(const sockaddr_in &local, const SimOptions &options)
{
    const Faults &f = options.faults;
    std::string line = "listening on " + AddressText(local) + " (" + std::to_string(f.replyLength) +
                       "-byte replies";
    if (f.delayMs > 0)
        line += ", " + std::to_string(f.delayMs) + " ms late";
    if (f.jitterMs > 0)
        line += ", up to " + std::to_string(f.jitterMs) + " ms jitter";
    if (f.dropPercent > 0)
        line += ", " + std::to_string(f.dropPercent) + "% dropped";
    if (f.from)
        line += ", from " + AddressText(*f.from);
    if (f.replyPort)
        line += ", from port " + std::to_string(*f.replyPort);
    if (options.animate)
        line += ", inputs animated";
    if (!options.replayFile.empty()) {
        char speed[32];
        std::snprintf(speed, sizeof speed, "%g", options.speed);
        line += ", replaying " + options.replayFile + " at speed " + speed;
        if (options.loop)
            line += ", looping";
    }
    return line + ')';
}

std::string LogLine(const KitEvent &event, const Faults &faults, const sockaddr_in *kit)
{
    const KitAnswer &a = event.answer;
    std::string line = ClockText(event.when) + ' ' + AddressText(event.sender) + ' ';
    if (kit)
        line += "-> " + AddressText(kit->sin_addr) + ' ';
    if (a.kind == KitAnswer::Kind::Ignored)
        return line + "ignored a " + std::to_string(a.length) + "-byte datagram (" +
               std::to_string(event.ignored) + " ignored so far)";

    line += '#' + std::to_string(event.requests) + ' ' + HexBytes(a.request.data(), 5) + " \"" +
            a.decoded.text + "\" level " + std::to_string(a.decoded.level);
    if (a.decoded.level > 10)
        line += " (above 10: all ten lit)";
    if (a.kind == KitAnswer::Kind::Dropped)
        return line + " -> dropped";
    if (a.kind == KitAnswer::Kind::Silent)
        return line + " -> silent (a replayed outage)";
    line += " -> " + std::to_string(a.reply.size()) + " bytes";
    if (faults.delayMs > 0 || faults.jitterMs > 0)
        line += " in " + std::to_string(a.delayMs) + " ms";
    if (faults.from)
        line += " from " + AddressText(*faults.from);
    return line + ": " + ReadingsText(a.inputs);
}

int RunHeadless(const SimOptions &options, const ReplayLog *recording)
{
    if (options.kits > 1)
        return RunManyKits(options, recording);
    VirtualKit kit(options.inputs, options.faults);
    KitServer server(kit);
    std::string error;
    if (!server.open(options.bindAddress, options.bindPort, error)) {
        std::fprintf(stderr, "marlo-sim: %s\n", error.c_str());
        return 1;
    }

    CatchStopSignals();
    std::signal(SIGPIPE, SIG_IGN); // a closed log reader must not kill the kit
    std::printf("%s\n", StartLine(server.localAddress(), options).c_str());
    std::fflush(stdout);

    const auto started = std::chrono::steady_clock::now();
    std::optional<KitReplay> replay;
    IgnoredLog ignoredLog;
    if (recording)
        replay.emplace(*recording, options.speed, options.loop, started);
    while (!StopRequested()) {
        if (replay) {
            if (const auto line = replay->report(std::chrono::steady_clock::now())) {
                std::printf("%s\n", line->c_str());
                std::fflush(stdout);
            }
        }
        ignoredLog.report(std::chrono::steady_clock::now());
        std::fflush(stdout);
        timespec wait{};
        auto due = server.msUntilNextDue();
        if (replay)
            due = std::min(due.value_or(INT_MAX),
                           replay->msUntilReport(std::chrono::steady_clock::now()));
        if (const auto logDue = ignoredLog.msUntilDue(std::chrono::steady_clock::now()))
            due = std::min(due.value_or(INT_MAX), *logDue);
        if (due) {
            wait.tv_sec = *due / 1000;
            wait.tv_nsec = static_cast<long>(*due % 1000) * 1000000L;
        }
        pollfd entry{server.socket(), POLLIN, 0};
        const int ready = ppoll(&entry, 1, due ? &wait : nullptr, &StopWaitMask());
        server.sendDue();
        if (ready <= 0 || !(entry.revents & POLLIN))
            continue;
        prepareKit(kit, options, replay ? &*replay : nullptr, started, 0, Clock::now());
        for (const KitEvent &event : server.receiveAll()) {
            if (event.answer.kind == KitAnswer::Kind::Ignored)
                ignoredLog.count(event.answer.length);
            else
                std::printf("%s\n", LogLine(event, options.faults).c_str());
        }
        std::fflush(stdout);
        server.sendDue();
    }

    ignoredLog.report(std::chrono::steady_clock::now(), true);
    std::printf("stopped: %llu request%s, %llu ignored\n", kit.requests(),
                kit.requests() == 1 ? "" : "s", kit.ignored());
    std::fflush(stdout);
    return 0;
}
