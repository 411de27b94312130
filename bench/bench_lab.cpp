// The virtual kit as a whole lab: marlo-sim --headless --kits N polled at 2 Hz
// per kit from this one process, every reply timed, beside one marlo-sim kit
// under the same per-kit load. Also the start-up of the lab: spawn to every
// kit answering. Prints "RESULT lab.<subject>.<figure> value" lines; with
// --report FILE it reads them back and prints the lab's rows of the table.

#include "benchtable.h"
#include "link/datagrambatch.h"
#include "link/udpsocket.h"
#include "stats.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h> // open
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h> // SO_RCVBUF
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The same bytes go to each kit in the start-up and the polling phase, so a reply is told from
// another by its source address alone.
const std::uint8_t Request[5] = {0x00, 0x06, 0x5B, 0x4F, 0x66};
constexpr std::uint16_t KitPort = 2345;

struct Options {
    std::string subject = "lab";
    std::string address = "127.5.0.1";
    std::string pollerAddress = "127.5.255.1";
    unsigned kits = 1000;
    double seconds = 20;
    std::string report;
};

// The process's CPU time (user + system) in seconds and its resident set in
// MB, from /proc.
double cpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself hold spaces or a ')', so counting
    // words starts after the last one. A process that is gone leaves the text empty and gives NaN.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return NAN;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) // state .. cmajflt: fields 3 to 13
        fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    // The kernel counts in clock ticks: at 100 a second, 150 user and 50 system ticks make 2.0 s.
    return (user + system) / double(sysconf(_SC_CLK_TCK));
}

// `field` carries its colon, so the prefix matches one line only. stod skips the blanks before the
// number and stops at the unit; the value is in kB, so 65536 gives 64.0.
double rssMb(pid_t pid, const char *field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(std::strlen(field))) / 1024.0;
    return NAN;
}

