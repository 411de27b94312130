#include "sim/inputanimation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double DriftPeriodS = 90.0;
constexpr double DriftHalfDegrees = 8.0; // +-4.0 °C
constexpr double LightPeriodS = 20.0;
constexpr double Trim1PeriodS = 14.0;
constexpr double Trim2PeriodS = 9.0;
constexpr double KeyStepS = 1.0;

// A triangle sweep 0 -> 100 -> 0 per period that passes `start` rising at 0 s.
unsigned sweep(unsigned start, double seconds, double period)
{
    const double phase = std::fmod(start / 200.0 + seconds / period, 1.0);
    const double level = phase < 0.5 ? 2.0 * phase : 2.0 - 2.0 * phase;
    return static_cast<unsigned>(std::lround(level * MaxPercent));
}

} // namespace

KitInputs AnimatedInputs(const KitInputs &start, double seconds)
{
    seconds = std::max(seconds, 0.0);
    KitInputs now;
    const double drift =
        DriftHalfDegrees * std::sin(2.0 * std::numbers::pi * seconds / DriftPeriodS);
    now.tempHalfDegrees = std::clamp(start.tempHalfDegrees + static_cast<int>(std::lround(drift)),
                                     MinHalfDegrees, MaxHalfDegrees);
    now.light = sweep(std::min(start.light, MaxPercent), seconds, LightPeriodS);
    now.trim1 = sweep(std::min(start.trim1, MaxPercent), seconds, Trim1PeriodS);
    now.trim2 = sweep(std::min(start.trim2, MaxPercent), seconds, Trim2PeriodS);
    const auto step = static_cast<unsigned long long>(seconds / KeyStepS);
    now.keys = static_cast<std::uint8_t>(1u << (step % 8));
    return now;
}
