/*
 * Drives each kit through a cycle on one thread: send() puts a request out, and a reply or a
 * timeout leads to endPoll(), which arms the next send. run() alternates between a heap of timers
 * and an epoll wait that covers the kits' sockets, the served ports and the wake-up. command(),
 * restoredRead() and resolved() touch just the queued state under m_queueMutex and signal m_wake;
 * applyCommands() then changes the kits on the poll thread, so the kits themselves need no lock.
 * For the same reason holdFirstPolls() and the carry functions belong before run(), and
 * takeServed() after it.
 */
#include "bridge/poller.h"

#include "base/stopsignal.h"
#include "bridge/log.h"
#include "bridge/outputs.h"
#include "bridge/servedkit.h"
#include "link/datagrambatch.h"
#include "link/link.h"
#include "protocol/datagrams.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr std::uint64_t WakeTag = std::numeric_limits<std::uint64_t>::max();
// A served port's epoll tag: this bit and the port's index.
constexpr std::uint64_t ServedTag = std::uint64_t(1) << 62;
// The timer entry of the served ports' expiry and log lines.
constexpr std::size_t HousekeepingTimer = std::numeric_limits<std::size_t>::max();
// The timer entry of holdFirstPolls' bound.
constexpr std::size_t ReleaseTimer = HousekeepingTimer - 1;
constexpr std::chrono::milliseconds HousekeepingInterval{250};

// Compares the address and leaves the port out, so a reply sent from another port of the kit's
// host still counts as the kit's.
bool sameHost(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr;
}

} // namespace

// Held through a unique_ptr in m_served because Kit::served points at it: the object must not move
// when m_served grows.
struct Poller::ServedPort {
    std::size_t kit;
    UdpSocket socket;
    ServedKit table;
    // Set by receive() and emptied by endPoll() when the kit goes offline. While it is empty,
    // serve() sends its clients nothing.
    std::optional<std::array<std::uint8_t, MinReplyLength>> latest; // the last good reply
};

// A failure of the epoll set or the wake-up does not stop construction. It stays in m_openError,
// the sockets are then not registered, and run() returns Failed before it polls anything.
Poller::Poller(const std::vector<KitConfig> &kits, KitEvents &events,
               std::vector<std::optional<UdpSocket>> served)
    : m_events(events)
{
    std::string error;
    if (!m_epoll.isOpen())
        m_openError = m_epoll.openError();
    else if (!m_wake.isOpen())
        m_openError = m_wake.openError();
    else if (!m_epoll.add(m_wake.handle(), WakeTag, error))
        m_openError = "the command queue's wake-up: " + error;

    // Starts spread evenly over the first interval, so that many kits do not
    // send in one burst.
    const Clock::time_point start = Clock::now();
    // Sized once. A kit's index here is also its epoll tag, its key in the timers and its key in
    // the command queue, so the order must stay as it is in `kits`.
    m_kits.resize(kits.size());
    for (std::size_t i = 0; i < kits.size(); ++i) {
        Kit &kit = m_kits[i];
        kit.name = kits[i].name;
        kit.address = kits[i].address;
        kit.resolved = kits[i].resolved;
        kit.display = kits[i].display;
        kit.level = kits[i].level;
        kit.socket = UdpSocket(OpenDeviceSocket());
        if (!kit.socket.isOpen())
            LogLine("kit %s: no socket (%s); its polls will fail", kit.name.c_str(),
                    UdpSocket::ErrorText(UdpSocket::LastError()).c_str());
        else if (m_openError.empty() && !m_epoll.add(kit.socket.handle(), i, error))
            LogLine("kit %s: its socket cannot be waited for (%s); its polls will fail",
                    kit.name.c_str(), error.c_str());
        // Multiplied before it is divided, so rounding does not add up from kit to kit. Four kits
        // start at 0, 125, 250 and 375 ms.
        kit.slot = start + PollInterval * static_cast<long>(i) / static_cast<long>(kits.size());
        arm(i, kit.slot);
    }

    for (std::size_t i = 0; i < served.size() && i < kits.size(); ++i) {
        if (!served[i])
            continue;
        m_served.push_back(std::make_unique<ServedPort>(
            ServedPort{i, std::move(*served[i]), ServedKit(kits[i].name), std::nullopt}));
        m_kits[i].served = m_served.back().get();
        // The tag carries the position in m_served, not the kit's index: if kit 5 is the first one
        // served, its tag is ServedTag with 0, and serve() finds the kit through ServedPort::kit.
        if (m_openError.empty() && !m_epoll.add(m_served.back()->socket.handle(),
                                                ServedTag | (m_served.size() - 1), error))
            LogLine("kit %s: its served socket cannot be waited for (%s)", kits[i].name.c_str(),
                    error.c_str());
    }
    // Always: the change log's held-back line is told from it too.
    m_timers.push({start + HousekeepingInterval, HousekeepingTimer, 0});
}

