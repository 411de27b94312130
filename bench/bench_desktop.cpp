// The desktop benchmarks, run under an X server (xvfb-run): start-up, peak
// memory and idle CPU of the panel (bench_panelwindow, built as marlo-panel's
// entry is) beside a bare Qt window of the same size (bench_barewindow).
//
//   bench_desktop [--runs 9] [--idle-seconds 60] [--address 127.0.6.30]
//                 [--panel-prefix "COMMAND ARGS"]
//
// Start-up: from just before posix_spawn to the child's first paint and to the
// end of its first paint pass (CLOCK_MONOTONIC is shared across processes);
// the median of --runs launches each, the two programs taking turns.
// Idle: both programs at once, each for --idle-seconds from the moment it has
// painted; the panel connected to a device stand-in on this process's own
// thread that answers every poll, its temperature swinging by half a degree
// each time; the bare window's timer changes one label as often. CPU is the
// child's own (user + system) over that span; memory its peak RSS after 100
// ticks. --panel-prefix runs the panel's idle run under a tool, e.g.
// "valgrind --tool=callgrind" or "perf record -g" (words split at spaces).

#include "benchdevice.h"
#include "stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

std::string siblingPath(const char *name)
{
    std::vector<char> self(4096);
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    std::string path(self.data(), n > 0 ? std::size_t(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + name;
}

// A running child whose standard output we read.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child spawn(const std::vector<std::string> &args)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    child.output = pipeFds[0];
    return child;
}

// Everything the child writes, once it has ended; empty when it failed.
std::string finish(const Child &child)
{
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(child.output, buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(n));
    close(child.output);
    int status = 0;
    if (child.pid < 0 || waitpid(child.pid, &status, 0) != child.pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return {};
    return text;
}

// The numbers after `tag` on the line that starts with it.
std::vector<long long> fields(const std::string &text, const std::string &tag)
{
    std::vector<long long> values;
    const std::size_t at = text.find(tag + " ");
    if (at == std::string::npos)
        return values;
    std::istringstream line(text.substr(at + tag.size(), text.find('\n', at) - at - tag.size()));
    long long v;
    while (line >> v)
        values.push_back(v);
    return values;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 9;
    int idleSeconds = 60;
    std::string address = "127.0.6.30";
    std::vector<std::string> panelPrefix;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (key == "--idle-seconds")
            idleSeconds = std::atoi(argv[i + 1]);
        else if (key == "--address")
            address = argv[i + 1];
        else if (key == "--panel-prefix") {
            std::istringstream words(argv[i + 1]);
            for (std::string word; words >> word;)
                panelPrefix.push_back(word);
        }
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_desktop: needs an X server (run it under xvfb-run)\n");
        return 2;
    }
    const std::string programs[2] = {siblingPath("bench_panelwindow"),
                                     siblingPath("bench_barewindow")};
    const char *const names[2] = {"panel", "bare"};

    // --- start-up
    std::vector<double> paintMs[2];
    std::vector<double> frameMs[2];
    for (int run = 0; run < runs; ++run) {
        for (int k = 0; k < 2; ++k) {
            const int which = (run + k) % 2;
            const std::int64_t spawnedNs = bench::nowNs();
            const Child child = spawn({programs[which], "--startup"});
            const std::vector<long long> t = fields(finish(child), "STARTUP");
            if (t.size() != 3) {
                std::fprintf(stderr, "bench_desktop: %s did not report its first paint\n",
                             names[which]);
                return 1;
            }
            paintMs[which].push_back(double(t[1] - spawnedNs) / 1e6);
            frameMs[which].push_back(double(t[2] - spawnedNs) / 1e6);
        }
    }
    for (int which = 0; which < 2; ++which) {
        const std::string key = std::string("startup.") + names[which] + ".";
        bench::result((key + "paint_ms").c_str(), bench::median(paintMs[which]));
        bench::result((key + "frame_ms").c_str(), bench::median(frameMs[which]));
    }

    // --- idle CPU and memory, both at once
    BenchDevice device(address, 2345);
    if (!device.isOpen()) {
        std::fprintf(stderr, "bench_desktop: cannot bind %s:2345\n", address.c_str());
        return 1;
    }
    device.setAnswer(BenchDevice::Answer::TemperatureNoise);
    const std::string seconds = std::to_string(idleSeconds);
    std::vector<std::string> panelArgs = panelPrefix;
    for (const std::string &a :
         {programs[0], std::string("--idle"), seconds, std::string("--connect"), address})
        panelArgs.push_back(a);
    const Child panel = spawn(panelArgs);
    const Child bare = spawn({programs[1], "--idle", seconds});
    const std::string outputs[2] = {finish(panel), finish(bare)};
    for (int which = 0; which < 2; ++which) {
        const std::vector<long long> v = fields(outputs[which], "IDLE");
        if (v.size() != 6 || v[2] < 101) {
            std::fprintf(stderr, "bench_desktop: %s did not finish its idle run\n", names[which]);
            return 1;
        }
        const std::string key = std::string(names[which]) + ".";
        bench::result(("idle." + key + "cpu_pct").c_str(), 100.0 * double(v[0]) / double(v[1]));
        bench::result(("idle." + key + "ticks").c_str(), double(v[2]));
        bench::result(("idle." + key + "wakeups_per_tick").c_str(), double(v[5]) / double(v[2]));
        bench::result(("mem." + key + "rss100_mb").c_str(), double(v[3]) / 1024.0);
        bench::result(("mem." + key + "rss_end_mb").c_str(), double(v[4]) / 1024.0);
    }
    bench::result("idle.device.requests", double(device.count()));
    return 0;
}
