#include "sim/kitinputs.h"

#include "protocol/datagrams.h"

#include <cstdio>

namespace {

// The panel's 8-bit text (Latin-1) as UTF-8, for the terminal.
std::string utf8(const std::string &latin1)
{
    std::string text;
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text += c;
        } else {
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

} // namespace

std::string ReadingsText(const KitInputs &in)
{
    char keys[8];
    std::snprintf(keys, sizeof keys, "0x%02X", in.keys);
    return utf8(TemperatureText(in.tempHalfDegrees)) + ' ' + PercentText(in.light) + ' ' +
           PercentText(in.trim1) + ' ' + PercentText(in.trim2) + " keys " + keys;
}