Poller::~Poller() = default;

void Poller::command(std::size_t kit, const KitCommand &change)
{
    {
        const std::lock_guard lock(m_queueMutex);
        auto [entry, added] = m_queue.try_emplace(kit);
        // A kit keeps the place of its first queued change. With a display for kit 2, a level for
        // kit 1 and then a level for kit 2, kit 2 is applied first with both its outputs, then kit
        // 1.
        if (added)
            m_queueOrder.push_back(kit);
        Queued &queued = entry->second;
        // The source is kept for each output, since a merged change can hold a display from one
        // sender and a level from another.
        if (change.display) {
            queued.change.display = change.display;
            queued.displayBy = change.source;
        }
        if (change.level) {
            queued.change.level = change.level;
            queued.levelBy = change.source;
        }
    }
    // Signalled after the change is in the queue, so the woken thread finds it, and outside the
    // lock, so that thread does not have to wait for the mutex.
    m_wake.signal();
}

void Poller::restoredRead()
{
    {
        const std::lock_guard lock(m_queueMutex);
        m_restoredRead = true;
    }
    m_wake.signal();
}

void Poller::resolved(std::size_t kit, const sockaddr_in &address)
{
    {
        const std::lock_guard lock(m_queueMutex);
        m_resolvedQueue.emplace_back(kit, address);
    }
    m_wake.signal();
}

void Poller::holdFirstPolls(const std::vector<bool> &held)
{
    bool any = false;
    for (std::size_t i = 0; i < held.size() && i < m_kits.size(); ++i) {
        if (!held[i])
            continue;
        m_kits[i].held = true;
        ++m_kits[i].timer; // the first send armed in the constructor no longer counts
        any = true;
    }
    if (any)
        m_timers.push({Clock::now() + RestoreWait, ReleaseTimer, 0});
}

void Poller::release(Clock::time_point now, bool waitedOut)
{
    // The release timer is not withdrawn when restoredRead() comes first. Whichever of the two
    // comes second finds no kit held, so it arms nothing and logs nothing.
    std::vector<std::size_t> held;
    for (std::size_t i = 0; i < m_kits.size(); ++i)
        if (m_kits[i].held)
            held.push_back(i);
    // Spread over an interval, as at the start, each with the outputs it has now.
    for (std::size_t n = 0; n < held.size(); ++n) {
        Kit &kit = m_kits[held[n]];
        kit.held = false;
        kit.quickPending = false;
        kit.slot = now + PollInterval * static_cast<long>(n) / static_cast<long>(held.size());
        arm(held[n], kit.slot);
    }
    if (waitedOut && !held.empty())
        LogLine("the broker's retained outputs not read within %lld s: %zu %s polled with the "
                "file's display and level until they come",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(RestoreWait).count()),
                held.size(), held.size() == 1 ? "kit" : "kits");
}

// Tables of kits that have no served port now are passed over. The client count is told here
// because serve() and servedHousekeeping() report it just when it changes.
void Poller::carryServed(std::vector<std::optional<ServedKit>> tables)
{
    for (const auto &served : m_served)
        if (served->kit < tables.size() && tables[served->kit]) {
            served->table = std::move(*tables[served->kit]);
            m_events.servedClients(served->kit, served->table.clients());
        }
}

