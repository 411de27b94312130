#include "protocol/segments.h"

#include <algorithm>
#include <cstdlib>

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

namespace {

// Each pattern's character, the digit where a letter shares it; 0 marks a
// pattern no character has.
std::array<char, 256> patternCharacters()
{
    std::array<char, 256> characters{};
    for (std::size_t i = SegmentTable.size(); i-- > 0;) {
        if (SegmentTable[i] == 0)
            continue; // K, Q, W, X: never in the display
        characters[SegmentTable[i]] = i < 10 ? char('0' + i) : char('A' + (i - 10));
    }
    characters[0x00] = ' ';
    characters[MinusSegments] = '-';
    characters[UnderscoreSegments] = '_';
    return characters;
}

// The letter that shares a digit's pattern: 2 and Z, 5 and S; 0 for none.
char sharedLetter(char digit)
{
    return digit == '2' ? 'Z' : digit == '5' ? 'S' : 0;
}

// Among `places` of `text`, the characters that are no shared pair: letters
// against digits, by count, then by the nearest to `at` (the left one first
// at equal distance). 1: letter, -1: digit, 0: nothing to go by.
int leaning(const std::string &text, std::size_t first, std::size_t last, std::size_t at)
{
    int letters = 0;
    int digits = 0;
    for (std::size_t i = first; i < last; ++i) {
        const char c = text[i];
        if (sharedLetter(c) != 0)
            continue;
        letters += isUpper(std::uint8_t(c)) ? 1 : 0;
        digits += isDigit(std::uint8_t(c)) ? 1 : 0;
    }
    if (letters != digits)
        return letters > digits ? 1 : -1;
    std::size_t nearest = last;
    for (std::size_t i = first; i < last; ++i) {
        const char c = text[i];
        if (sharedLetter(c) != 0 || !(isUpper(std::uint8_t(c)) || isDigit(std::uint8_t(c))))
            continue;
        if (nearest == last || std::abs(long(i) - long(at)) < std::abs(long(nearest) - long(at)))
            nearest = i;
    }
    if (nearest == last)
        return 0;
    return isUpper(std::uint8_t(text[nearest])) ? 1 : -1;
}

bool inWord(char c)
{
    return c != ' ' && c != '-' && c != '_';
}

} // namespace

std::optional<std::string> ReadSegments(const std::array<std::uint8_t, 4> &patterns)
{
    static const std::array<char, 256> characters = patternCharacters();
    std::string text;
    for (const std::uint8_t pattern : patterns) {
        if (characters[pattern] == 0)
            return std::nullopt;
        text += characters[pattern];
    }
    std::string read = text;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char letter = sharedLetter(text[at]);
        if (letter == 0)
            continue;
        std::size_t first = at;
        while (first > 0 && inWord(text[first - 1]))
            --first;
        std::size_t last = at + 1;
        while (last < text.size() && inWord(text[last]))
            ++last;
        int lean = leaning(text, first, last, at);
        if (lean == 0)
            lean = leaning(text, 0, text.size(), at);
        if (lean > 0)
            read[at] = letter;
    }
    return read;
}
