#pragma once

// Texts that every program's log lines and help share, made locale-free.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct in_addr;
struct sockaddr_in;

// "10.0.0.9" and "10.0.0.9:2345", from an address in host byte order (as
// Ipv4Address takes it).
std::string AddressText(std::uint32_t hostOrderAddress);
std::string AddressText(std::uint32_t hostOrderAddress, std::uint16_t port);
// The same from the system's structures, which hold network byte order:
// "10.0.0.9" from an address, "10.0.0.9:2345" from a socket address.
std::string AddressText(const in_addr &address);
std::string AddressText(const sockaddr_in &address);

// The wall-clock time of a log line: "05:08:01.123" (local time), and the
// same moment as "2026-12-15T05:08:01.123Z" (UTC) for a record.
std::string ClockText(std::chrono::system_clock::time_point when);
std::string IsoTimeText(std::chrono::system_clock::time_point when);

// The words of `text` (split at white space), then `tail` as one word that is
// never broken, in lines of at most `width` characters: the first line starts
// at column `indent` (the caller has written that much of it), each further
// line is indented by `indent` spaces. A word too long for a line stands on a
// line of its own. No newline at the end.
std::string WrapWords(std::string_view text, std::size_t width, std::size_t indent = 0,
                      std::string_view tail = {});

// A whole number written as the whole of `text`: decimal, with an optional
// minus sign, or hexadecimal after 0x (or 0X), without a sign. Nothing for an
// empty text, a text with anything else in it (blanks included), or a number
// beyond long long.
std::optional<long long> ParseWholeNumber(std::string_view text);