// Moves the tables out of the ports, hence after run(). Kits without a served port get an empty
// entry, which carryServed() skips.
std::vector<std::optional<ServedKit>> Poller::takeServed()
{
    std::vector<std::optional<ServedKit>> tables(m_kits.size());
    for (const auto &served : m_served)
        tables[served->kit] = std::move(served->table);
    return tables;
}

Poller::RunEnd Poller::run()
{
    if (!m_openError.empty())
        return RunEnd::Failed;
    std::uint64_t ready[EpollSet::MaxReady];
    while (!StopRequested() && !ReloadRequested()) {
        Clock::time_point now = Clock::now();
        // The clock is read again after each entry, so a deadline that passes while a handler
        // works is handled before the next wait.
        while (!m_timers.empty() && m_timers.top().due <= now) {
            // Copied and popped before the handler runs: handlers push entries of their own, which
            // can reorder or reallocate the heap under a reference to its top.
            const Timer timer = m_timers.top();
            m_timers.pop();
            if (timer.kit == HousekeepingTimer)
                servedHousekeeping(now);
            else if (timer.kit == ReleaseTimer)
                release(now, true);
            else if (timer.id == m_kits[timer.kit].timer)
                onTimer(timer.kit, now);
            now = Clock::now();
        }

        std::optional<Clock::time_point> deadline;
        if (!m_timers.empty())
            deadline = m_timers.top().due;
        const int count = m_epoll.wait(ready, deadline, &StopWaitMask());
        if (count == EpollSet::Failed) {
            LogLine("the wait for the kits failed: %s", std::strerror(errno));
            return RunEnd::Failed;
        }
        if (count == EpollSet::Signalled)
            continue; // checked at the top
        now = Clock::now();
        for (int e = 0; e < count; ++e) {
            // Must be tested first: WakeTag has all its bits set, ServedTag's among them, and
            // would otherwise be taken for a served port. A kit's tag is its bare index.
            if (ready[e] == WakeTag)
                applyCommands(now);
            else if (ready[e] & ServedTag)
                serve(static_cast<std::size_t>(ready[e] & ~ServedTag), now);
            else
                receive(static_cast<std::size_t>(ready[e]), now);
        }
    }
    // When both signals have come, the stop wins over the reload.
    return StopRequested() ? RunEnd::Stopped : RunEnd::Reload;
}

void Poller::carryAvailability(const std::vector<int> &told)
{
    for (std::size_t i = 0; i < told.size() && i < m_kits.size(); ++i)
        m_kits[i].told = told[i];
}

std::vector<int> Poller::availability() const
{
    std::vector<int> known;
    known.reserve(m_kits.size());
    for (const Kit &kit : m_kits)
        known.push_back(kit.told);
    return known;
}

std::vector<KitCommand> Poller::outputs()
{
    std::vector<KitCommand> outputs;
    outputs.reserve(m_kits.size());
    for (const Kit &kit : m_kits)
        outputs.push_back({kit.display, kit.level, kit.changedBy});
    const std::lock_guard lock(m_queueMutex);
    for (const auto &[index, queued] : m_queue) {
        if (queued.change.display)
            outputs[index].display = queued.change.display;
        if (queued.change.level)
            outputs[index].level = queued.change.level;
    }
    return outputs;
}

// The heap cannot withdraw an entry, so a new deadline raises the kit's timer number and run()
// drops entries with an older one. If a send is armed as number 7 and a quick poll then as number
// 8, number 7 no longer matches when it comes due and is ignored.
void Poller::arm(std::size_t index, Clock::time_point due)
{
    Kit &kit = m_kits[index];
    m_timers.push({due, index, ++kit.timer});
}

// A kit has one live timer with two meanings, told apart by `waiting`: the end of the wait for a
// reply, or the next send.
void Poller::onTimer(std::size_t index, Clock::time_point now)
{
    if (m_kits[index].waiting)
        endPoll(index, now, PollResult::NoReply, nullptr);
    else
        send(index, now);
}

