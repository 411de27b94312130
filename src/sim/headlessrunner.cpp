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

// The panel's 8-bit text (Latin-1) as UTF-8, for the terminal.
std::string utf8(const std::string &latin1)
{
    std::string text;
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text += c;
        } else {
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

std::string readingsText(const KitInputs &in)
{
    char keys[8];
    std::snprintf(keys, sizeof keys, "0x%02X", in.keys);
    return utf8(TemperatureText(in.tempHalfDegrees)) + ' ' + PercentText(in.light) + ' ' +
           PercentText(in.trim1) + ' ' + PercentText(in.trim2) + " keys " + keys;
}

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

struct LabKit {
    std::unique_ptr<VirtualKit> kit;
    std::unique_ptr<KitServer> server;
    double phaseS = 0; // where its animation starts
    unsigned long long lastSecond = 0;
};

// Totals over all kits, for the summary lines and the final line.
struct LabCount {
    unsigned long long requests = 0, answered = 0, dropped = 0, ignored = 0;

    void add(const KitAnswer &a)
    {
        if (a.kind == KitAnswer::Kind::Ignored) {
            ++ignored;
            return;
        }
        ++requests;
        ++(a.kind == KitAnswer::Kind::Reply ? answered : dropped);
    }
    void add(const LabCount &c)
    {
        requests += c.requests;
        answered += c.answered;
        dropped += c.dropped;
        ignored += c.ignored;
    }
    std::string text() const
    {
        return std::to_string(requests) + " requests (" + std::to_string(answered) + " answered, " +
               std::to_string(dropped) + " dropped), " + std::to_string(ignored) + " ignored";
    }
};

// N kits, one thread: every socket in one epoll set. One summary line a
// second, a line per request only when asked.
int RunManyKits(const SimOptions &options, const ReplayLog *recording)
{
    const std::uint64_t last = std::uint64_t(options.bindAddress) + options.kits - 1;
    if ((options.bindAddress >> 24) != 127 || (last >> 24) != 127) {
        const std::uint32_t failing =
            (options.bindAddress >> 24) != 127 ? options.bindAddress : 0x80000000u;
        std::fprintf(stderr,
                     "marlo-sim: --kits %u from %s: %s is outside 127.0.0.0/8; many kits "
                     "live on loopback addresses only\n",
                     options.kits, AddressText(options.bindAddress).c_str(),
                     AddressText(failing).c_str());
        return UsageExitCode;
    }
    const Faults &f = options.faults;
    const std::uint64_t perKit = (f.from || f.replyPort) ? 2 : 1;
    std::string error;
    if (!RaiseOpenFileLimit(options.kits * perKit + 16, std::to_string(options.kits) + " kits",
                            error)) {
        std::fprintf(stderr, "marlo-sim: %s: ask for fewer kits or raise that limit\n",
                     error.c_str());
        return UsageExitCode;
    }

    std::vector<LabKit> kits(options.kits);
    EpollSet poller;
    if (!poller.isOpen()) {
        std::fprintf(stderr, "marlo-sim: %s\n", poller.openError().c_str());
        return 1;
    }
    for (unsigned k = 0; k < options.kits; ++k) {
        Faults faults = f;
        if (faults.seed) // each kit its own draws, the same for the same seed
            faults.seed = *faults.seed + k;
        LabKit &lab = kits[k];
        lab.kit = std::make_unique<VirtualKit>(options.inputs, faults);
        lab.server = std::make_unique<KitServer>(*lab.kit);
        if (!lab.server->open(options.bindAddress + k, options.bindPort, error)) {
            std::fprintf(stderr, "marlo-sim: %s\n", error.c_str());
            return 1;
        }
        // Kit k's animation runs 37 s ahead of kit k-1 (and the seed moves
        // them all), so neighbours differ in every input.
        lab.phaseS = 37.0 * k + (f.seed ? double(*f.seed % 1000) : 0.0);
        if (!poller.add(lab.server->socket(), k, error)) {
            std::fprintf(stderr, "marlo-sim: kit %s: %s\n",
                         AddressText(lab.server->localAddress()).c_str(), error.c_str());
            return 1;
        }
    }

    CatchStopSignals();
    std::signal(SIGPIPE, SIG_IGN); // a closed log reader must not kill the kit
    std::string start = StartLine(kits.front().server->localAddress(), options);
    start.insert(start.find(" ("), " to " + AddressText(kits.back().server->localAddress()) + ", " +
                                       std::to_string(options.kits) + " kits");
    std::printf("%s\n", start.c_str());
    std::fflush(stdout);

    const bool delayed = f.delayMs > 0 || f.jitterMs > 0;
    const auto started = std::chrono::steady_clock::now();
    auto nextSummary = started + std::chrono::seconds(1);
    // Every kit replays the recording, kit k from its own offset into it.
    std::optional<ReplayClock> replayClock;
    if (recording)
        replayClock.emplace(*recording, options.speed, options.loop);
    const auto replayedAt = [&](std::uint32_t k) {
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
        return replayClock->at(wall.count(), replayClock->offset(k));
    };
    LabCount total;
    LabCount second;
    std::uint64_t ready[64];
    while (!StopRequested()) {
        auto now = std::chrono::steady_clock::now();
        auto deadline = nextSummary;
        if (delayed)
            for (const LabKit &lab : kits)
                if (const auto due = lab.server->msUntilNextDue())
                    deadline = std::min(deadline, now + std::chrono::milliseconds(*due));
        const int count = poller.wait(ready, deadline, &StopWaitMask());
        for (int i = 0; i < count; ++i) {
            LabKit &lab = kits[ready[i]];
            if (options.animate) {
                const std::chrono::duration<double> elapsed =
                    std::chrono::steady_clock::now() - started;
                lab.kit->setInputs(AnimatedInputs(options.inputs, elapsed.count() + lab.phaseS));
            }
            if (replayClock) {
                const ReplayRecord &record = *replayedAt(std::uint32_t(ready[i])).now;
                lab.kit->setSilent(!record.answered);
                if (record.answered) {
                    lab.kit->setInputs(record.inputs);
                    lab.kit->setRawWords(record.words);
                }
            }
            for (const KitEvent &event : lab.server->receiveAll()) {
                second.add(event.answer);
                if (options.logRequests) {
                    const sockaddr_in kit = lab.server->localAddress();
                    std::printf("%s\n", LogLine(event, f, &kit).c_str());
                }
            }
        }
        if (delayed)
            for (LabKit &lab : kits)
                lab.server->sendDue();
        now = std::chrono::steady_clock::now();
        if (now >= nextSummary) {
            // The busiest kit of the last second, by requests taken.
            const LabKit *busiest = nullptr;
            unsigned long long most = 0;
            for (LabKit &lab : kits) {
                const unsigned long long taken = lab.kit->requests() - lab.lastSecond;
                lab.lastSecond = lab.kit->requests();
                if (taken > most) {
                    most = taken;
                    busiest = &lab;
                }
            }
            if (second.requests + second.ignored > 0) {
                std::string line =
                    ClockText(std::chrono::system_clock::now()) + " last second: " + second.text();
                if (busiest)
                    line += "; busiest " + AddressText(busiest->server->localAddress()) + " with " +
                            std::to_string(most);
                std::printf("%s\n", line.c_str());
            }
            if (replayClock)
                std::printf("%s first kit %s\n",
                            ClockText(std::chrono::system_clock::now()).c_str(),
                            replayClock->describe(replayedAt(0)).c_str());
            total.add(second);
            second = {};
            while (nextSummary <= now)
                nextSummary += std::chrono::seconds(1);
        }
        std::fflush(stdout);
    }
    total.add(second);
    std::printf("stopped: %u kits, %s\n", options.kits, total.text().c_str());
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
    return line + ": " + readingsText(a.inputs);
}

int RunHeadless(const SimOptions &options)
{
    std::optional<ReplayLog> recording;
    if (!options.replayFile.empty()) {
        ReadReplayResult read = ReadReplayFile(options.replayFile);
        if (!read.ok()) {
            std::fprintf(stderr, "marlo-sim: %s\n", read.error.c_str());
            return UsageExitCode;
        }
        recording = std::move(read.log);
    }
    if (options.kits > 1)
        return RunManyKits(options, recording ? &*recording : nullptr);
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
        if (options.animate) {
            const std::chrono::duration<double> elapsed =
                std::chrono::steady_clock::now() - started;
            kit.setInputs(AnimatedInputs(options.inputs, elapsed.count()));
        }
        if (replay)
            replay->apply(kit, std::chrono::steady_clock::now());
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
