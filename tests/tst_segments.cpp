// The seven-segment character set and display entry: the codes of every
// character, which keys can be typed, and the four-place shift register.

#include "protocol/segments.h"

#include <doctest/doctest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

// Checks the segment functions against tables and sets written out by hand, so a wrong entry in
// the code cannot confirm itself. The encoder comes first, then the key filter that decides what
// may be typed; typed keys and requested texts build on both, and the last case sends texts
// through the encoder and reads them back. Most cases loop over named rows and capture the row's
// name, so a failure tells which input broke. The cases share no state and can run in any order.
TEST_CASE("every character's segment code")
{
    struct Row {
        std::string name;
        int character;
        int code;
    };
    std::vector<Row> rows;
    // Every table entry, written out independently of the table in the code.
    const char *chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Matched to the characters by position, so an entry inserted in one list must be inserted in
    // the other. The zeros stand at K, Q, W and X, which have no pattern. 5 and S share 0x6D, and
    // 2 and Z share 0x5B, which is why reading patterns back needs the neighbouring characters.
    const int codes[] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F, 0x77, 0x7C,
                         0x39, 0x5E, 0x79, 0x71, 0x3D, 0x74, 0x30, 0x1E, 0x00, 0x38, 0x37, 0x54,
                         0x5C, 0x73, 0x00, 0x50, 0x6D, 0x78, 0x3E, 0x1C, 0x00, 0x00, 0x6E, 0x5B};
    for (int i = 0; i < 36; ++i)
        rows.push_back({std::string("'") + chars[i] + "'", chars[i], codes[i]});
    // The encoder gives 0x00 both for a space and for whatever it has no pattern for, lower-case
    // letters included. A caller must upper-case first and cannot use a zero code to tell a blank
    // from an unknown character.
    const Row others[] = {
        {"minus lights g alone", 0x2D, 0x40},
        {"underscore lights d alone", 0x5F, 0x08},
        {"space is blank", 0x20, 0x00},
        {"lower-case a is not upper-cased here", 'a', 0x00},
        {"lower-case k", 'k', 0x00},
        {"lower-case z", 'z', 0x00},
        {"full stop", 0x2E, 0x00},
        {"degree sign 0xB0", 0xB0, 0x00},
        {"0xFF", 0xFF, 0x00},
        {"NUL", 0x00, 0x00},
        {"'@' just below A", 0x40, 0x00},
        {"'[' just above Z", 0x5B, 0x00},
        {"'/' just below 0", 0x2F, 0x00},
        {"':' just above 9", 0x3A, 0x00},
        {"A-umlaut 0xC4", 0xC4, 0x00},
    };
    rows.insert(rows.end(), std::begin(others), std::end(others));
    for (const Row &row : rows) {
        CAPTURE(row.name);
        CHECK(int(EncodeSegment(std::uint8_t(row.character))) == row.code);
    }
}

TEST_CASE("the enterable keys are exactly the display set, and each shows something")
{
    // Partition of all 256 codes, built from the character classes alone.
    int enterable = 0;
    for (int key = 0; key < 256; ++key) {
        CAPTURE(key);
        const bool letter = (key >= 'A' && key <= 'Z') || (key >= 'a' && key <= 'z');
        const bool unpatterned = std::string("KQWXkqwx").find(char(key)) != std::string::npos;
        // The expected set is spelled out here rather than derived from the encoder, because a
        // zero code would wrongly rule out the space.
        const bool expected = (letter && !unpatterned) || (key >= '0' && key <= '9') ||
                              key == ' ' || key == '-' || key == '_';
        CHECK(IsEnterable(std::uint8_t(key)) == expected);
        enterable += expected;
        // The space is left out because its correct code is zero. The key is upper-cased before
        // encoding, since a lower-case letter encodes to zero.
        if (expected && key != ' ')
            CHECK_MESSAGE(EncodeSegment(AsciiUpper(std::uint8_t(key))) != 0,
                          "an enterable key must show something");
    }
    // 22 letters with a pattern in two cases make 44; ten digits, space, minus and underscore
    // bring it to 57.
    CHECK(enterable == 57);
}

