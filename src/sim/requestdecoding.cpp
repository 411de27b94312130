#include "sim/requestdecoding.h"

#include "protocol/segments.h"

#include <cstdio>

char DisplayCharacter(std::uint8_t code)
{
    if (code == 0x00)
        return ' ';
    for (std::size_t i = 0; i < SegmentTable.size(); ++i) {
        if (SegmentTable[i] == code)
            return static_cast<char>(i < 10 ? '0' + i : 'A' + (i - 10));
    }
    if (code == MinusSegments)
        return '-';
    if (code == UnderscoreSegments)
        return '_';
    return '?';
}

DecodedRequest DecodeRequest(const std::array<std::uint8_t, 5> &bytes)
{
    DecodedRequest request;
    request.level = bytes[0];
    for (std::size_t i = 0; i < request.codes.size(); ++i) {
        request.codes[i] = bytes[i + 1];
        request.text += DisplayCharacter(bytes[i + 1]);
    }
    return request;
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
