// What the programs share: address and clock texts, whole numbers from text,
// help wrapping, the grid of due times and the time left until one, the
// open-file limit, and the stop signals ending a wait.

#include "base/stopsignal.h"
#include "base/texts.h"
#ifndef _WIN32
#include "base/openfiles.h"
#endif

#include <doctest/doctest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#else
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#endif

using namespace std::chrono;

TEST_CASE("an address with its port as text, from host order and from the system's structures")
{
    struct Row {
        std::string name;
        std::array<std::uint8_t, 4> bytes; // most significant first
        std::uint16_t port;
        std::string text;
    };
    const Row rows[] = {
        {"loopback", {127, 0, 0, 1}, 2345, "127.0.0.1:2345"},
        {"every byte different", {10, 20, 30, 40}, 258, "10.20.30.40:258"},
        {"any address, port 0", {0, 0, 0, 0}, 0, "0.0.0.0:0"},
        {"all ones", {255, 255, 255, 255}, 65535, "255.255.255.255:65535"},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        const auto &b = row.bytes;
        const std::uint32_t host =
            std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
        // The expected text without a port is the part before the colon, so one column serves the
        // overloads with and without a port.
        const std::string dotted = row.text.substr(0, row.text.find(':'));
        CHECK(AddressText(host) == dotted);
        CHECK(AddressText(host, row.port) == row.text);

        // Written byte by byte as the wire orders them, whatever the host.
        sockaddr_in socketAddress{};
        std::memcpy(&socketAddress.sin_addr, b.data(), 4);
        // High byte first, as in a network header. Port 258 is 0x0102 and gives the bytes 1 and 2;
        // read in the wrong order they would make 513, so that row catches a missing swap.
        const std::uint8_t port[2] = {std::uint8_t(row.port >> 8), std::uint8_t(row.port)};
        std::memcpy(&socketAddress.sin_port, port, 2);
        CHECK(AddressText(socketAddress.sin_addr) == dotted);
        CHECK(AddressText(socketAddress) == row.text);
    }
}

TEST_CASE("a record's time in UTC, and a log line's clock with the same seconds")
{
    struct Row {
        std::string name;
        long long msSinceEpoch;
        std::string iso;
    };
    const Row rows[] = {
        {"the epoch: every field padded", 0, "1970-01-01T00:00:00.000Z"},
        {"an ordinary moment", 1781500081123, "2026-06-15T05:08:01.123Z"},
        {"a leap day, the last millisecond of a second", 951782400999, "2000-02-29T00:00:00.999Z"},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        const system_clock::time_point when{milliseconds(row.msSinceEpoch)};
        CHECK(IsoTimeText(when) == row.iso);
        // Local time moves hours and minutes only: "HH:MM:SS.mmm".
        const std::string clock = ClockText(when);
        // Required rather than checked: the indexing and substr(6) below need a text of this
        // length.
        REQUIRE(clock.size() == 12);
        CHECK(clock[2] == ':');
        CHECK(clock[5] == ':');
        // In the ISO text the seconds start at index 17, so six characters from there are
        // "SS.mmm", for example "01.123". The same six end the clock text, whatever the time zone
        // did to hours and minutes.
        CHECK(clock.substr(6) == row.iso.substr(17, 6));
    }
}

// The indent counts towards the width. With width 10 and indent 4, "one" ends at column 7 and "one
// two" would end at 11, so the line breaks. A tail keeps its inner spaces and moves as one piece,
// even when it is longer than the width by itself: "(default: 1 s)" has 14 characters and still
// stands whole in a width of 12.
TEST_CASE("help text wrapped at white space, a tail never broken")
{
    struct Row {
        std::string name;
        std::string text;
        std::size_t width;
        std::size_t indent;
        std::string tail;
        std::string wrapped;
    };
    const Row rows[] = {
        {"empty", "", 10, 0, "", ""},
        {"fits on one line", "a bb ccc", 20, 0, "", "a bb ccc"},
        {"exactly the width still fits", "aaaa bbbb", 9, 0, "", "aaaa bbbb"},
        {"one more breaks", "aaaa bbbb", 8, 0, "", "aaaa\nbbbb"},
        {"runs of white space are one break", "  a  b\n\tc ", 20, 0, "", "a b c"},
        {"a word longer than a line stands alone", "a verylongword b", 5, 0, "",
         "a\nverylongword\nb"},
        {"the first line starts at the indent, the others are indented", "one two three", 10, 4, "",
         "one\n    two\n    three"},
        {"a tail that fits", "x", 20, 0, "(a b)", "x (a b)"},
        {"a tail that does not fit moves whole", "x", 12, 0, "(default: 1 s)", "x\n(default: 1 s)"},
        {"a tail alone", "", 10, 0, "t", "t"},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        CHECK(WrapWords(row.text, row.width, row.indent, row.tail) == row.wrapped);
    }
}