TEST_CASE("every code has bit 7 clear; the enterable keys upper-case to 35 characters")
{
    for (int c = 0; c < 256; ++c) {
        CAPTURE(c);
        // Bit 7 is the decimal point. As no character sets it, a pattern that has it can be
        // refused when read back.
        CHECK((EncodeSegment(std::uint8_t(c)) & 0x80) == 0);
    }
    // The set merges both cases of a letter, so the 57 keys shrink to 22 letters, ten digits and
    // three signs, 35 in total.
    std::set<int> display;
    for (int key = 0; key < 256; ++key)
        if (IsEnterable(std::uint8_t(key)))
            display.insert(AsciiUpper(std::uint8_t(key)));
    CHECK(display.size() == 35);
}

TEST_CASE("enterable keys")
{
    struct Row {
        std::string name;
        int key;
        bool enterable;
    };
    std::vector<Row> rows = {
        {"A", 'A', true},
        {"a", 'a', true},
        {"z", 'z', true},
        {"7", '7', true},
        {"space", 0x20, true},
        {"minus", 0x2D, true},
        {"underscore", 0x5F, true},
        {"plus", 0x2B, false},
        {"full stop", 0x2E, false},
        {"backspace", 0x08, false},
        {"carriage return", 0x0D, false},
        {"escape", 0x1B, false},
        {"A-umlaut 0xC4", 0xC4, false},
        {"0xFF", 0xFF, false},
        {"0xE1 is no letter whatever the locale", 0xE1, false},
    };
    for (const char c : std::string("KkQqWwXx"))
        rows.push_back({std::string(1, c) + " has no pattern", c, false});
    for (const Row &row : rows) {
        CAPTURE(row.name);
        CHECK(IsEnterable(std::uint8_t(row.key)) == row.enterable);
    }
}

TEST_CASE("the display shifts each typed key in at the right")
{
    struct Row {
        std::string name;
        std::string start;
        std::string keys;
        std::string text;
    };
    const Row rows[] = {
        {"a enters upper-cased at the right", "1234", "a", "234A"},
        {"a, minus, space", "1234", "a- ", "4A- "},
        {"k q w x change nothing", "1234", "kqwxKQWX", "1234"},
        {"full stop, backspace, 0xE4 change nothing", "1234", ".\x08\xE4", "1234"},
        {"underscore and digits", "1234", "_9", "34_9"},
        {"7 into 7777 stays", "7777", "7", "7777"},
        {"five keys keep four places", "1234", "hello", "ELLO"},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        std::string display = row.start;
        // Each key works on the result of the one before. With "1234" and "a- " the display goes
        // 234A, 34A-, then "4A- ". A key that cannot be entered must return the text unchanged,
        // not shift in a blank.
        for (const char key : row.keys)
            display = DisplayAfterKey(display, std::uint8_t(key));
        CHECK(display == row.text);
    }
}

TEST_CASE("a requested display text: shown upper-cased and right-aligned, or refused with a reason")
{
    struct Row {
        std::string name;
        std::string requested;
        std::string shown; // empty: refused
        std::string error;
    };
    // The last two rows fix the order of the checks: "12345" is refused for its length, but
    // "1234W" for the W, so an unshowable character is reported before the length.
    const Row rows[] = {
        {"four characters, lower case upper-cased", "help", "HELP", ""},
        {"fewer are right-aligned", "1a", "  1A", ""},
        {"nothing: four blanks", "", "    ", ""},
        {"minus, underscore, space", "- _", " - _", ""},
        {"a letter without a pattern, named", "WAX", "", "the display cannot show 'W'"},
        {"its lower case named as written", "1k", "", "the display cannot show 'k'"},
        {"punctuation", "1.5", "", "the display cannot show '.'"},
        // The whole UTF-8 sequence is named, not its first byte.
        {"two-byte character named whole", "1\xC3\xA9", "", "the display cannot show '\xC3\xA9'"},
        {"three-byte character named whole", "\xE2\x82\xAC", "",
         "the display cannot show '\xE2\x82\xAC'"},
        {"a control byte by its value", "1\x01", "", "the display cannot show the byte 0x01"},
        {"a lone Latin-1 byte by its value", "1\xE9", "", "the display cannot show the byte 0xE9"},
        {"a stray continuation byte by its value", "\x80", "",
         "the display cannot show the byte 0x80"},
        {"five characters", "12345", "",
         "at most four characters fit the display, \"12345\" has 5"},
        {"a character beyond the fourth still named first", "1234W", "",
         "the display cannot show 'W'"},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        std::string error;
        const auto shown = DisplayText(row.requested, error);
        // An empty string can stand for a refusal because an accepted text is four characters
        // long, even when nothing was requested.
        CHECK(shown.value_or("") == row.shown);
        // A text and an error exclude each other: a refusal must give a reason, and a success must
        // leave the error empty.
        CHECK(shown.has_value() == row.error.empty());
        CHECK(error == row.error);
    }
}

