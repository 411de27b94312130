#pragma once

// Waiting for many descriptors at once, a deadline and the stop signals in
// one call: the only owner of an epoll set and of an eventfd wake-up in the
// programs. Linux only. A set and a wake-up each belong to one object that
// closes them; every failure of the system calls is reported, with the
// reason as text for the caller's log.
//
// Threads: a set is used by one thread at a time. A WakeEvent's signal() may
// be called from any thread.

#include "base/stopsignal.h"

#include <csignal>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

class EpollSet {
public:
    // The most tags one wait hands back; more ready descriptors wait for the
    // next call.
    static constexpr int MaxReady = 256;
    // What wait() returns when it did not end with ready descriptors or the
    // deadline.
    static constexpr int Signalled = -1; // a signal let through by the mask came
    static constexpr int Failed = -2;    // errno says why

    // Opens the set; isOpen() tells whether it did, openError() why not.
    EpollSet();
    ~EpollSet();
    EpollSet(EpollSet &&other) noexcept;
    EpollSet &operator=(EpollSet &&other) noexcept;
    EpollSet(const EpollSet &) = delete;
    EpollSet &operator=(const EpollSet &) = delete;

    bool isOpen() const { return m_epoll >= 0; }
    const std::string &openError() const { return m_openError; }

    // Watches `descriptor` (not owned) until it is closed: a wait that finds
    // it readable hands back `tag`. False, with `error` saying why, when the
    // set takes it not (a closed descriptor, one added twice, a set that did
    // not open).
    bool add(int descriptor, std::uint64_t tag, std::string &error);

    // Waits until one or more descriptors are readable, `deadline` has come
    // (none: no deadline) or a signal that `mask` lets through arrives;
    // the caller's signal mask holds again on return. Returns how many tags
    // it wrote to the front of `tags` (at most MaxReady), 0 when the deadline
    // came first (at once for a deadline already past), Signalled or Failed.
    // To the nanosecond where the kernel has epoll_pwait2 (5.11), else in
    // whole milliseconds rounded up, so that it never returns before the
    // deadline with nothing ready. Allocates nothing.
    int wait(std::span<std::uint64_t> tags, std::optional<SteadyClock::time_point> deadline,
             const sigset_t *mask = nullptr);

private:
    int m_epoll = -1;
    bool m_finerWait = true; // epoll_pwait2 is there
    std::string m_openError;
};

// A wake-up for a wait on another thread (an eventfd): add handle() to the
// waiting thread's EpollSet; signal() makes it readable, take() makes it
// quiet again. Non-blocking.
class WakeEvent {
public:
    // Opens the eventfd; isOpen() tells whether it did, openError() why not.
    WakeEvent();
    ~WakeEvent();
    WakeEvent(WakeEvent &&other) noexcept;
    WakeEvent &operator=(WakeEvent &&other) noexcept;
    WakeEvent(const WakeEvent &) = delete;
    WakeEvent &operator=(const WakeEvent &) = delete;

    bool isOpen() const { return m_event >= 0; }
    const std::string &openError() const { return m_openError; }
    int handle() const { return m_event; }

    // From any thread. Signals that come before a take() are one wake-up.
    void signal();
    // On the waiting thread, after its wait reported the wake-up.
    void take();

private:
    int m_event = -1;
    std::string m_openError;
};
