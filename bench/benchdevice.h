#pragma once

// A kit stand-in for the benchmarks: a UDP socket on a loopback address,
// answered from its own thread so that it can stamp each request's arrival
// while the panel's GUI thread is busy. The log is reserved up front, so
// recording a request neither allocates nor takes a lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link/udpsocket.h"

class BenchDevice {
public:
    enum class Answer {
        Silent,
        Fixed,           // always the same reply: the controls settle after one tick
        TemperatureNoise // the temperature swings by half a degree each reply
    };

    struct Request {
        std::int64_t atNs = 0; // CLOCK_MONOTONIC when the datagram was taken
        std::array<std::uint8_t, 5> bytes{};
        int length = 0;
    };

    // Binds `address` (127.0.6.x) and `port`; room for `capacity` requests.
    BenchDevice(const std::string &address, std::uint16_t port = 2345, std::size_t capacity = 4096);
    ~BenchDevice();
    BenchDevice(const BenchDevice &) = delete;
    BenchDevice &operator=(const BenchDevice &) = delete;

    bool isOpen() const { return m_socket.isOpen(); }
    void setAnswer(Answer answer) { m_answer = answer; }
    void setReplyDelay(std::chrono::milliseconds delay) { m_delayMs = int(delay.count()); }
    // Runs on the device's thread after each request is logged (set before traffic).
    void setOnRequest(std::function<void(std::size_t index)> callback);

    std::size_t count() const { return m_count.load(std::memory_order_acquire); }
    const Request &request(std::size_t index) const { return m_log[index]; }
    // Sleeps until `count` requests have come or `timeout` has passed.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void run();

    UdpSocket m_socket;
    std::vector<Request> m_log;
    std::atomic<std::size_t> m_count{0};
    std::atomic<Answer> m_answer{Answer::Fixed};
    std::atomic<int> m_delayMs{0};
    std::function<void(std::size_t)> m_onRequest;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The loopback address `text` with `port`; throws for anything outside 127/8.
sockaddr_in LoopbackAddress(const std::string &text, std::uint16_t port);

// Replies as the kit sends them: 23.5 degrees, 50 % light, trimmers 100 % and
// 7 %, keys 0 and 2; and the same one with every reading changed.
inline constexpr std::array<std::uint8_t, 10> ReplyA{0x40, 0x7F, 0x00, 0x80, 0xC0,
                                                     0xFF, 0x34, 0x12, 0x05, 0x00};
inline constexpr std::array<std::uint8_t, 10> ReplyB{0x80, 0x73, 0x00, 0x40, 0x00,
                                                     0x20, 0x00, 0xA0, 0xFA, 0x00};
