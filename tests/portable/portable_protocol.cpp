// The panel protocol as the Windows build compiles it: the worked request and
// reply of the wire format and the captions, checked without Qt.

#include "check.h"
#include "protocol/datagrams.h"
#include "protocol/segments.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Copies the request into a vector so that a row's expected bytes can be compared with it whole,
// length included.
std::vector<std::uint8_t> wire(const PanelRequest &request)
{
    // One named local keeps both iterators on the same container, even if bytes() returns by
    // value.
    const auto bytes = request.bytes();
    return {bytes.begin(), bytes.end()};
}

} // namespace

TEST_CASE(requestsOnTheWire)
{
    struct Row {
        const char *name;
        int max;
        int position;
        std::string text;
        std::vector<std::uint8_t> bytes;
    };
    const Row rows[] = {
        {"start-up: Max 10, Position 10, 1234", 10, 10, "1234", {0x00, 0x06, 0x5B, 0x4F, 0x66}},
        {"Position 3 with P, underscore, space, 7", 10, 3, "P_ 7", {0x07, 0x73, 0x08, 0x00, 0x07}},
        // The level is the low byte of Max - Position.
        {"Max 0, Position 1 wraps to 0xFF", 0, 1, "----", {0xFF, 0x40, 0x40, 0x40, 0x40}},
        {"lower case and signs without a pattern are blank", 10, 0, "a.K\xB0", {0x0A, 0, 0, 0, 0}},
    };
    for (const Row &row : rows) {
        ROW(row.name);
        CHECK_EQ(wire(BuildRequest(row.max, row.position, row.text)), row.bytes);
    }
}

TEST_CASE(shortDisplayTextBuildsNoRequest)
{
    // Set only in the handler for std::out_of_range, so returning normally leaves it false and
    // fails the check. Three characters are one short of the four the display bytes need.
    bool threw = false;
    try {
        BuildRequest(10, 10, "123");
    } catch (const std::out_of_range &) {
        threw = true;
    }
    CHECK(threw);
}

TEST_CASE(workedReplyDecodes)
{
    // 40 7F 00 80 C0 FF 34 12 05 00: 47 half-degrees, 50 %, 100 %, 7 %, keys 0 and 2.
    const ReplyBuffer bytes = {0x40, 0x7F, 0x00, 0x80, 0xC0, 0xFF, 0x34, 0x12, 0x05, 0x00};
    struct Row {
        const char *name;
        int count;
        bool decodes;
    };
    const Row rows[] = {
        {"ten bytes", 10, true},
        {"nine bytes: the spare byte is not needed", 9, true},
        {"eight bytes are too few", 8, false},
        {"an empty datagram", 0, false},
        {"a failed exchange", -1, false},
    };
    for (const Row &row : rows) {
        ROW(row.name);
        // The buffer keeps its ten bytes in every row and only the count changes, so the count
        // alone must decide whether the reply decodes. Words come low byte first: 34 12 is 0x1234,
        // or 4660 of 65535, about 7 percent.
        const auto readings = DecodeReply(bytes, row.count);
        CHECK_EQ(readings.has_value(), row.decodes);
        // Rows that expect no readings end here, since dereferencing an empty optional is
        // undefined.
        if (!readings)
            continue;
        CHECK_EQ(readings->temp, 47);
        CHECK_EQ(readings->photo, 50u);
        CHECK_EQ(readings->trim1, 100u);
        CHECK_EQ(readings->trim2, 7u);
        CHECK_EQ(readings->keys, std::uint8_t(0x05));
    }
}

TEST_CASE(captionsAndColour)
{
    struct Row {
        int halfDegrees;
        const char *number;
    };
    // The row for -1 guards the sign: its whole part is zero, so a caption built from whole
    // degrees and a remainder could lose the minus.
    const Row rows[] = {{47, "23.5"}, {0, "0.0"}, {-1, "-0.5"}, {-462, "-231.0"}, {561, "280.5"}};
    for (const Row &row : rows) {
        // The final C stands in a literal of its own below because it is a hex digit, and "\xB0C"
        // would be read as one escape.
        ROW(std::to_string(row.halfDegrees) + " half-degrees");
        // A decimal point, and the degree sign in UTF-8 (C2 B0).
        CHECK_EQ(TemperatureText(row.halfDegrees), std::string(row.number) + "\xC2\xB0" + "C");
    }
    CHECK_EQ(PercentText(7), std::string("7%"));
    CHECK_EQ(PercentText(100), std::string("100%"));
    // The three values fit one line: the third byte is the percentage, and each of the two low
    // bytes is 100 plus one and a half times it. At 50 that gives 0x32 and 175, which is 0xAF.
    CHECK_EQ(PhotoColor(0), 0x00006464u);
    CHECK_EQ(PhotoColor(50), 0x0032AFAFu);
    CHECK_EQ(PhotoColor(100), 0x0064FAFAu);
}

TEST_CASE(segmentCodesAndEntry)
{
    CHECK_EQ(EncodeSegment('S'), EncodeSegment('5'));
    CHECK_EQ(EncodeSegment('Z'), EncodeSegment('2'));
    CHECK_EQ(EncodeSegment('K'), std::uint8_t(0x00));
    CHECK_EQ(EncodeSegment('-'), std::uint8_t(0x40));
    CHECK_EQ(EncodeSegment('_'), std::uint8_t(0x08));
    CHECK_EQ(EncodeSegment(0xFF), std::uint8_t(0x00));
    // A letter can be typed exactly when it has a pattern; 57 keys in all.
    int enterable = 0;
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the
    // loop.
    for (int key = 0; key < 256; ++key) {
        const auto c = static_cast<std::uint8_t>(key);
        if (!IsEnterable(c))
            continue;
        ++enterable;
        const std::uint8_t upper = AsciiUpper(c);
        // This proves one direction only. A letter that has a pattern but cannot be typed would
        // show up just in the total.
        if (upper >= 'A' && upper <= 'Z')
            CHECK(EncodeSegment(upper) != 0);
    }
    CHECK_EQ(enterable, 57);
}