void Poller::send(std::size_t index, Clock::time_point now)
{
    Kit &kit = m_kits[index];
    kit.quickPending = false;
    if (!kit.resolved) {
        // Nowhere to send to: offline from the first poll, not the third.
        kit.misses = std::max(kit.misses, MissesForOffline - 1);
        // The misses are now at least 2, so the increment in endPoll() reaches MissesForOffline at
        // once. endPoll() also arms the next try, which sends if an address has been applied by
        // then.
        endPoll(index, now, PollResult::NoReply, nullptr);
        return;
    }
    // Built at the moment of sending, so it carries whatever apply() has stored up to now. The
    // second argument runs against the level: 0 at MaxLevel, MaxLevel at level 0.
    const PanelRequest request = BuildRequest(MaxLevel, MaxLevel - kit.level, kit.display);
    const auto bytes = request.bytes();
    if (!kit.socket.sendTo(kit.address, bytes.data(), bytes.size())) {
        endPoll(index, now, PollResult::NoReply, nullptr); // refused at once, as the panel's
        return;
    }
    // receive() accepts a reply just while this is set. If one comes in time, the timer endPoll()
    // arms replaces the one armed here, and the timeout never fires.
    kit.waiting = true;
    kit.sentAt = now;
    arm(index, now + ReplyWait);
}

// Every poll ends here once, whether by a reply, a refused datagram, a timeout or a send that
// failed. Skipping it would leave the kit without a live timer, and so without further polls.
void Poller::endPoll(std::size_t index, Clock::time_point now, PollResult result,
                     const PanelReadings *readings)
{
    Kit &kit = m_kits[index];
    kit.waiting = false;
    m_events.pollEnded(index, result, readings,
                       readings ? now - kit.sentAt : Clock::duration::zero());

    // One good reply makes a kit online, while offline takes MissesForOffline failures in a row,
    // refused datagrams included. `online` decides the events and `told` the log: after a reload
    // with told 1 and online -1, the first reply raises the event but logs nothing.
    if (result == PollResult::Reply) {
        kit.misses = 0;
        if (kit.online != 1) {
            kit.online = 1;
            if (kit.told != 1)
                LogLine("kit %s online", kit.name.c_str());
            kit.told = 1;
            m_events.availabilityChanged(index, true);
        }
    } else if (++kit.misses >= MissesForOffline && kit.online != 0) {
        kit.online = 0;
        if (kit.served)
            kit.served->latest.reset(); // its clients hear nothing, as from the kit
        if (kit.told != 0 && !kit.resolved)
            LogLine("kit %s offline: its host is not resolved", kit.name.c_str());
        else if (kit.told != 0)
            LogLine("kit %s offline: no reply to %d polls in a row", kit.name.c_str(), kit.misses);
        kit.told = 0;
        m_events.availabilityChanged(index, false);
    }

    if (kit.changedInWait) {
        // A change during the wait is taken as the panel takes one made
        // during its blocking exchange: 50 ms after the exchange ends.
        kit.changedInWait = false;
        kit.quickPending = true;
        kit.slot = now + QuickPollDelay;
    } else {
        // Counted from the slot, not from now, so the time a reply takes does not shift the
        // rhythm: with a slot at 1000 ms and a reply at 1030 ms, the next send is due at 1500 ms.
        kit.slot = NextDeadline(kit.slot, PollInterval, now);
    }
    arm(index, kit.slot);
}