// The result lies strictly after now, on previous plus a multiple of 500 ms. At 1250 ms the points
// 500 and 1000 are gone, so 1500 comes next; at exactly 500 the answer is 1000, since a point that
// is due now counts as used.
TEST_CASE("the next due time keeps to the grid and skips what an overrun missed")
{
    struct Row {
        std::string name;
        int nowMs; // since the previous due time
        int nextMs;
    };
    const Row rows[] = {
        {"work done early: one interval on", 120, 500},
        {"exactly due: the next grid point", 500, 1000},
        // An overrun skips the missed points instead of firing them in a burst.
        {"overran one interval", 730, 1000},
        {"overran two and a half", 1250, 1500},
    };
    // An arbitrary start. The grid is anchored to the previous due time, not to zero or to the
    // moment of the call.
    const SteadyClock::time_point previous{seconds(1000)};
    for (const Row &row : rows) {
        CAPTURE(row.name);
        CHECK(NextDeadline(previous, milliseconds(500), previous + milliseconds(row.nowMs)) ==
              previous + milliseconds(row.nextMs));
    }
}

TEST_CASE("a whole number is the whole text, decimal or after 0x hexadecimal")
{
    struct Row {
        std::string name;
        std::string text;
        // Empty means the text is refused. This keeps a refusal apart from a valid 0, and it is
        // also the outcome for a number too large for long long, which is not clamped.
        std::optional<long long> value;
    };
    const Row rows[] = {
        {"decimal", "100", 100},
        {"zero", "0", 0},
        {"negative decimal", "-4", -4},
        {"hexadecimal, either case", "0xfF", 255},
        {"upper-case X", "0X10", 16},
        {"leading zeros are decimal, not octal", "010", 10},
        {"the largest long long", "9223372036854775807", LLONG_MAX},
        {"one beyond it", "9223372036854775808", std::nullopt},
        {"empty", "", std::nullopt},
        {"0x alone", "0x", std::nullopt},
        {"a sign after 0x", "0x-1", std::nullopt},
        {"a plus sign", "+5", std::nullopt},
        {"trailing text", "12a", std::nullopt},
        {"a blank before", " 12", std::nullopt},
        {"a blank after", "12 ", std::nullopt},
        {"a decimal point", "1.0", std::nullopt},
        {"hexadecimal digits without 0x", "ff", std::nullopt},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        CHECK(ParseWholeNumber(row.text) == row.value);
    }
}

TEST_CASE("the time left until a deadline: none once past, milliseconds rounded up")
{
    struct Row {
        std::string name;
        // Signed, so that a deadline already past can be given as a negative rest.
        nanoseconds left;
        timespec wait;
        int ms;
    };
    // Two forms of the same wait: the timespec is exact to the nanosecond, the int is rounded up
    // and capped. 1500 ms and 1 ns give {1, 500000001} and 1501. Thirty days are 2592000000 ms,
    // more than an int holds, so the int stays at INT_MAX while the timespec still has the full
    // 2592000 s.
    const Row rows[] = {
        {"passed long ago", -seconds(5), {0, 0}, 0},
        {"due now", nanoseconds(0), {0, 0}, 0},
        // A wait in whole milliseconds must not end before the deadline.
        {"one nanosecond: a whole millisecond", nanoseconds(1), {0, 1}, 1},
        {"exactly 2 ms", milliseconds(2), {0, 2000000}, 2},
        {"seconds and a rest", milliseconds(1500) + nanoseconds(1), {1, 500000001}, 1501},
        {"beyond an int of milliseconds", hours(24 * 30), {2592000, 0}, INT_MAX},
    };
    const SteadyClock::time_point now{seconds(1000)};
    for (const Row &row : rows) {
        CAPTURE(row.name);
        const timespec wait = TimeUntil(now + row.left, now);
        CHECK(wait.tv_sec == row.wait.tv_sec);
        CHECK(wait.tv_nsec == row.wait.tv_nsec);
        CHECK(MillisecondsUntil(now + row.left, now) == row.ms);
    }
}

