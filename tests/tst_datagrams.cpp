// The two datagrams of a poll: the request on the wire, the reply's decoding,
// and the captions and colour made from the readings.

#include "protocol/datagrams.h"

#include <doctest/doctest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Feeds literal values through the request builder, the reply decoder and the caption and colour
// functions, and compares the results with worked ones. Most cases loop over a table whose row
// name is captured, so a failure tells which row it was. Replies pass through this helper, which
// drops surplus bytes and leaves 0xEE wherever none was given, so that a read past the supplied
// bytes does not find a harmless zero. The C locale is the one piece of global state a case
// changes, and that case puts it back.
ReplyBuffer buffer(const std::vector<int> &bytes)
{
    ReplyBuffer b{};
    b.fill(0xEE);
    for (std::size_t i = 0; i < bytes.size() && i < b.size(); ++i)
        b[i] = std::uint8_t(bytes[i]);
    return b;
}

// "23.5°C" with the degree sign as the single byte B0.
std::string celsius(const std::string &number)
{
    // Two literals, because a hex escape takes every hex digit that follows: "\xB0C" would be read
    // as one escape, B0C.
    return number + "\xB0" + "C";
}

// Four words, low byte first, then the keys and a spare byte: 40 7F is 0x7F40, 00 80 is 0x8000, C0
// FF is 0xFFC0 and 34 12 is 0x1234. The keys byte 05 has bits 0 and 2 set.
const std::vector<int> WorkedReply = {0x40, 0x7F, 0x00, 0x80, 0xC0, 0xFF, 0x34, 0x12, 0x05, 0x00};

} // namespace

TEST_CASE("requests on the wire")
{
    struct Row {
        std::string name;
        int max;
        int position;
        std::string text;
        std::string wire;
    };
    // The first wire byte is max minus position in eight bits: 10 - 3 gives 07, and 0 - 1 wraps to
    // FF. The other four are one pattern per character, in text order.
    const Row rows[] = {
        {"as the window starts", 10, 10, "1234", "00 06 5B 4F 66"},
        {"position 3, P _ space 7", 10, 3, "P_ 7", "07 73 08 00 07"},
        {"top of the bar is level 10", 10, 0, "8888", "0A 7F 7F 7F 7F"},
        {"difference taken mod 256", 0, 1, "----", "FF 40 40 40 40"},
        {"underscores", 10, 10, "____", "00 08 08 08 08"},
        {"spaces are blank", 10, 10, "    ", "00 00 00 00 00"},
        {"S as 5, Z as 2", 10, 5, "SZ52", "05 6D 5B 6D 5B"},
        {"lower case and signs without a pattern are blank", 10, 0, "a.K\xB0", "0A 00 00 00 00"},
        {"only the first four characters are read", 10, 10, "1234XYZ", "00 06 5B 4F 66"},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        const auto bytes = BuildRequest(row.max, row.position, row.text).bytes();
        CHECK(HexBytes(bytes.data(), bytes.size()) == row.wire);
    }
}

TEST_CASE("a display text shorter than four characters builds no request")
{
    struct Row {
        std::string name;
        std::string text;
        std::string missing;
    };
    // The message must name the first absent character, counted from 1: "123" has three, so number
    // 4 is reported.
    const Row rows[] = {
        {"empty", "", "character 1 of 4"},
        {"three", "123", "character 4 of 4"},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        // The check on the message sits in the handler and would be skipped if nothing were
        // thrown; the flag makes that case fail as well.
        bool threw = false;
        try {
            BuildRequest(10, 10, row.text);
        } catch (const std::out_of_range &error) {
            threw = true;
            INFO("message: ", error.what());
            CHECK(std::string(error.what()).find(row.missing) != std::string::npos);
        }
        CHECK_MESSAGE(threw, "no request may be built from a short text");
    }
}

