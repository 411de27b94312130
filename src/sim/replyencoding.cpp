#include "sim/replyencoding.h"

#include "protocol/datagrams.h"

#include <algorithm>

std::uint16_t TemperatureWord(int halfDegrees)
{
    const int clamped = std::clamp(halfDegrees, MinHalfDegrees, MaxHalfDegrees);
    return static_cast<std::uint16_t>((clamped + TemperatureOffset) << 6);
}

std::uint16_t PercentWord(unsigned percent)
{
    // The panel reads word * 100 / 65472 rounded down, so the smallest word for
    // p is p * 65472 / 100 rounded up.
    const std::uint32_t p = std::min(percent, MaxPercent);
    return static_cast<std::uint16_t>((p * PercentFullScale + 99u) / 100u);
}

std::vector<std::uint8_t> EncodeReply(const KitInputs &inputs, int length)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(std::max(length, MinReplyLength)));
    for (const std::uint16_t word :
         {TemperatureWord(inputs.tempHalfDegrees), PercentWord(inputs.light),
          PercentWord(inputs.trim1), PercentWord(inputs.trim2)}) {
        bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    bytes.push_back(inputs.keys);
    bytes.resize(static_cast<std::size_t>(std::max(length, 0)), 0);
    return bytes;
}
