#pragma once

// What the virtual kit measures: the inputs a real kit reads from its sensors,
// trimmers and keys, held in the units the panel shows them in.

#include <cstdint>
#include <string>

inline constexpr int MinHalfDegrees = -462; // -231.0 °C, raw word 0x0000
inline constexpr int MaxHalfDegrees = 561;  // 280.5 °C, raw word 0xFFC0
inline constexpr unsigned MaxPercent = 100;

struct KitInputs {
    int tempHalfDegrees = 44; // 22.0 °C
    unsigned light = 60;      // percent
    unsigned trim1 = 30;      // percent
    unsigned trim2 = 70;      // percent
    std::uint8_t keys = 0;    // bit k set: key k held down

    friend bool operator==(const KitInputs &, const KitInputs &) = default;
};

// The inputs as a log line shows them, in UTF-8: "22.5°C 60% 31% 70% keys 0x01".
std::string ReadingsText(const KitInputs &in);
