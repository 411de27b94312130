#pragma once

// The device side of the request: the bargraph level and the four segment
// codes, and a readable form of them for the log and the window.

#include "protocol/datagrams.h" // HexBytes, for the log and the window

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct DecodedRequest {
    std::uint8_t level = 0;              // bargraph LEDs to light; the panel sends 0..10
    std::array<std::uint8_t, 4> codes{}; // segment codes, leftmost first
    std::string text;                    // four display characters, '?' where none fits
};

// The display character whose segment code is `code`: digits before letters,
// so 0x6D reads as '5' (not 'S') and 0x5B as '2' (not 'Z'); 0x00 is a space.
// '?' when no character produces the code.
char DisplayCharacter(std::uint8_t code);

// Decodes a request of exactly five bytes.
DecodedRequest DecodeRequest(const std::array<std::uint8_t, 5> &bytes);
