#pragma once

// Shared by the fuzz targets: a property check that stops the run where it
// fails, and a reader that turns the fuzzer's bytes into typed arguments.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// abort() is what libFuzzer records as a crash (and saves the input for);
// the replay program dies with it too, so ctest reports the failure.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition);  \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

// Reads arguments from the front of the input; past its end every byte is 0,
// so every input, however short, is a complete set of arguments.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}

    std::uint8_t takeByte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

    // Four bytes, little-endian, two's complement: every int value is reachable.
    std::int32_t takeInt()
    {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= std::uint32_t{takeByte()} << (8 * i);
        return static_cast<std::int32_t>(value);
    }

    // The unread rest of the input, without copying it: a read past its end
    // is a read past the fuzzer's buffer, which AddressSanitizer reports.
    std::string_view rest()
    {
        const std::size_t from = m_pos < m_size ? m_pos : m_size;
        m_pos = m_size;
        return {reinterpret_cast<const char *>(m_data) + from, m_size - from};
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};
