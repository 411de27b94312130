/*
 * A worker thread receives, records and answers datagrams while the test's thread sets the reply
 * and delay and reads the record. Those three are shared under m_mutex, and the stop flag is
 * atomic. If the socket did not open, no thread starts and the record stays empty.
 */
#include "fakedevice.h"

FakeDevice::FakeDevice(const std::string &address, std::uint16_t port,
                       const std::string &answerFrom)
    : m_peer(address, port)
{
    if (!answerFrom.empty())
        m_answerPeer = std::make_unique<LoopbackPeer>(answerFrom, 0);
    // Started after m_answerPeer is set, because run() reads that pointer without the lock.
    if (m_peer.isOpen())
        m_thread = std::thread([this] { run(); });
}

FakeDevice::~FakeDevice()
{
    // The flag must be set before the join. The loop sees it after at most one 20 ms wait, or
    // after a reply in progress.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void FakeDevice::setReply(std::vector<std::uint8_t> reply)
{
    std::lock_guard lock(m_mutex);
    m_reply = std::move(reply);
}

void FakeDevice::setDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_delay = delay;
}

std::vector<FakeDevice::Request> FakeDevice::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t FakeDevice::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

bool FakeDevice::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (requestCount() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A last look catches a request that arrived during the final sleep, and a count already
    // reached when the timeout is zero.
    return requestCount() >= count;
}

void FakeDevice::run()
{
    while (!m_stop) {
        auto datagram = m_peer.receive(20);
        if (!datagram)
            continue;
        std::vector<std::uint8_t> reply;
        std::chrono::milliseconds delay;
        {
            // Reply and delay are copied under the lock, so the sleep and the send below run
            // without it and do not hold up the test's thread.
            std::lock_guard lock(m_mutex);
            m_requests.push_back({datagram->bytes, datagram->from, Clock::now()});
            reply = m_reply;
            delay = m_delay;
        }
        if (reply.empty())
            continue;
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        (m_answerPeer ? *m_answerPeer : m_peer).sendTo(datagram->from, reply);
    }
}
