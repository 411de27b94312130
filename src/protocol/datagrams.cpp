#include "protocol/datagrams.h"

#include "protocol/segments.h"

#include <cstdio>
#include <stdexcept>

PanelRequest BuildRequest(int max, int position, std::string_view text)
{
    PanelRequest request;
    request.bargraph =
        static_cast<std::uint8_t>(static_cast<unsigned>(max) - static_cast<unsigned>(position));
    for (std::size_t i = 0; i < request.display.size(); ++i) {
        if (i >= text.size())
            throw std::out_of_range("BuildRequest: the display text has " +
                                    std::to_string(text.size()) + " characters; character " +
                                    std::to_string(i + 1) + " of 4 is missing");
        request.display[i] = EncodeSegment(static_cast<std::uint8_t>(text[i]));
    }
    return request;
}

PanelReply ReadReplyWords(const ReplyBuffer &bytes)
{
    auto word = [&bytes](std::size_t low) {
        return static_cast<std::uint16_t>(bytes[low] | (bytes[low + 1] << 8));
    };
    return {word(0), word(2), word(4), word(6), bytes[8]};
}

std::optional<PanelReadings> DecodeReply(const ReplyBuffer &bytes, int count)
{
    if (count < MinReplyLength)
        return std::nullopt;
    const PanelReply raw = ReadReplyWords(bytes);
    return PanelReadings{TemperatureHalfDegrees(raw.temp), RawToPercent(raw.photo),
                         RawToPercent(raw.trim1), RawToPercent(raw.trim2), raw.keys};
}

int TemperatureHalfDegrees(std::uint16_t word)
{
    return static_cast<int>(word >> 6) - TemperatureOffset;
}

unsigned RawToPercent(std::uint16_t word)
{
    return static_cast<std::uint32_t>(word) * 100u / PercentFullScale;
}

std::uint32_t PhotoColor(std::uint8_t percent)
{
    const std::uint32_t x = (100u + 150u * percent / 100u) & 0xFFu;
    return x | (x << 8) | (static_cast<std::uint32_t>(percent) << 16);
}

std::string CelsiusText(int halfDegrees)
{
    // Integer formatting: printf("%.1f") would follow LC_NUMERIC, which the Qt
    // application sets from the environment (a comma under de_DE).
    std::string text;
    if (halfDegrees < 0)
        text += '-';
    const unsigned magnitude = halfDegrees < 0 ? 0u - static_cast<unsigned>(halfDegrees)
                                               : static_cast<unsigned>(halfDegrees);
    text += std::to_string(magnitude / 2);
    text += (magnitude % 2) ? ".5" : ".0";
    return text;
}

std::string TemperatureText(int halfDegrees)
{
    return CelsiusText(halfDegrees) + "\xB0"
                                      "C";
}

std::string PercentText(unsigned percent)
{
    return std::to_string(percent) + '%';
}

std::string HexBytes(const std::uint8_t *bytes, std::size_t count)
{
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(part, sizeof part, i ? " %02X" : "%02X", bytes[i]);
        text += part;
    }
    return text;
}
