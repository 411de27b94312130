#include "protocol/segments.h"

namespace {

constexpr bool isUpper(std::uint8_t c)
{
    return c >= 'A' && c <= 'Z';
}
constexpr bool isLower(std::uint8_t c)
{
    return c >= 'a' && c <= 'z';
}
constexpr bool isDigit(std::uint8_t c)
{
    return c >= '0' && c <= '9';
}

} // namespace

std::uint8_t EncodeSegment(std::uint8_t character)
{
    if (isUpper(character))
        return SegmentTable[character - 'A' + 10];
    if (isDigit(character))
        return SegmentTable[character - '0'];
    if (character == '-')
        return MinusSegments;
    if (character == '_')
        return UnderscoreSegments;
    return 0x00;
}

bool IsEnterable(std::uint8_t key)
{
    if (isUpper(key) || isLower(key))
        return SegmentTable[AsciiUpper(key) - 'A' + 10] != 0x00;
    return isDigit(key) || key == ' ' || key == '-' || key == '_';
}

std::string DisplayAfterKey(std::string_view text, std::uint8_t key)
{
    std::string result(text);
    if (!IsEnterable(key))
        return result;
    if (!result.empty())
        result.erase(0, 1);
    result += static_cast<char>(AsciiUpper(key));
    return result;
}
