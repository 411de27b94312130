/*
 * Looks host names up on one detached thread, each with its own growing delay, until they resolve
 * or the owner goes. The constructor turns the names into a list with due times and moves it into
 * the thread, which alone touches it from then on. The stop flag, the condition variable and the
 * callback sit in a shared block under one mutex, let go while the thread waits or looks a name
 * up.
 */
#include "bridge/hostretry.h"

#include "base/texts.h"
#include "bridge/log.h"
#include "link/link.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

long seconds(HostRetry::Clock::duration delay)
{
    // Rounded up, so that 1500 ms reads as 2 s and a delay under a second as 1, not 0.
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(delay).count());
}

} // namespace

// What the thread and its owner share; the thread keeps it alive after the
// owner has gone.
struct HostRetry::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    Found found;
};

HostRetry::HostRetry(std::vector<Name> names, Found found, Resolve resolve,
                     Clock::duration firstDelay, Clock::duration longestDelay)
    : m_shared(std::make_shared<Shared>())
{
    if (names.empty())
        return;
    m_shared->found = std::move(found);
    if (!resolve)
        resolve = [](const std::string &host, in_addr &address) {
            return ResolveDevice(host, address);
        };
    for (const Name &name : names)
        LogLine("kit %s: cannot resolve host \"%s\"; shown offline, next try in %ld s",
                name.kitName.c_str(), name.host.c_str(), seconds(firstDelay));

    struct Pending {
        Name name;
        Clock::time_point due;
        Clock::duration delay;
    };
    std::vector<Pending> pending;
    const Clock::time_point start = Clock::now();
    // Moves the strings out of `names`, so the log lines above must come first.
    for (Name &name : names)
        pending.push_back({std::move(name), start + firstDelay, firstDelay});

    std::thread([shared = m_shared, pending = std::move(pending), resolve = std::move(resolve),
                 longestDelay]() mutable {
        std::unique_lock lock(shared->mutex);
        while (!shared->stopped && !pending.empty()) {
            // The iterator stays good while the lock is released for the lookup: no other code
            // reaches `pending`.
            const auto next =
                std::min_element(pending.begin(), pending.end(),
                                 [](const Pending &a, const Pending &b) { return a.due < b.due; });
            if (shared->wake.wait_until(lock, next->due, [&] { return shared->stopped; }))
                break;
            if (Clock::now() < next->due)
                continue;
            lock.unlock(); // the lookup may take the resolver's whole timeout
            in_addr address{};
            const bool resolved = resolve(next->name.host, address);
            lock.lock();
            if (shared->stopped)
                break;
            if (resolved) {
                const sockaddr_in kit = Ipv4Address(address, next->name.port);
                LogLine("kit %s: host \"%s\" resolved (%s); polling it", next->name.kitName.c_str(),
                        next->name.host.c_str(), AddressText(kit.sin_addr).c_str());
                // Called with the mutex held, so the destructor waits for a call in progress and
                // none starts after it. `found` must not destroy this object: that would lock the
                // mutex again.
                shared->found(next->name.kit, kit);
                pending.erase(next);
                continue;
            }
            // From 2 s with a limit of 60 s: 4, 8, 16, 32, then 60 instead of 64. Counted from the
            // end of the lookup, so a slow one does not shorten the pause.
            next->delay = std::min(next->delay * 2, longestDelay);
            next->due = Clock::now() + next->delay;
            LogLine("kit %s: cannot resolve host \"%s\" yet; next try in %ld s",
                    next->name.kitName.c_str(), next->name.host.c_str(), seconds(next->delay));
        }
    }).detach();
}

HostRetry::~HostRetry()
{
    const std::lock_guard lock(m_shared->mutex);
    m_shared->stopped = true;
    m_shared->wake.notify_all();
}

std::vector<HostRetry::Name> HostRetry::Unresolved(const std::vector<KitConfig> &kits)
{
    std::vector<Name> names;
    for (std::size_t i = 0; i < kits.size(); ++i)
        if (!kits[i].resolved)
            names.push_back({i, kits[i].name, kits[i].host, kits[i].port});
    return names;
}