TEST_CASE("the worked reply decodes from nine or ten bytes, and from no fewer")
{
    // 40 7F 00 80 C0 FF 34 12 05 00: 47 half-degrees, 50 %, 100 %, 7 %, keys 0 and 2.
    struct Row {
        std::string name;
        int count;
        bool decodes;
    };
    const Row rows[] = {
        {"ten bytes", 10, true},
        {"nine bytes: the spare byte is not needed", 9, true},
        {"eight bytes are too few", 8, false},
        {"an empty datagram", 0, false},
        {"a failed exchange", -1, false},
        {"very negative count", -1000, false},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        // The buffer holds all ten bytes in each row, so a refusal can come from the count alone.
        const auto readings = DecodeReply(buffer(WorkedReply), row.count);
        CHECK(readings.has_value() == row.decodes);
        if (!readings)
            continue;
        CHECK(readings->temp == 47);
        CHECK(readings->photo == 50u);
        CHECK(readings->trim1 == 100u);
        CHECK(readings->trim2 == 7u);
        CHECK(int(readings->keys) == 0x05);
        CHECK(TemperatureText(readings->temp) == celsius("23.5"));
        CHECK(PhotoColor(std::uint8_t(readings->photo)) == 0x0032AFAFu);
    }
}

TEST_CASE("nine bytes decode like ten, and byte 9 is never read")
{
    const std::vector<int> nine(WorkedReply.begin(), WorkedReply.begin() + 9);
    ReplyBuffer a = buffer(nine), b = buffer(nine);
    // Overwrites the filler with two different values. Equal results then show that byte 9 has no
    // influence, even when the count says it was received.
    a[9] = 0x00;
    b[9] = 0xFF;
    REQUIRE(DecodeReply(a, 9));
    REQUIRE(DecodeReply(b, 10));
    CHECK(*DecodeReply(a, 9) == *DecodeReply(b, 9));
    CHECK(*DecodeReply(a, 10) == *DecodeReply(b, 10));
    CHECK(*DecodeReply(a, 9) == *DecodeReply(a, 10));
}

TEST_CASE("extreme words")
{
    struct Row {
        std::string name;
        int fill;
        int temp;
        unsigned percent;
    };
    const Row rows[] = {
        {"all 0xFFFF", 0xFF, 561, 100u},
        {"all 0x0000", 0x00, -462, 0u},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        const auto r = DecodeReply(buffer(std::vector<int>(9, row.fill)), 9);
        REQUIRE(r);
        CHECK(r->temp == row.temp);
        CHECK(r->photo == row.percent);
        CHECK(r->trim1 == row.percent);
        CHECK(r->trim2 == row.percent);
    }
}

TEST_CASE("temperature word to half degrees and caption")
{
    struct Row {
        std::string name;
        int word;
        int halfDegrees;
        std::string number;
    };
    // The rows follow (word >> 6) - 462, in half degrees: 0x7F40 >> 6 is 509, which gives 47, or
    // 23.5. The row for -1 guards the sign, since integer division of -1 by 2 gives 0 and would
    // lose the minus.
    const Row rows[] = {
        {"0x0000 bottom of range", 0x0000, -462, "-231.0"},
        {"0x003F low 6 bits ignored", 0x003F, -462, "-231.0"},
        {"0x7340 just below zero", 0x7340, -1, "-0.5"},
        {"0x7380 zero", 0x7380, 0, "0.0"},
        {"0x73BF still zero", 0x73BF, 0, "0.0"},
        {"0x73C0 half a degree", 0x73C0, 1, "0.5"},
        {"0x7F40 worked reply", 0x7F40, 47, "23.5"},
        {"0xFFC0 top", 0xFFC0, 561, "280.5"},
        {"0xFFFF top", 0xFFFF, 561, "280.5"},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        CHECK(TemperatureHalfDegrees(std::uint16_t(row.word)) == row.halfDegrees);
        CHECK(TemperatureText(row.halfDegrees) == celsius(row.number));
    }
}

