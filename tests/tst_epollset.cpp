// The epoll set: what ends a wait (a readable socket with its tag, the
// deadline, a wake-up from another thread, a stop signal) and a descriptor it
// cannot take. Linux only; sockets on 127.0.30.x.

#include "base/stopsignal.h"
#include "link/epollset.h"
#include "loopbackpeer.h"

#include <doctest/doctest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <thread>

#include <unistd.h>

using namespace std::chrono;

namespace {

constexpr std::uint64_t SocketTag = 0x1234'5678'9ABC'DEF0; // all 64 bits handed back

std::array<std::uint64_t, 8> g_tags;

UdpSocket bound(const char *address)
{
    UdpSocket socket = UdpSocket::Bound(LoopbackPeer::loopback(address, 0));
    REQUIRE(socket.isOpen());
    return socket;
}

} // namespace

TEST_CASE("a socket that becomes readable ends the wait with its own tag")
{
    EpollSet set;
    REQUIRE(set.isOpen());
    const UdpSocket quiet = bound("127.0.30.1");
    const UdpSocket device = bound("127.0.30.2");
    LoopbackPeer sender("127.0.30.3", 0);
    std::string error;
    REQUIRE(set.add(quiet.handle(), 7, error));
    REQUIRE(set.add(device.handle(), SocketTag, error));

    REQUIRE(sender.sendTo(device.localAddress(), {0x01}));
    const int ready = set.wait(g_tags, SteadyClock::now() + seconds(5));
    REQUIRE(ready == 1);
    CHECK(g_tags[0] == SocketTag);
}

TEST_CASE("a deadline ends a wait with nothing ready: at once when it has passed, else when due")
{
    EpollSet set;
    const UdpSocket quiet = bound("127.0.30.4");
    std::string error;
    REQUIRE(set.add(quiet.handle(), 1, error));

    CHECK(set.wait(g_tags, SteadyClock::now() - seconds(1)) == 0);

    const auto deadline = SteadyClock::now() + milliseconds(30);
    CHECK(set.wait(g_tags, deadline) == 0);
    // Never before it (a wait in milliseconds is rounded up, not down).
    CHECK(SteadyClock::now() >= deadline);
}

TEST_CASE("a wake-up from another thread ends the wait; taken, it ends no further wait")
{
    EpollSet set;
    WakeEvent wake;
    REQUIRE(wake.isOpen());
    std::string error;
    REQUIRE(set.add(wake.handle(), 99, error));

    std::thread other([&wake] {
        std::this_thread::sleep_for(milliseconds(20));
        wake.signal();
        wake.signal(); // two signals before a take are one wake-up
    });
    const int ready = set.wait(g_tags, SteadyClock::now() + seconds(5));
    other.join();
    REQUIRE(ready == 1);
    CHECK(g_tags[0] == 99);

    wake.take();
    CHECK(set.wait(g_tags, SteadyClock::now()) == 0);
}

TEST_CASE("a descriptor the set cannot take is reported, with the reason")
{
    EpollSet set;
    std::string error;
    int pair[2];
    REQUIRE(pipe(pair) == 0);
    ::close(pair[0]);
    ::close(pair[1]);
    CHECK_FALSE(set.add(pair[0], 1, error));
    CHECK(error == "epoll_ctl: Bad file descriptor");

    const UdpSocket socket = bound("127.0.30.5");
    REQUIRE(set.add(socket.handle(), 1, error));
    error.clear();
    CHECK_FALSE(set.add(socket.handle(), 2, error)); // already in the set
    CHECK(error == "epoll_ctl: File exists");
}

TEST_CASE("a moved set is owned by its new holder, the old one closed to the wait")
{
    EpollSet first;
    const EpollSet moved(std::move(first));
    CHECK(moved.isOpen());
    CHECK_FALSE(first.isOpen()); // NOLINT(bugprone-use-after-move): moved-from state is defined
    std::string error;
    CHECK_FALSE(first.add(0, 1, error));
}

// Last: the stop signals stay caught for the rest of the program.
TEST_CASE("a stop signal that arrives during the wait ends it, reported as a signal")
{
    CatchStopSignals();
    EpollSet set;
    const UdpSocket quiet = bound("127.0.30.6");
    std::string error;
    REQUIRE(set.add(quiet.handle(), 1, error));

    // The thread keeps the stop signals blocked (it inherits the mask), so
    // the kernel delivers the signal to the waiting thread.
    std::thread other([] {
        std::this_thread::sleep_for(milliseconds(50));
        ::kill(::getpid(), SIGTERM);
    });
    const int ended = set.wait(g_tags, SteadyClock::now() + seconds(30), &StopWaitMask());
    other.join();
    CHECK(ended == EpollSet::Signalled);
    CHECK(StopRequested());
}