pid_t spawnSim(const Options &o)
{
    const std::string bind = o.address + ":" + std::to_string(KitPort);
    const std::string kits = std::to_string(o.kits);
    const pid_t pid = fork();
    if (pid == 0) {
        // The log is not what is measured: it goes nowhere.
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(MARLO_SIM_PATH, "marlo-sim", "--headless", "--bind", bind.c_str(), "--kits",
              kits.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent; run() then sees no kit answer and gives up.
        _exit(127);
    }
    return pid;
}

// Works in three phases over one socket: start the simulator and wait for every kit, poll at a
// fixed pace, then read the simulator's figures and stop it. Returns 1, with no RESULT line, when
// the socket fails or a kit stays silent.
int run(const Options &o)
{
    in_addr poller{};
    inet_pton(AF_INET, o.pollerAddress.c_str(), &poller);
    const UdpSocket sock = UdpSocket::Bound(Ipv4Address(poller, 0));
    if (!sock.isOpen()) {
        std::fprintf(stderr, "bench_lab: socket on %s: %s\n", o.pollerAddress.c_str(),
                     UdpSocket::ErrorText(UdpSocket::LastError()).c_str());
        return 1;
    }
    // Asks for 4 MiB, as replies from many kits can queue up between two reads; the kernel may
    // grant less.
    const int buffer = 4 << 20;
    setsockopt(sock.handle(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    in_addr first{};
    inet_pton(AF_INET, o.address.c_str(), &first);
    const std::uint32_t base = ntohl(first.s_addr);
    std::vector<sockaddr_in> kits(o.kits);
    for (unsigned k = 0; k < o.kits; ++k) {
        kits[k].sin_family = AF_INET;
        kits[k].sin_port = htons(KitPort);
        kits[k].sin_addr.s_addr = htonl(base + k);
    }
    const auto send = [&](unsigned k) { sock.sendTo(kits[k], Request, sizeof Request); };
    // Takes every queued reply, a batch a call; `onReply(k)` for the kit it
    // came from.
    constexpr int Batch = 64;
    std::uint8_t replies[Batch][64];
    BatchSlot slots[Batch];
    for (int i = 0; i < Batch; ++i)
        slots[i] = {replies[i], int(sizeof replies[i])};
    const auto receive = [&](auto &&onReply) {
        // A full batch means more may be waiting, a short one ends the loop: 130 queued replies
        // are taken as 64, 64 and 2.
        for (int taken = Batch; taken == Batch;) {
            taken = ReceiveWaiting(sock.handle(), slots, Batch);
            for (int i = 0; i < taken; ++i) {
                // Unsigned on purpose: an address below the first kit's wraps to a huge number, so
                // the one comparison below rejects strangers on both sides of the range.
                const std::uint32_t k = ntohl(slots[i].source.sin_addr.s_addr) - base;
                if (k < o.kits)
                    onReply(k);
            }
        }
    };
    // Rounds the time left up to whole milliseconds, since 0.3 ms cut to 0 would make the callers
    // spin. It can therefore return up to a millisecond late; a deadline already past only checks
    // the socket.
    const auto waitReadable = [&](std::int64_t untilNs) {
        const std::int64_t left = untilNs - bench::nowNs();
        pollfd entry{sock.handle(), POLLIN, 0};
        ::poll(&entry, 1, left > 0 ? int((left + 999'999) / 1'000'000) : 0);
    };

    // Start-up: from the spawn on, every kit not yet heard asked every 5 ms.
    const std::int64_t spawned = bench::nowNs();
    const pid_t sim = spawnSim(o);
    std::vector<char> heard(o.kits, 0);
    unsigned answering = 0;
    std::int64_t allAnswering = 0;
    const std::int64_t giveUp = spawned + 30'000'000'000;
    while (answering < o.kits && bench::nowNs() < giveUp) {
        // Asking again is needed because requests sent before a kit has its socket are lost.
        for (unsigned k = 0; k < o.kits; ++k)
            if (!heard[k])
                send(k);
        const std::int64_t next = bench::nowNs() + 5'000'000;
        while (bench::nowNs() < next && answering < o.kits) {
            waitReadable(next);
            receive([&](std::uint32_t k) {
                // A kit asked several times may answer several times; only its first reply counts.
                if (!heard[k]) {
                    heard[k] = 1;
                    if (++answering == o.kits)
                        allAnswering = bench::nowNs();
                }
            });
        }
    }
    if (answering < o.kits) {
        std::fprintf(stderr, "bench_lab: only %u of %u kits answered\n", answering, o.kits);
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
        return 1;
    }
    // Lets late answers to the repeated start-up requests arrive and throws them away, or they
    // would be taken for replies to the first polls.
    usleep(200'000);
    receive([](std::uint32_t) {});

    // 2 Hz per kit, the kits' requests spread evenly over the half second.
    const std::int64_t periodNs = 500'000'000;
    // 1000 kits give a request every 0.5 ms, a single kit one every 500 ms.
    const std::int64_t gapNs = periodNs / o.kits;
    const auto rounds = std::int64_t(o.seconds * 2);
    // Zero means that no request is outstanding for that kit.
    std::vector<std::int64_t> sentAt(o.kits, 0);
    std::vector<double> latencyMs;
    // Each request yields at most one latency, so the vector never has to grow inside the timed
    // loop.
    latencyMs.reserve(std::size_t(rounds) * o.kits);
    std::int64_t lost = 0;
    // Taken after start-up, so the CPU figure covers polling only.
    const double cpuBefore = cpuSeconds(sim);
    const std::int64_t start = bench::nowNs();
    for (std::int64_t i = 0; i < rounds * o.kits; ++i) {
        const unsigned k = unsigned(i % o.kits);
        // Counted from the start, not from the previous send, so a late send delays none of the
        // later ones for good. With 1000 kits, request 2500 goes to kit 500 at 1.25 s.
        const std::int64_t due = start + i * gapNs;
        while (bench::nowNs() < due) {
            waitReadable(due);
            receive([&](std::uint32_t from) {
                if (sentAt[from]) {
                    latencyMs.push_back(double(bench::nowNs() - sentAt[from]) / 1e6);
                    sentAt[from] = 0;
                }
            });
        }
        lost += sentAt[k] ? 1 : 0; // unanswered within its half second
        sentAt[k] = bench::nowNs();
        send(k);
    }
    // Leaves the last requests 100 ms beyond the final slot to be answered.
    const std::int64_t end = start + rounds * o.kits * gapNs + 100'000'000;
    while (bench::nowNs() < end) {
        waitReadable(end);
        receive([&](std::uint32_t from) {
            if (sentAt[from]) {
                latencyMs.push_back(double(bench::nowNs() - sentAt[from]) / 1e6);
                sentAt[from] = 0;
            }
        });
    }
    const double cpu = cpuSeconds(sim) - cpuBefore;
    const double wall = double(bench::nowNs() - start) / 1e9;
    // Read before the simulator is stopped, as its /proc entry goes once it is reaped. The peak
    // covers its whole life, start-up included.
    const double rss = rssMb(sim, "VmRSS:");
    const double peak = rssMb(sim, "VmHWM:");
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);

    std::sort(latencyMs.begin(), latencyMs.end());
    // Needs the sorted vector and rounds the index down: of 101 latencies, q = 0.5 picks index 50.
    const auto quantile = [&](double q) {
        return latencyMs.empty() ? NAN : latencyMs[std::size_t(q * double(latencyMs.size() - 1))];
    };
    const std::string key = "lab." + o.subject + ".";
    std::printf("RESULT %skits %u\n", key.c_str(), o.kits);
    std::printf("RESULT %sreplies %zu\n", key.c_str(), latencyMs.size());
    std::printf("RESULT %slost %lld\n", key.c_str(), static_cast<long long>(lost));
    std::printf("RESULT %smedian_ms %.4f\n", key.c_str(), quantile(0.5));
    std::printf("RESULT %sp99_ms %.4f\n", key.c_str(), quantile(0.99));
    std::printf("RESULT %scpu_pct %.3f\n", key.c_str(), 100 * cpu / wall);
    std::printf("RESULT %srss_mb %.2f\n", key.c_str(), rss);
    std::printf("RESULT %speak_rss_mb %.2f\n", key.c_str(), peak);
    std::printf("RESULT %sstartup_ms %.2f\n", key.c_str(), double(allAnswering - spawned) / 1e6);
    return 0;
}

std::string fixed(double value, int decimals)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The lab's rows, from the RESULT lines of both runs.
int report(const std::string &file)
{
    std::ifstream in(file);
    const BenchResults r = ReadBenchResults(in);
    // A missing figure becomes NaN, which `add` shows as "n/a" and counts as not met.
    const auto get = [&](const std::string &key) {
        const auto found = r.find(key);
        return found == r.end() ? NAN : found->second;
    };
    const double kits = get("lab.lab.kits");
    const std::string n = fixed(kits, 0);
    std::vector<BenchRow> rows;
    const auto add = [&](const std::string &figure, const std::string &what, int decimals,
                         const std::string &target, double limit) {
        // Both runs must be in the file. The ratio is dropped when the single kit's figure is 0,
        // as with no lost requests; an infinite limit lets a known figure pass whatever its size.
        const double p = get("lab.lab." + what), b = get("lab.one." + what);
        const bool known = std::isfinite(p) && std::isfinite(b);
        rows.push_back({figure, known ? fixed(p, decimals) : "n/a",
                        known ? fixed(b, decimals) + " one kit" : "n/a",
                        known && b > 0 ? fixed(p / b, 2) : "-", target, known && p <= limit});
    };
    const std::string polled = n + " kits polled at 2 Hz each from one process";
    add(polled + ", reply latency p99 (ms)", "p99_ms", 3, "<= 1", 1);
    add(polled + ", reply latency median (ms)", "median_ms", 3, "reported", INFINITY);
    add(polled + ", marlo-sim CPU (% of one core)", "cpu_pct", 2, "<= 10", 10);
    add(polled + ", marlo-sim RSS (MB)", "rss_mb", 1, "<= 64", 64);
    add(polled + ", requests unanswered within 500 ms", "lost", 0, "0", 0);
    add("start-up of " + n + " kits, spawn to all answering (ms)", "startup_ms", 1, "<= 1000",
        1000);
    std::cout << BenchTable(rows);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    CLI::App options{"marlo-sim --kits N polled at 2 Hz per kit, beside one kit"};
    options.add_option("--subject", o.subject, "lab or one: the key of the figures");
    options.add_option("--address", o.address, "the first kit's address");
    options.add_option("--poller", o.pollerAddress, "the address the poller sends from");
    options.add_option("--kits", o.kits)->check(CLI::Range(1u, 60000u));
    options.add_option("--seconds", o.seconds)->check(CLI::PositiveNumber);
    options.add_option("--report", o.report, "print the lab's rows from this results file");
    CLI11_PARSE(options, argc, argv);
    return o.report.empty() ? run(o) : report(o.report);
}