TEST_CASE("raw word to percent")
{
    struct Row {
        std::string name;
        int word;
        unsigned percent;
    };
    // The rows match word * 100 / 0xFFC0 rounded down and held at 100. With 0xFFC0 = 65472, 654
    // gives 0.998 and so 0, 655 gives 1.0004 and so 1, and 0xFFFF would pass 100 only by a
    // fraction.
    const Row rows[] = {
        {"0", 0, 0u},
        {"654 last raw value under 1 %", 654, 0u},
        {"655 first at 1 %", 655, 1u},
        {"0x4000 quarter", 0x4000, 25u},
        {"0x7FDF", 0x7FDF, 49u},
        {"0x7FE0", 0x7FE0, 50u},
        {"0x8000", 0x8000, 50u},
        {"0xC000", 0xC000, 75u},
        {"0xFFBF last under full scale", 0xFFBF, 99u},
        {"0xFFC0 full scale", 0xFFC0, 100u},
        {"0xFFFF never above 100", 0xFFFF, 100u},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        CHECK(RawToPercent(std::uint16_t(row.word)) == row.percent);
    }
}

TEST_CASE("light colour from percent")
{
    struct Row {
        std::string name;
        int percent;
        std::uint32_t colour;
    };
    // The third byte from the right is the percent itself; the lower two are both 100 plus one and
    // a half times the percent, rounded down. For 3 that is 100 + 4 = 104, or 0x68.
    const Row rows[] = {
        {"0", 0, 0x00006464u},   {"1", 1, 0x00016565u},     {"3", 3, 0x00036868u},
        {"50", 50, 0x0032AFAFu}, {"100", 100, 0x0064FAFAu},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        CHECK(PhotoColor(std::uint8_t(row.percent)) == row.colour);
    }
}

TEST_CASE("captions")
{
    struct Row {
        std::string name;
        int halfDegrees;
        std::string number;
        unsigned percent;
        std::string percentText;
    };
    const Row rows[] = {
        {"positive", 47, "23.5", 7u, "7%"},
        {"zero", 0, "0.0", 0u, "0%"},
        {"minus half", -1, "-0.5", 100u, "100%"},
        {"extremes", -462, "-231.0", 50u, "50%"},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        CHECK(TemperatureText(row.halfDegrees) == celsius(row.number));
        CHECK(PercentText(row.percent) == row.percentText);
    }
}

TEST_CASE("captions keep the decimal point under a decimal-comma locale")
{
    // On Linux ctest compiles a German locale into the build tree and points
    // LOCPATH at it (the make_comma_locale test), so there it must be found.
    const char *commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8",
#ifdef _WIN32
                                  "de-DE", "German_Germany.1252"
#endif
    };
    // Copied into a string because later setlocale calls may overwrite the storage behind the
    // returned pointer.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    std::string used;
    for (const char *name : commaLocales)
        if (std::setlocale(LC_ALL, name) && *std::localeconv()->decimal_point == ',') {
            used = name;
            break;
        }
    if (used.empty()) {
        // Needed although no name was accepted: a locale that could be set but has no decimal
        // comma would still be active. It comes before REQUIRE, which leaves the case when it
        // fails.
        std::setlocale(LC_ALL, previous.c_str());
        const char *locpath = std::getenv("LOCPATH");
        REQUIRE_MESSAGE(!locpath, "no decimal-comma locale under LOCPATH=",
                        std::string(locpath ? locpath : ""));
        MESSAGE("skipped: no locale with a decimal comma can be set here, so the captions "
                "were not checked under one");
        return;
    }
    CAPTURE(used);
    // Both captions are made while the comma locale is active and checked after the old one is
    // back, so a failing check cannot leave it set for later cases.
    const std::string temperature = TemperatureText(-1);
    const std::string percent = PercentText(100);
    std::setlocale(LC_ALL, previous.c_str());
    CHECK(temperature == celsius("-0.5"));
    CHECK(percent == "100%");
}