#ifndef _WIN32
TEST_CASE("the open-file limit is raised as far as the hard limit, and a need beyond it refused")
{
    // Kept for putting the limit back at the end, since it holds for the whole process and later
    // cases share it.
    rlimit before{};
    REQUIRE(getrlimit(RLIMIT_NOFILE, &before) == 0);
    // The case asks for one more than the hard limit, which needs a finite number there.
    REQUIRE(before.rlim_max != RLIM_INFINITY);
    rlimit lowered = before;
    // Only the soft limit goes down. Lowering the hard one could not be undone without privileges.
    // With 64 in force, the request for 100 below cannot succeed unless the limit is really
    // raised; min keeps the value valid where the hard limit is smaller still.
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 64);
    REQUIRE(setrlimit(RLIMIT_NOFILE, &lowered) == 0);

    std::string error;
    CHECK(RaiseOpenFileLimit(100 < before.rlim_max ? 100 : before.rlim_max, "the kits", error));
    CHECK(error.empty());
    rlimit raised{};
    REQUIRE(getrlimit(RLIMIT_NOFILE, &raised) == 0);
    // The soft limit goes all the way to the hard one, not just to the 100 asked for.
    CHECK(raised.rlim_cur == before.rlim_max);

    // One file more than the hard limit is the smallest need that must fail. The second argument
    // becomes the subject of the error sentence.
    CHECK_FALSE(RaiseOpenFileLimit(before.rlim_max + 1, "3 kits", error));
    CHECK(error == "3 kits need " + std::to_string(before.rlim_max + 1) +
                       " open files, but this process may open at most " +
                       std::to_string(before.rlim_max) + " (the hard limit, ulimit -Hn)");
    REQUIRE(setrlimit(RLIMIT_NOFILE, &before) == 0);
}

// Before the stop signal's case: a stop, once come, stays for the process.
TEST_CASE("a reload signal is held until a wait, ends it, and is taken once")
{
    CatchStopSignals();
    CatchReloadSignal();
    // The signal is blocked outside a wait, so it stays pending and no handler has run yet; that
    // is why the next check finds no request.
    std::raise(SIGHUP);
    CHECK_FALSE(ReloadRequested());

    // Far longer than the case should take. If the signal did not end the wait, ppoll would return
    // 0 after 30 s and the check would fail instead of hanging.
    const timespec long_wait{30, 0};
    errno = 0;
    // Without descriptors ppoll is a plain sleep. It swaps in the wait mask and sleeps as one
    // atomic step, so a signal that is already pending interrupts it at once.
    CHECK(ppoll(nullptr, 0, &long_wait, &StopWaitMask()) == -1);
    CHECK(errno == EINTR);
    CHECK(ReloadRequested());
    CHECK_FALSE(StopRequested()); // a reload is no stop
    // Taking clears the request, so the same signal does not cause a second reload. Asking through
    // ReloadRequested, as above, leaves it set.
    CHECK(TakeReloadRequest());
    CHECK_FALSE(ReloadRequested());
    CHECK_FALSE(TakeReloadRequest());
}

TEST_CASE("a stop signal is held until a wait, and then ends it")
{
    // Called here as well, so this case does not rely on the previous one having run.
    CatchStopSignals();
    // Raised outside a wait it stays pending: work in hand is not cut short.
    std::raise(SIGTERM);
    CHECK_FALSE(StopRequested());

    // A loop's ppoll with the wait mask takes it at once, and so does every
    // later wait: nothing sleeps its full time.
    const timespec long_wait{30, 0};
    // Cleared first, so that EINTR below can only come from this ppoll.
    errno = 0;
    CHECK(ppoll(nullptr, 0, &long_wait, &StopWaitMask()) == -1);
    CHECK(errno == EINTR);
    CHECK(StopRequested());
    // False reports that the sleep was cut short by the stop. The stop has been taken by now and
    // is still remembered, so a wait that begins afterwards ends early too.
    CHECK_FALSE(SleepUntil(SteadyClock::now() + seconds(30)));
}
#endif
