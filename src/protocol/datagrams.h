#pragma once

// The two datagrams of one poll and the conversions of the reply's raw words
// into what the window shows. Pure functions: no state, no I/O, no locale.
//
// Request, panel -> device, 5 bytes:  bargraph level, 4 segment codes (left first)
// Reply,   device -> panel, 9 or 10:  temp, photo, trim1, trim2 (u16 little-endian),
//                                     key bits, [spare byte, never read]

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr int RequestLength = 5;
inline constexpr int MinReplyLength = 9;
inline constexpr int ReplyBufferSize = 10;
inline constexpr std::uint32_t PercentFullScale = 65472; // 0xFFC0 reads as 100 %
inline constexpr int TemperatureOffset = 462;

struct PanelRequest {
    std::uint8_t bargraph = 0;
    std::array<std::uint8_t, 4> display{};

    // The request as it goes on the wire.
    std::array<std::uint8_t, RequestLength> bytes() const
    {
        return {bargraph, display[0], display[1], display[2], display[3]};
    }
};

// The reply's fields as raw words, in wire order.
struct PanelReply {
    std::uint16_t temp = 0;
    std::uint16_t photo = 0;
    std::uint16_t trim1 = 0;
    std::uint16_t trim2 = 0;
    std::uint8_t keys = 0;
};

struct PanelReadings {
    int temp = 0;          // half degrees Celsius, -462..561
    unsigned photo = 0;    // percent 0..100
    unsigned trim1 = 0;    // percent 0..100
    unsigned trim2 = 0;    // percent 0..100
    std::uint8_t keys = 0; // bit k set: key k pressed

    friend bool operator==(const PanelReadings &, const PanelReadings &) = default;
};

using ReplyBuffer = std::array<std::uint8_t, ReplyBufferSize>;

// Builds the request from the bargraph track bar's Max and Position and the
// display text (its first four 8-bit characters). The level is
// (max - position) mod 256. A text shorter than four characters is a range
// error: std::out_of_range is thrown and no request is produced.
PanelRequest BuildRequest(int max, int position, std::string_view text);

// Readings from a received reply; nothing when count < MinReplyLength (a
// negative count from a failed exchange included). Byte 9 is never read.
std::optional<PanelReadings> DecodeReply(const ReplyBuffer &bytes, int count);

// Raw words as the wire carries them; the inverse of the decoding above.
PanelReply ReadReplyWords(const ReplyBuffer &bytes);

int TemperatureHalfDegrees(std::uint16_t word);
unsigned RawToPercent(std::uint16_t word);

// Light colour as 0x00BBGGRR: red = green = 100 + 150 * p / 100, blue = p.
std::uint32_t PhotoColor(std::uint8_t percent);

// "23.5", "-0.5": half degrees as degrees with one decimal, a point always.
std::string CelsiusText(int halfDegrees);
// "23.5°C" as the panel's 8-bit text: the degree sign is the single byte
// 0xB0 (Latin-1 and Windows-1252 alike); always with a decimal point.
std::string TemperatureText(int halfDegrees);
// "7%".
std::string PercentText(unsigned percent);

// A datagram's bytes as the logs and tests write them: "00 06 5B 4F 66".
std::string HexBytes(const std::uint8_t *bytes, std::size_t count);
