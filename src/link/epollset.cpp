#include "link/epollset.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

std::string systemError(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

void closeOwned(int &descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

} // namespace

EpollSet::EpollSet() : m_epoll(epoll_create1(EPOLL_CLOEXEC))
{
    if (m_epoll < 0)
        m_openError = systemError("epoll_create1");
}

EpollSet::~EpollSet()
{
    closeOwned(m_epoll);
}

EpollSet::EpollSet(EpollSet &&other) noexcept
    : m_epoll(std::exchange(other.m_epoll, -1)), m_finerWait(other.m_finerWait),
      m_openError(std::move(other.m_openError))
{}

EpollSet &EpollSet::operator=(EpollSet &&other) noexcept
{
    if (this != &other) {
        closeOwned(m_epoll);
        m_epoll = std::exchange(other.m_epoll, -1);
        m_finerWait = other.m_finerWait;
        m_openError = std::move(other.m_openError);
    }
    return *this;
}

bool EpollSet::add(int descriptor, std::uint64_t tag, std::string &error)
{
    if (m_epoll < 0) {
        error = "no epoll set (" + m_openError + ")";
        return false;
    }
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.u64 = tag;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, descriptor, &interest) != 0) {
        error = systemError("epoll_ctl");
        return false;
    }
    return true;
}

int EpollSet::wait(std::span<std::uint64_t> tags, std::optional<SteadyClock::time_point> deadline,
                   const sigset_t *mask)
{
    epoll_event events[MaxReady];
    const int capacity = static_cast<int>(std::min<std::size_t>(tags.size(), MaxReady));
    const SteadyClock::time_point now = SteadyClock::now();
    int ready = -1;
    if (m_finerWait) {
        const timespec left = deadline ? TimeUntil(*deadline, now) : timespec{};
        ready = epoll_pwait2(m_epoll, events, capacity, deadline ? &left : nullptr, mask);
        if (ready < 0 && errno == ENOSYS)
            m_finerWait = false; // kernels before 5.11
    }
    if (!m_finerWait)
        ready = epoll_pwait(m_epoll, events, capacity,
                            deadline ? MillisecondsUntil(*deadline, now) : -1, mask);
    if (ready < 0)
        return errno == EINTR ? Signalled : Failed;
    for (int i = 0; i < ready; ++i)
        tags[static_cast<std::size_t>(i)] = events[i].data.u64;
    return ready;
}

WakeEvent::WakeEvent() : m_event(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_event < 0)
        m_openError = systemError("eventfd");
}

WakeEvent::~WakeEvent()
{
    closeOwned(m_event);
}

WakeEvent::WakeEvent(WakeEvent &&other) noexcept
    : m_event(std::exchange(other.m_event, -1)), m_openError(std::move(other.m_openError))
{}

WakeEvent &WakeEvent::operator=(WakeEvent &&other) noexcept
{
    if (this != &other) {
        closeOwned(m_event);
        m_event = std::exchange(other.m_event, -1);
        m_openError = std::move(other.m_openError);
    }
    return *this;
}

void WakeEvent::signal()
{
    // Fails only when the counter is full, and a full counter wakes as well.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_event, &one, sizeof one);
}

void WakeEvent::take()
{
    // Empty already (another take, or no signal) is as good as emptied.
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = ::read(m_event, &count, sizeof count);
}
