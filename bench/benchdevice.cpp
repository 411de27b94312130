#include "benchdevice.h"

#include "protocol/datagrams.h"

#include <arpa/inet.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "stats.h"

sockaddr_in LoopbackAddress(const std::string &text, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1 ||
        (ntohl(a.sin_addr.s_addr) >> 24) != 127)
        throw std::invalid_argument("benchmarks use loopback addresses only: " + text);
    return a;
}

namespace {

// The temperature word one half degree above ReplyA's, found through the
// codec itself so that the caption really changes.
std::uint16_t nextTemperatureWord()
{
    const std::uint16_t base = std::uint16_t(ReplyA[0] | (ReplyA[1] << 8));
    const int halfDegrees = TemperatureHalfDegrees(base);
    std::uint16_t word = base;
    while (TemperatureHalfDegrees(word) == halfDegrees && word != 0xFFFF)
        ++word;
    return word;
}

} // namespace

BenchDevice::BenchDevice(const std::string &address, std::uint16_t port, std::size_t capacity)
    : m_log(capacity)
{
    const sockaddr_in local = LoopbackAddress(address, port);
    m_socket = UdpSocket::Bound(local, true);
    if (!m_socket.isOpen())
        return;
    m_thread = std::thread([this] { run(); });
}

BenchDevice::~BenchDevice()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void BenchDevice::setOnRequest(std::function<void(std::size_t)> callback)
{
    m_onRequest = std::move(callback);
}

bool BenchDevice::waitFor(std::size_t wanted, std::chrono::milliseconds timeout) const
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (count() < wanted && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return count() >= wanted;
}

void BenchDevice::run()
{
    const std::uint16_t warmer = nextTemperatureWord();
    std::array<std::uint8_t, 64> buffer{};
    while (!m_stop) {
        const ReceivedDatagram request =
            m_socket.receive(buffer.data(), static_cast<int>(buffer.size()), 50);
        const std::int64_t at = bench::nowNs();
        if (request.length < 0)
            continue;
        const ssize_t n = request.length;
        const sockaddr_in &from = request.source;
        const std::size_t index = m_count.load(std::memory_order_relaxed);
        if (index < m_log.size()) {
            Request &r = m_log[index];
            r.atNs = at;
            r.length = int(n);
            for (std::size_t i = 0; i < r.bytes.size() && i < std::size_t(n); ++i)
                r.bytes[i] = buffer[i];
            m_count.store(index + 1, std::memory_order_release);
            if (m_onRequest)
                m_onRequest(index);
        }

        const Answer answer = m_answer;
        if (answer == Answer::Silent)
            continue;
        if (const int delay = m_delayMs; delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::array<std::uint8_t, 10> reply = ReplyA;
        if (answer == Answer::TemperatureNoise && index % 2 == 1) {
            reply[0] = std::uint8_t(warmer & 0xFF);
            reply[1] = std::uint8_t(warmer >> 8);
        }
        m_socket.sendTo(from, reply.data(), reply.size());
    }
}
