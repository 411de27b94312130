#include "sim/requestdecoding.h"

#include "protocol/segments.h"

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
