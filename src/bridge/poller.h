#pragma once

// The poll thread: every configured kit polled as the panel polls its device,
// all on one thread. Each kit has a socket of its own and its own drift-free
// 500 ms rhythm on the steady clock; the request carries the display and
// level the bridge holds for the kit; a reply is taken only from the kit's
// IPv4 address within 200 ms, 9 or 10 bytes. A change of the display or level
// brings the kit's next poll forward to 50 ms after it, as the panel's quick
// poll does. One epoll wait covers every socket, the next deadline, the
// command queue's wake-up and the stop signals.
//
// Every change applied is logged with who asked for it (ChangeLog), and the
// listeners hear its source before its outputs (KitEvents::changedBy).

#include "bridge/changelog.h"
#include "bridge/config.h"
#include "bridge/kitevents.h"
#include "bridge/outputs.h"
#include "bridge/servedkit.h"
#include "link/epollset.h"
#include "link/udpsocket.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

class Poller : public KitCommands {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration PollInterval = std::chrono::milliseconds(500);
    static constexpr Clock::duration QuickPollDelay = std::chrono::milliseconds(50);
    static constexpr Clock::duration ReplyWait = std::chrono::milliseconds(200);
    static constexpr int MissesForOffline = 3;
    // At a start, how long the first polls wait for the outputs the broker
    // restores (holdFirstPolls) when the broker does not answer.
    static constexpr Clock::duration RestoreWait = std::chrono::seconds(3);

    // `served`: by kit index, the bound socket of each kit with `serve`
    // (OpenServedSockets); the poll thread answers on it as well.
    Poller(const std::vector<KitConfig> &kits, KitEvents &events,
           std::vector<std::optional<UdpSocket>> served = {});
    ~Poller() override; // ServedPort is complete only in poller.cpp
    Poller(const Poller &) = delete;
    Poller &operator=(const Poller &) = delete;

    // From any thread: a change for kit `kit`. Commands that arrive before the
    // poll thread takes them are merged, the later value of each output
    // winning; they are applied in the order they came.
    void command(std::size_t kit, const KitCommand &change) override;
    // From any thread: the broker's retained outputs have been handed over
    // (each as a command before this call); the kits held release.
    void restoredRead() override;

    // Before run(): the kits marked in `held` are not polled until
    // restoredRead() or RestoreWait, so that no request carries the file's
    // display and level when the broker holds the kit's restored ones.
    void holdFirstPolls(const std::vector<bool> &held);

    // A reload: the served kits' client tables by kit index, from
    // takeServed() of the previous run's poller (for a kit served on the same
    // address), so that its clients stay clients whose unchanged requests
    // change nothing, and are not told as connecting again.
    void carryServed(std::vector<std::optional<ServedKit>> tables);
    // After run() has returned: each served kit's client table, by kit index.
    std::vector<std::optional<ServedKit>> takeServed();

    // From any thread: kit `kit`, whose host did not resolve when the file
    // was read, is at `address` (HostRetry found it). Until then the kit is
    // offline from its first poll and nothing is sent for it.
    void resolved(std::size_t kit, const sockaddr_in &address);

    // Why the poll thread cannot wait for its kits (the epoll set or the
    // command queue's wake-up did not open); empty when it can.
    const std::string &openError() const { return m_openError; }

    enum class RunEnd {
        Stopped, // a stop signal came
        Reload,  // a SIGHUP came (CatchReloadSignal); run() again goes on
        Failed,  // openError() is set, or a wait failed (logged)
    };
    // Polls until a stop signal or a SIGHUP arrives (CatchStopSignals, and
    // CatchReloadSignal for the latter, must have run). The kits' rhythm
    // and state stay as they were for the next run().
    RunEnd run();

    // After run() has returned, on its thread, once nothing sends commands
    // any more: each kit's outputs by index, the commands still queued
    // merged in, each with the source of the last change applied. No
    // listener hears of it (they may be gone by then).
    std::vector<KitCommand> outputs();

    // A reload: what the log last said of each kit (1 online, 0 offline, -1
    // nothing), from availability() of the previous run's poller, so that a
    // kit's first availability is logged only when it differs. The events
    // are told as always.
    void carryAvailability(const std::vector<int> &told);
    std::vector<int> availability() const;

private:
    struct ServedPort;
    struct Kit {
        std::string name;
        sockaddr_in address{};
        bool resolved = true; // false: no address to send to yet
        UdpSocket socket;
        std::string display;
        int level = 0;
        Clock::time_point slot;     // when the current or next send is due
        Clock::time_point sentAt;   // the send of the poll in flight
        bool waiting = false;       // a request is out, its wait not over
        bool quickPending = false;  // a change brought the next send forward
        bool changedInWait = false; // a change came while a request was out
        int misses = 0;             // polls in a row without a good reply
        int online = -1;            // -1 not yet known, 0 offline, 1 online
        int told = -1;              // what the log last said, as online
        unsigned timer = 0;         // the one timer entry of this kit that counts
        ServedPort *served = nullptr;
        bool held = false;     // holdFirstPolls: not polled yet
        std::string changedBy; // the source of the last change applied
        // log_level = "debug": refused datagrams by kind, told once a second
        std::array<Clock::time_point, 4> refusedToldAt{};
        std::array<unsigned, 4> refusedCount{};
    };
    enum RefusedKind { Short, Long, Foreign, Late };
    struct Timer {
        Clock::time_point due;
        std::size_t kit;
        unsigned id;
        bool operator>(const Timer &other) const { return due > other.due; }
    };

    void arm(std::size_t index, Clock::time_point due);
    void onTimer(std::size_t index, Clock::time_point now);
    void send(std::size_t index, Clock::time_point now);
    void endPoll(std::size_t index, Clock::time_point now, PollResult result,
                 const PanelReadings *readings);
    void receive(std::size_t index, Clock::time_point now);
    void refused(std::size_t index, RefusedKind kind, int length, Clock::time_point now);
    // A kit's queued change: its outputs merged, each with who asked for it.
    struct Queued {
        KitCommand change;
        std::string displayBy;
        std::string levelBy;
    };
    void applyCommands(Clock::time_point now);
    void apply(std::size_t index, const Queued &queued, Clock::time_point now);
    void release(Clock::time_point now, bool waitedOut);
    void serve(std::size_t port, Clock::time_point now);
    void servedHousekeeping(Clock::time_point now);

    std::vector<Kit> m_kits;
    KitEvents &m_events;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> m_timers;
    EpollSet m_epoll; // every kit's socket and the wake-up
    WakeEvent m_wake; // commands are queued
    std::string m_openError;

    std::mutex m_queueMutex;
    std::vector<std::size_t> m_queueOrder; // kits in the order of their first queued change
    std::unordered_map<std::size_t, Queued> m_queue;
    std::vector<std::pair<std::size_t, sockaddr_in>> m_resolvedQueue;
    bool m_restoredRead = false; // restoredRead() came, not yet taken
    ChangeLog m_changeLog;

    std::vector<std::unique_ptr<ServedPort>> m_served;
};
