// marloctl's two figures, each beside a baseline taken in the same run.
//
//   bench_marloctl --subject oneshot [--address 127.0.6.40] [--runs 30]
//   bench_marloctl --subject watch [--address 127.0.6.41] [--ticks 200]
//                  [--hold-ms 150] [--phase-ms 125] [--dump]
//
// oneshot: `marloctl ADDRESS` against the headless virtual kit (marlo-sim as
// a process), timed from just before posix_spawn to waitpid's return, beside
// bench_rawexchange (one socket, one request, one reply, no more) against the
// same kit; the two take turns, --runs each, and both must exit 0 every time.
// watch: `marloctl --watch ADDRESS` against a device stand-in on a thread of
// this process that stamps each request's arrival (CLOCK_MONOTONIC) and
// answers after --hold-ms, as bench_poll's device does for the panel; ended
// with SIGTERM after --ticks requests. Period = difference of consecutive
// arrivals. --phase-ms starts it at that offset within the 500 ms grid, so it
// can run beside bench_poll's panel and bare timer without waking with them.

#include "benchdevice.h"
#include "stats.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct Options {
    std::string subject;
    std::string address;
    int runs = 30;
    int ticks = 200;
    int holdMs = 150;
    int phaseMs = 125;
    bool dump = false;
};

// Starts `args` with standard output (and error, unless `keepErrors`) on
// /dev/null; -1 when it could not be started.
pid_t start(const std::vector<std::string> &args, bool keepErrors = true)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!keepErrors)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int exitStatus(pid_t pid)
{
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Milliseconds from spawn to exit; NaN when it did not exit 0.
double timedRun(const std::vector<std::string> &args)
{
    const std::int64_t before = bench::nowNs();
    const int status = exitStatus(start(args));
    const std::int64_t after = bench::nowNs();
    return status == 0 ? double(after - before) / 1e6 : std::nan("");
}

int oneShot(const Options &o)
{
    const pid_t kit = start({MARLO_SIM_PATH, "--headless", "--bind", o.address + ":2345"});
    // Ready once it answers the baseline itself.
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
        ready = exitStatus(start({RAWEXCHANGE_PATH, o.address})) == 0;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<double> ctl;
    std::vector<double> raw;
    bool failed = !ready;
    for (int i = 0; i < o.runs && !failed; ++i) {
        ctl.push_back(timedRun({MARLOCTL_PATH, o.address}));
        raw.push_back(timedRun({RAWEXCHANGE_PATH, o.address}));
        failed = std::isnan(ctl.back()) || std::isnan(raw.back());
    }
    kill(kit, SIGTERM);
    exitStatus(kit);
    if (failed) {
        std::fprintf(stderr, "bench_marloctl: a run against the kit at %s failed\n",
                     o.address.c_str());
        return 1;
    }
    bench::result("oneshot.marloctl.median_ms", bench::median(ctl));
    bench::result("oneshot.marloctl.p90_ms", bench::quantile(ctl, 0.9));
    bench::result("oneshot.raw.median_ms", bench::median(raw));
    bench::result("oneshot.raw.p90_ms", bench::quantile(raw, 0.9));
    bench::result("oneshot.runs", double(ctl.size()));
    return 0;
}

int watch(const Options &o)
{
    BenchDevice device(o.address, 2345, std::size_t(o.ticks) + 16);
    if (!device.isOpen()) {
        std::fprintf(stderr, "bench_marloctl: cannot bind %s:2345\n", o.address.c_str());
        return 1;
    }
    device.setAnswer(BenchDevice::Answer::Fixed);
    device.setReplyDelay(std::chrono::milliseconds(o.holdMs));
    const std::size_t wanted = std::size_t(o.ticks);

    bench::sleepUntilPhase(o.phaseMs);
    const pid_t ctl = start({MARLOCTL_PATH, "--watch", o.address});
    const bool all = device.waitFor(wanted, std::chrono::milliseconds(o.ticks * 500 + 20000));
    kill(ctl, SIGTERM);
    if (exitStatus(ctl) != 0 || !all) {
        std::fprintf(stderr,
                     "bench_marloctl: marloctl --watch did not poll %zu times and end "
                     "with exit code 0\n",
                     wanted);
        return 1;
    }

    std::vector<double> deviationsMs;
    std::vector<double> periodsMs;
    for (std::size_t i = 1; i < wanted; ++i) {
        const double ms = double(device.request(i).atNs - device.request(i - 1).atNs) / 1e6;
        periodsMs.push_back(ms);
        deviationsMs.push_back(std::abs(ms - 500.0));
        if (o.dump)
            std::fprintf(stderr, "marloctl period %zu: %.3f ms\n", i, ms);
    }
    const double driftMs = double(device.request(wanted - 1).atNs - device.request(0).atNs) / 1e6 -
                           double(wanted - 1) * 500.0;
    bench::result("poll.marloctl.ticks", double(wanted));
    bench::result("poll.marloctl.median_ms", bench::median(periodsMs));
    bench::result("poll.marloctl.p99dev_ms", bench::quantile(deviationsMs, 0.99));
    bench::result("poll.marloctl.maxdev_ms", bench::maximum(deviationsMs));
    bench::result("poll.marloctl.drift_ms", driftMs);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    CLI::App options{"marloctl's one-shot time and --watch rhythm, each beside a baseline",
                     "bench_marloctl"};
    options.add_option("--subject", o.subject)
        ->required()
        ->check(CLI::IsMember({"oneshot", "watch"}));
    options.add_option("--address", o.address);
    options.add_option("--runs", o.runs)->check(CLI::PositiveNumber);
    options.add_option("--ticks", o.ticks)->check(CLI::PositiveNumber);
    options.add_option("--hold-ms", o.holdMs)->check(CLI::NonNegativeNumber);
    options.add_option("--phase-ms", o.phaseMs)->check(CLI::Range(0, 499));
    options.add_flag("--dump", o.dump);
    CLI11_PARSE(options, argc, argv);
    if (o.address.empty())
        o.address = o.subject == "watch" ? "127.0.6.41" : "127.0.6.40";
    return o.subject == "oneshot" ? oneShot(o) : watch(o);
}
