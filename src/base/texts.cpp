/*
 * Builds short texts from addresses and times, breaks paragraphs into lines and reads whole
 * numbers. The address overloads all end in the one that takes a host-order number, the structure
 * versions first putting that number together from raw bytes. Both clock texts go through
 * timeParts, which splits a moment into calendar fields and milliseconds. Nothing is kept between
 * calls.
 */
#include "base/texts.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

namespace {

std::tm brokenDown(std::time_t seconds, bool utc)
{
    std::tm parts{};
#ifdef _WIN32
    utc ? gmtime_s(&parts, &seconds) : localtime_s(&parts, &seconds);
#else
    utc ? gmtime_r(&seconds, &parts) : localtime_r(&seconds, &parts);
#endif
    return parts;
}

struct TimeParts {
    std::tm fields;
    int ms;
};

TimeParts timeParts(std::chrono::system_clock::time_point when, bool utc)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    // The cast drops the fraction, and what it drops becomes ms: 1234 ms after the epoch gives 1 s
    // and 234 ms.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ms);
    return {brokenDown(static_cast<std::time_t>(seconds.count()), utc),
            static_cast<int>((ms - seconds).count())};
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

std::string AddressText(std::uint32_t hostOrderAddress)
{
    return std::to_string(hostOrderAddress >> 24) + '.' +
           std::to_string((hostOrderAddress >> 16) & 0xFF) + '.' +
           std::to_string((hostOrderAddress >> 8) & 0xFF) + '.' +
           std::to_string(hostOrderAddress & 0xFF);
}

std::string AddressText(std::uint32_t hostOrderAddress, std::uint16_t port)
{
    return AddressText(hostOrderAddress) + ':' + std::to_string(port);
}

// Network byte order is most significant byte first, whatever the host's.
std::string AddressText(const in_addr &address)
{
    const auto *b = reinterpret_cast<const std::uint8_t *>(&address);
    return AddressText(std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                       std::uint32_t(b[2]) << 8 | b[3]);
}

std::string AddressText(const sockaddr_in &address)
{
    // The bytes are read in memory order, high byte first: 9 and 41 give 9 * 256 + 41 = 2345.
    const auto *p = reinterpret_cast<const std::uint8_t *>(&address.sin_port);
    return AddressText(address.sin_addr) + ':' + std::to_string(p[0] << 8 | p[1]);
}

std::string ClockText(std::chrono::system_clock::time_point when)
{
    const TimeParts t = timeParts(when, false);
    char text[48];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", t.fields.tm_hour, t.fields.tm_min,
                  t.fields.tm_sec, t.ms);
    return text;
}

std::string IsoTimeText(std::chrono::system_clock::time_point when)
{
    const TimeParts t = timeParts(when, true);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.fields.tm_year + 1900,
                  t.fields.tm_mon + 1, t.fields.tm_mday, t.fields.tm_hour, t.fields.tm_min,
                  t.fields.tm_sec, t.ms);
    return text;
}

std::string WrapWords(std::string_view text, std::size_t width, std::size_t indent,
                      std::string_view tail)
{
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < text.size();) {
        if (isSpace(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !isSpace(text[end]))
            ++end;
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    // Added as a single element, blanks and all, which is what keeps it unbroken.
    if (!tail.empty())
        words.push_back(tail);

    std::string out;
    std::size_t lineLength = indent;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The 1 is the blank before the word. At width 10 and lineLength 5, a word of four gives
        // 10 and still fits, a word of five moves down. The first word is exempt, so an overlong
        // one does not leave an empty line ahead of it.
        if (i > 0 && lineLength + 1 + words[i].size() > width) {
            out.append("\n").append(indent, ' ');
            lineLength = indent;
        } else if (i > 0) {
            out += ' ';
            ++lineLength;
        }
        out += words[i];
        lineLength += words[i].size();
    }
    return out;
}

std::optional<long long> ParseWholeNumber(std::string_view text)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
        // The test for more than two characters left at least one here, so front() is valid.
        if (text.front() == '-')
            return std::nullopt; // from_chars would take "0x-1" as -1
    }
    long long value = 0;
    // from_chars skips no blanks and takes no plus sign, and it must stop at the very end of the
    // text, so "12 " and "+5" give nothing. A number out of range comes back as an error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}
