#pragma once

// The device's four-digit seven-segment display: which bars light for each
// character the panel can show, and which typed keys may enter the display.
// Character classes are ASCII only, whatever the process locale.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Bit 0 is segment a (top) ... bit 6 is segment g (middle); bit 7 is always 0.
// Index 0..9 are the digits, 10..35 the letters A..Z; K, Q, W and X have no
// pattern (0x00) and so can never be typed into the display.
inline constexpr std::array<std::uint8_t, 36> SegmentTable = {
    0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F, // 0-9
    0x77, 0x7C, 0x39, 0x5E, 0x79, 0x71, 0x3D, 0x74, 0x30, 0x1E, // A-J
    0x00, 0x38, 0x37, 0x54, 0x5C, 0x73, 0x00, 0x50, 0x6D, 0x78, // K-T
    0x3E, 0x1C, 0x00, 0x00, 0x6E, 0x5B,                         // U-Z
};

inline constexpr std::uint8_t MinusSegments = 0x40;      // segment g alone
inline constexpr std::uint8_t UnderscoreSegments = 0x08; // segment d alone

// Segment code of one display character; 0x00 (blank) for anything that is
// not an upper-case letter, a digit, '-' or '_'.
std::uint8_t EncodeSegment(std::uint8_t character);

// Whether a typed key may enter the display: letters of either case that have
// a pattern, digits, space, '-' and '_'.
bool IsEnterable(std::uint8_t key);

// a..z to A..Z; every other code is its own upper-case form.
constexpr std::uint8_t AsciiUpper(std::uint8_t c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 0x20) : c;
}

// The display text as a four-place shift register: an enterable key drops the
// leftmost character and enters, upper-cased, at the right. Any other key
// leaves the text as it was.
std::string DisplayAfterKey(std::string_view text, std::uint8_t key);

// The text four segment patterns most likely show, as their sender typed
// it: each pattern is the character that has it (digits, letters but K, Q,
// W and X, blank, '-', '_'). Two pairs share a pattern, 2 and Z, 5 and S;
// such a place reads as a letter among letters and a digit among digits:
// the characters that are no such pair in its word (a run without blanks,
// '-' or '_') decide by their count, then the nearest of them; a word of
// those pairs alone goes by the whole text the same way, and a text of them
// alone reads as digits ("STUD", "5TUD" read "STUD"; "Z00" reads "200";
// "SZ" "52"). Nothing when a pattern is no character's.
std::optional<std::string> ReadSegments(const std::array<std::uint8_t, 4> &patterns);

// The display's places, and the bargraph's LEDs (the highest level).
inline constexpr std::size_t DisplayLength = 4;
inline constexpr int MaxLevel = 10;

// A requested display text as the kit will show it: lower-case letters are
// upper-cased (as the panel does with typed keys), a text of fewer than four
// characters is right-aligned with blank places before it. Nothing when a
// character is one the panel would not let into its display, or when more
// than four characters are given; `error` then says why, naming the first
// such character as it was written ("the display cannot show 'W'", a UTF-8
// sequence whole: 'é'; a control byte or one that starts no UTF-8 sequence
// by its value: "the display cannot show the byte 0x01"). The one check for
// every program that sends a display text.
std::optional<std::string> DisplayText(std::string_view requested, std::string &error);

// The characters DisplayText accepts, as a regular expression character class
// body ("0-9A-JL-P..."), for clients that check a text before sending it.
std::string DisplayCharacterClass();
