#pragma once

// A kit stand-in that answers on its own thread, so that it can reply while
// the panel's GUI thread is blocked in an exchange. It records every request
// with its arrival time and answers each with the reply set at that moment.

#include "loopbackpeer.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

class FakeDevice {
public:
    using Clock = std::chrono::steady_clock;
    struct Request {
        std::vector<std::uint8_t> bytes;
        sockaddr_in from{};
        Clock::time_point at;
    };

    // Binds `address`:`port` (loopback only). `answerFrom`, when given, is a
    // second loopback address the replies are sent from instead.
    explicit FakeDevice(const std::string &address, std::uint16_t port = 2345,
                        const std::string &answerFrom = {});
    ~FakeDevice();

    bool isOpen() const { return m_peer.isOpen(); }
    sockaddr_in address() const { return m_peer.address(); }

    void setReply(std::vector<std::uint8_t> reply); // empty: stay silent
    void setDelay(std::chrono::milliseconds delay);

    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    // Waits (at most `timeout`) until `count` requests have arrived. It blocks:
    // a GUI test waits with QTest::qWaitFor instead, so the panel can run.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void run();

    LoopbackPeer m_peer;
    std::unique_ptr<LoopbackPeer> m_answerPeer;
    mutable std::mutex m_mutex;
    std::vector<std::uint8_t> m_reply;
    std::chrono::milliseconds m_delay{0};
    std::vector<Request> m_requests;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The worked reply: 23.5 degrees, 50 % light, trimmers 100 % and 7 %, keys 0 and 2.
inline const std::vector<std::uint8_t> WorkedReply{0x40, 0x7F, 0x00, 0x80, 0xC0,
                                                   0xFF, 0x34, 0x12, 0x05, 0x00};