TEST_CASE("the character class for clients lists exactly the enterable characters")
{
    const std::string body = DisplayCharacterClass();
    std::string listed;
    // A backslash is skipped and the character after it taken, which undoes the escaping before
    // the comparison.
    for (std::size_t at = 0; at < body.size(); ++at)
        listed += body[at] == '\\' ? body[++at] : body[at]; // '-' comes escaped
    std::string enterable;
    for (int c = 0x20; c < 0x7F; ++c)
        if (IsEnterable(std::uint8_t(c)))
            enterable += char(c);
    // Comparing strings rather than sets also fixes the order, ascending by code, and rules out
    // duplicates.
    CHECK(listed == enterable);
    // Unescaped between two characters, a minus in a character class would mean a range.
    CHECK(body.find("\\-") != std::string::npos);
}

TEST_CASE("segment patterns read back as the text most likely typed")
{
    // The text is typed, sent as patterns, and read back: S/5 and Z/2 share
    // a pattern, so a place of them reads as what is around it.
    struct Row {
        const char *name;
        const char *typed;
        const char *read; // nullptr: read back as typed
    };
    // Only S/5 and Z/2 are in doubt; other characters act as evidence. The word decides first,
    // then the whole text, and digits win if there is no evidence. In "1AS2" one digit and one
    // letter tie, and A is nearer to both doubtful places, giving "1ASZ"; in "A152" the 1 is
    // nearer, so they stay digits.
    const Row rows[] = {
        {"a word", "STUD", nullptr},
        {"lower case as the panel sends it", "stud", "STUD"},
        {"a digit typed among letters reads as the letter", "5TUD", "STUD"},
        {"digits", "1234", nullptr},
        {"a letter typed among digits reads as the digit", "1S34", "1534"},
        {"two of the pairs among letters", "SIZE", nullptr},
        {"Z among letters", "ZOE", " ZOE"},
        {"2 among digits", "2024", nullptr},
        {"Z among digits reads as 2", "Z00", " 200"},
        {"the pairs alone read as digits", "SZ", "  52"},
        {"a word of the pairs alone by the whole text: letters", "5 AB", "S AB"},
        {"a word of the pairs alone by the whole text: digits", "12 S", "12 5"},
        {"a tie by the nearest: the letter", "1AS2", "1ASZ"},
        {"a tie by the nearest: the digit", "A152", nullptr},
        {"minus and underscore split words", "S-12", "5-12"},
        {"blank", "", "    "},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        std::string error;
        const auto typed = DisplayText(row.typed, error);
        // Stops the case here on a refusal, because the text is dereferenced below.
        REQUIRE(typed);
        std::array<std::uint8_t, 4> patterns{};
        for (std::size_t i = 0; i < 4; ++i)
            patterns[i] = EncodeSegment(std::uint8_t((*typed)[i]));
        const auto read = ReadSegments(patterns);
        REQUIRE(read);
        // Without an expected text the comparison is with the converted one, already upper-cased
        // and padded to four places, not with the raw input.
        CHECK(*read == (row.read ? std::string(row.read) : *typed));
    }
    // Patterns no character has.
    CHECK_FALSE(ReadSegments({0x06, 0x01, 0x4F, 0x66}));
    // 0x86 is the code of 1, 0x06, with bit 7 added. The whole text is refused rather than read as
    // "1234" with the point dropped.
    CHECK_FALSE(ReadSegments({0x86, 0x5B, 0x4F, 0x66})); // the decimal point
}
