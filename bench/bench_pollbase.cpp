// The least a poller of many kits can do: a socket per kit, a 5-byte request
// to each kit every 500 ms (the sends spread evenly over the interval), every
// reply received, one epoll wait per wake-up, a 200 ms deadline per poll;
// nothing decoded, nothing published, nothing counted but answered and not.
// The baseline of the bridge's CPU per poll (bench/bench_bridgepoll.py).
//
//   bench_pollbase --first 127.10.0.1 --kits 1000 --seconds 20
//
// Polls kits on consecutive addresses from --first, port 2345, for
// --warmup then --seconds; prints "RESULT pollbase.<figure> value" lines: its
// CPU (user + system, getrusage) per poll over the measured seconds, the polls
// sent and the polls unanswered within 200 ms.

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace {

using Ns = std::int64_t;
constexpr Ns Interval = 500'000'000;
constexpr Ns Wait = 200'000'000;

Ns Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return Ns(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

Ns CpuNs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (Ns(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1'000'000'000 +
           (Ns(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000;
}

struct Kit {
    int socket = -1;
    sockaddr_in address{};
    Ns nextSend = 0;
    bool waiting = false; // a request sent, its reply not yet come
};

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"The least a poller of many kits does, for the bridge's CPU per poll"};
    std::string first = "127.10.0.1";
    unsigned kits = 1000;
    double seconds = 20, warmup = 2;
    app.add_option("--first", first, "the first kit's IPv4 address");
    app.add_option("--kits", kits, "kits on consecutive addresses")->check(CLI::Range(1u, 65536u));
    app.add_option("--seconds", seconds, "measured seconds");
    app.add_option("--warmup", warmup, "seconds before the measurement");
    CLI11_PARSE(app, argc, argv);

    in_addr base{};
    if (inet_pton(AF_INET, first.c_str(), &base) != 1) {
        std::fprintf(stderr, "bench_pollbase: not an IPv4 address: %s\n", first.c_str());
        return 2;
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Kit> all(kits);
    const Ns start = Now();
    for (unsigned i = 0; i < kits; ++i) {
        Kit &kit = all[i];
        kit.socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (kit.socket < 0) {
            std::perror("bench_pollbase: socket");
            return 1;
        }
        kit.address.sin_family = AF_INET;
        kit.address.sin_port = htons(2345);
        kit.address.sin_addr.s_addr = htonl(ntohl(base.s_addr) + i);
        epoll_event readable{};
        readable.events = EPOLLIN;
        readable.data.u32 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, kit.socket, &readable);
        kit.nextSend = start + Interval * i / kits;
    }

    // The sends come in the kits' order, round after round; so do the
    // deadlines, 200 ms after each send: two queues hold every timer.
    std::size_t nextKit = 0;
    std::deque<std::pair<Ns, unsigned>> deadlines;
    const std::uint8_t request[5] = {0x00, 0x00, 0x00, 0x00, 0x00};
    const Ns measureFrom = start + Ns(warmup * 1e9);
    const Ns measureTo = measureFrom + Ns(seconds * 1e9);
    Ns cpuFrom = 0;
    bool measuring = false;
    long long sent = 0, unanswered = 0;
    std::vector<epoll_event> events(256);
    std::uint8_t reply[64];

    for (;;) {
        Ns now = Now();
        if (!measuring && now >= measureFrom) {
            measuring = true;
            cpuFrom = CpuNs();
            sent = unanswered = 0;
        }
        if (now >= measureTo)
            break;
        while (all[nextKit].nextSend <= now) {
            Kit &kit = all[nextKit];
            sendto(kit.socket, request, sizeof request, 0,
                   reinterpret_cast<const sockaddr *>(&kit.address), sizeof kit.address);
            ++sent;
            kit.waiting = true;
            kit.nextSend += Interval;
            deadlines.emplace_back(now + Wait, static_cast<unsigned>(nextKit));
            nextKit = (nextKit + 1) % kits;
        }
        while (!deadlines.empty() && deadlines.front().first <= now) {
            Kit &kit = all[deadlines.front().second];
            if (kit.waiting) {
                kit.waiting = false;
                ++unanswered;
            }
            deadlines.pop_front();
        }
        Ns next = all[nextKit].nextSend;
        if (!deadlines.empty() && deadlines.front().first < next)
            next = deadlines.front().first;
        const Ns wait = next - now;
        const int timeoutMs = wait <= 0 ? 0 : static_cast<int>((wait + 999'999) / 1'000'000);
        const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeoutMs);
        for (int e = 0; e < n; ++e) {
            Kit &kit = all[events[e].data.u32];
            while (recv(kit.socket, reply, sizeof reply, 0) > 0)
                kit.waiting = false;
        }
    }
    const double cpuNs = double(CpuNs() - cpuFrom);
    std::printf("RESULT pollbase.kits %u\n", kits);
    std::printf("RESULT pollbase.polls %lld\n", sent);
    std::printf("RESULT pollbase.unanswered %lld\n", unanswered);
    std::printf("RESULT pollbase.cpu_pct %.3f\n", 100 * cpuNs / (seconds * 1e9));
    std::printf("RESULT pollbase.cpu_us_per_poll %.3f\n", sent ? cpuNs / 1e3 / double(sent) : 0.0);
    return 0;
}
