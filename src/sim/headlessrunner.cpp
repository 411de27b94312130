#include "sim/headlessrunner.h"

#include "protocol/datagrams.h"
#include "sim/inputanimation.h"
#include "sim/replayclock.h"

#include <arpa/inet.h>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <poll.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onStopSignal(int)
{
    g_stop = 1;
}

std::string clockText(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(ms));
    return text;
}

std::string endpointText(const sockaddr_in &a)
{
    return AddressText(ntohl(a.sin_addr.s_addr), ntohs(a.sin_port));
}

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

} // namespace

std::string StartLine(const sockaddr_in &local, const SimOptions &options)
{
    const Faults &f = options.faults;
    std::string line = "listening on " + endpointText(local) + " (" +
                       std::to_string(f.replyLength) + "-byte replies";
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

std::string LogLine(const KitEvent &event, const Faults &faults)
{
    const KitAnswer &a = event.answer;
    std::string line = clockText(event.when) + ' ' + endpointText(event.sender) + ' ';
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
    VirtualKit kit(options.inputs, options.faults);
    KitServer server(kit);
    std::string error;
    if (!server.open(options.bindAddress, options.bindPort, error)) {
        std::fprintf(stderr, "marlo-sim: %s\n", error.c_str());
        return 1;
    }

    // The stop signals stay blocked except inside ppoll(), so that one arriving
    // between the check of g_stop and the wait still ends the wait.
    sigset_t stopSignals;
    sigset_t waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN); // a closed log reader must not kill the kit

    std::printf("%s\n", StartLine(server.localAddress(), options).c_str());
    std::fflush(stdout);

    const auto started = std::chrono::steady_clock::now();
    std::optional<KitReplay> replay;
    if (recording)
        replay.emplace(*recording, options.speed, options.loop, started);
    while (!g_stop) {
        if (replay) {
            if (const auto line = replay->report(std::chrono::steady_clock::now())) {
                std::printf("%s\n", line->c_str());
                std::fflush(stdout);
            }
        }
        timespec wait{};
        auto due = server.msUntilNextDue();
        if (replay)
            due = std::min(due.value_or(INT_MAX),
                           replay->msUntilReport(std::chrono::steady_clock::now()));
        if (due) {
            wait.tv_sec = *due / 1000;
            wait.tv_nsec = static_cast<long>(*due % 1000) * 1000000L;
        }
        pollfd entry{server.socket(), POLLIN, 0};
        const int ready = ppoll(&entry, 1, due ? &wait : nullptr, &waitMask);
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
        for (const KitEvent &event : server.receiveAll())
            std::printf("%s\n", LogLine(event, options.faults).c_str());
        std::fflush(stdout);
        server.sendDue();
    }

    std::printf("stopped: %llu request%s, %llu ignored\n", kit.requests(),
                kit.requests() == 1 ? "" : "s", kit.ignored());
    std::fflush(stdout);
    return 0;
}