// The first datagram taken during a wait ends the poll, whatever it is. endPoll() clears
// `waiting`, so with two good replies in one batch the first counts as the reply and the second as
// late.
void Poller::receive(std::size_t index, Clock::time_point now)
{
    // Everything waiting on the kit's socket in one call; a second call only
    // when the batch came back full. Usually one reply is waiting.
    constexpr int Batch = 4;
    Kit &kit = m_kits[index];
    ReplyBuffer buffers[Batch]{};
    BatchSlot slots[Batch];
    for (int i = 0; i < Batch; ++i) {
        slots[i].buffer = buffers[i].data();
        slots[i].size = ReplyBufferSize;
    }
    for (;;) {
        const int taken = ReceiveWaiting(kit.socket.handle(), slots, Batch);
        for (int i = 0; i < taken; ++i) {
            const BatchSlot &got = slots[i];
            const bool fromKit = sameHost(got.source, kit.address);
            // -1 stands for a datagram cut off at the buffer's size. It tells DecodeReply() that
            // the bytes are not a whole reply, and refused() that the true length is unknown.
            const int length = got.truncated ? -1 : static_cast<int>(got.length);
            if (!kit.waiting) {
                // Nothing is out: a reply to a poll that already ended.
                // Dropped, so the next poll never takes it for its own.
                refused(index, fromKit ? Late : Foreign, length, now);
                if (fromKit)
                    m_events.pollEnded(index, PollResult::Late, nullptr, Clock::duration::zero());
                continue;
            }
            const auto readings = DecodeReply(buffers[i], length);
            if (!fromKit || !readings) {
                // The sender is judged before the length. The test for length >= 0 keeps a cut-off
                // datagram, marked -1, from being named short: it falls through to Long.
                refused(index,
                        !fromKit                      ? Foreign
                        : (length >= 0 && length < 9) ? Short
                                                      : Long,
                        length, now);
                endPoll(index, now, PollResult::Refused, nullptr);
            } else {
                // Just the first MinReplyLength bytes are kept, so clients get the same length
                // whether the kit sent the shorter or the longer form.
                if (kit.served) {
                    kit.served->latest.emplace();
                    std::copy_n(buffers[i].begin(), MinReplyLength, kit.served->latest->begin());
                }
                endPoll(index, now, PollResult::Reply, &*readings);
            }
        }
        if (taken < Batch)
            return; // the queue is empty
    }
}

// The first of a kind is logged at once, later ones at most once a second with their count.
// Datagrams at 0, 0.2, 0.6 and 1.1 s give a line for 1 and, at 1.1 s, a line for 3. Counts still
// held back wait for the next datagram of that kind.
void Poller::refused(std::size_t index, RefusedKind kind, int length, Clock::time_point now)
{
    if (!DebugLog())
        return;
    Kit &kit = m_kits[index];
    ++kit.refusedCount[kind];
    Clock::time_point &told = kit.refusedToldAt[kind];
    if (told != Clock::time_point{} && now - told < std::chrono::seconds(1))
        return; // counted, told with the next line
    // Indexed by RefusedKind, so the order must follow that enum.
    static const char *const what[] = {"shorter than 9 bytes", "longer than 10 bytes",
                                       "from another address", "late (its poll had ended)"};
    const std::string size =
        length < 0 ? "more than " + std::to_string(ReplyBufferSize) : std::to_string(length);
    DebugLine("kit %s: %u %s refused: %s (the last: %s bytes)", kit.name.c_str(),
              kit.refusedCount[kind], kit.refusedCount[kind] == 1 ? "datagram" : "datagrams",
              what[kind], size.c_str());
    kit.refusedCount[kind] = 0;
    told = now;
}

void Poller::applyCommands(Clock::time_point now)
{
    // Cleared before the queues are taken. A command that arrives after the swap signals anew;
    // clearing afterwards could swallow that signal and leave the command lying.
    m_wake.take();
    std::vector<std::size_t> order;
    std::unordered_map<std::size_t, Queued> queue;
    bool restored = false;
    std::vector<std::pair<std::size_t, sockaddr_in>> resolved;
    {
        // Swapped out so that the logging and the listeners' calls below run without the lock.
        // Other threads can go on queueing meanwhile, and a listener that calls command() does not
        // deadlock on it.
        const std::lock_guard lock(m_queueMutex);
        order.swap(m_queueOrder);
        queue.swap(m_queue);
        std::swap(restored, m_restoredRead);
        resolved.swap(m_resolvedQueue);
    }
    for (const auto &[index, address] : resolved) {
        m_kits[index].address = address;
        m_kits[index].resolved = true; // polled from its next send on
    }
    for (const std::size_t index : order)
        apply(index, queue[index], now);
    if (restored) // after the restored outputs, queued before it
        release(now, false);
}

