#pragma once

// The device side of the reply: raw words chosen so that the panel's decoding
// gives back exactly the values the user set on the kit.

#include "sim/kitinputs.h"

#include <cstdint>
#include <vector>

// The raw temperature word for `halfDegrees` (MinHalfDegrees..MaxHalfDegrees):
// (halfDegrees + 462) << 6, the low six bits clear.
std::uint16_t TemperatureWord(int halfDegrees);

// The smallest raw word the panel reads as `percent` (0..100).
std::uint16_t PercentWord(unsigned percent);

// The reply datagram: temp, light, trim1, trim2 as little-endian words, then the
// key byte, padded with zero bytes or cut to `length` bytes. The panel takes 9
// or 10; other lengths are for testing how it copes.
std::vector<std::uint8_t> EncodeReply(const KitInputs &inputs, int length);
