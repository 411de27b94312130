#include "protocol/segments.h"

#include <algorithm>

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

namespace {

// Bytes in the UTF-8 sequence that `lead` starts; 1 for ASCII and for a byte
// that starts none (a continuation byte, an overlong or out-of-range lead).
std::size_t sequenceLength(std::uint8_t lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 1;
}

} // namespace

std::optional<std::string> DisplayText(std::string_view requested, std::string &error)
{
    std::size_t characters = 0;
    for (std::size_t at = 0; at < requested.size(); ++characters) {
        const auto lead = static_cast<std::uint8_t>(requested[at]);
        const std::size_t length = std::min(sequenceLength(lead), requested.size() - at);
        if (length > 1 || !IsEnterable(lead)) {
            if (length == 1 && (lead < 0x20 || lead >= 0x7F)) {
                static constexpr char Hex[] = "0123456789ABCDEF";
                error = std::string("the display cannot show the byte 0x") + Hex[lead >> 4] +
                        Hex[lead & 0x0F];
            } else {
                error =
                    "the display cannot show '" + std::string(requested.substr(at, length)) + "'";
            }
            return std::nullopt;
        }
        at += length;
    }
    if (characters > DisplayLength) {
        static_assert(DisplayLength == 4, "the text below says four");
        error = "at most four characters fit the display, \"" + std::string(requested) + "\" has " +
                std::to_string(characters);
        return std::nullopt;
    }
    std::string text(DisplayLength - characters, ' ');
    for (const char c : requested)
        text += static_cast<char>(AsciiUpper(static_cast<std::uint8_t>(c)));
    return text;
}

std::string DisplayCharacterClass()
{
    // Every enterable character listed once; '-' escaped, so the class reads
    // the same wherever it stands.
    std::string body;
    for (int c = 0x20; c < 0x7F; ++c) {
        if (!IsEnterable(static_cast<std::uint8_t>(c)))
            continue;
        if (c == '-')
            body += '\\';
        body += static_cast<char>(c);
    }
    return body;
}