void Poller::apply(std::size_t index, const Queued &queued, Clock::time_point now)
{
    Kit &kit = m_kits[index];
    const KitCommand &change = queued.change;
    const std::string display = change.display.value_or(kit.display);
    const int level = change.level.value_or(kit.level);
    if (display == kit.display && level == kit.level)
        return; // nothing changes, so nothing is brought forward
    // Who changed what: only the outputs that change, each with its source.
    const bool newDisplay = display != kit.display;
    const bool newLevel = level != kit.level;
    std::string what = newDisplay ? "display \"" + display + "\"" : std::string();
    if (newLevel)
        what += (newDisplay ? ", level " : "level ") + std::to_string(level);
    // An output queued with the value it already has does not count. If one sender repeats the
    // current display and another sets a new level, just the second is named.
    std::string source = newDisplay ? queued.displayBy : queued.levelBy;
    if (newDisplay && newLevel && queued.displayBy != queued.levelBy)
        source = queued.displayBy + " (display) and " + queued.levelBy + " (level)";
    kit.display = display;
    kit.level = level;
    kit.changedBy = source;
    // The change log may hold a line back; servedHousekeeping() fetches it later through
    // heldBack().
    for (const std::string &line : m_changeLog.changed(kit.name, what, source, now))
        LogLine("%s", line.c_str());
    m_events.changedBy(index, source);
    m_events.outputsChanged(index, display, level);

    if (kit.held)
        return; // its first poll, when it comes, carries them
    // A request already out carries the old outputs, so endPoll() schedules the follow-up. With a
    // quick poll pending nothing is needed, as its request is built when it is sent. For example,
    // a change at 120 ms sets the send to 170 ms, another at 150 ms leaves it there, and the
    // rhythm goes on at 670 ms.
    if (kit.waiting) {
        kit.changedInWait = true;
    } else if (!kit.quickPending) {
        // The first change since the last send: that send comes 50 ms from
        // now, and the rhythm goes on from it. Later changes do not move it.
        kit.quickPending = true;
        kit.slot = now + QuickPollDelay;
        arm(index, kit.slot);
    }
}

void Poller::serve(std::size_t port, Clock::time_point now)
{
    // At most a few dozen datagrams at a time, so that a flood on one port
    // does not hold the kits' rhythm up; the wait comes back for the rest.
    constexpr int MaxAtOnce = 64;
    ServedPort &served = *m_served[port];
    std::uint8_t buffer[16];
    for (int n = 0; n < MaxAtOnce; ++n) {
        const ReceivedDatagram got = served.socket.receiveWithLocal(buffer, sizeof buffer, 0);
        // A cut-off datagram is not the end of the queue: it goes on to the table with length -1.
        if (got.length < 0 && !got.truncated)
            return; // nothing more is waiting
        const std::size_t before = served.table.clients();
        const ServedKit::Decision decision =
            served.table.request(got.source, buffer, got.truncated ? -1 : got.length, now);
        ServedResult result = decision.result;
        // The table decides whether a client may be answered, but the answer is the kit's own last
        // reply. Without one the result becomes Silent before it is reported. The reply leaves
        // from the local address the client asked, since a client may ignore one from another
        // address of this host.
        if (result == ServedResult::Answered) {
            if (served.latest)
                served.socket.sendFrom(got.local, got.source, served.latest->data(),
                                       served.latest->size());
            else
                result = ServedResult::Silent;
        }
        m_events.servedRequest(served.kit, result);
        // Queued although this is the poll thread, so it merges with changes already waiting and
        // keeps its place among them. It takes effect when the wake-up is handled.
        if (decision.command)
            command(served.kit, *decision.command); // as an MQTT command comes
        if (served.table.clients() != before)
            m_events.servedClients(served.kit, served.table.clients());
        if (const auto line = served.table.logLine(now))
            LogLine("%s", line->c_str());
    }
}

void Poller::servedHousekeeping(Clock::time_point now)
{
    if (const auto line = m_changeLog.heldBack(now))
        LogLine("%s", line->c_str());
    for (const auto &served : m_served) {
        if (served->table.expire(now) > 0)
            m_events.servedClients(served->kit, served->table.clients());
        if (const auto line = served->table.logLine(now))
            LogLine("%s", line->c_str());
    }
    // Set from now, not from the time it was due, so a delay is not followed by several runs in a
    // row.
    m_timers.push({now + HousekeepingInterval, HousekeepingTimer, 0});
}
