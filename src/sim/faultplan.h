#pragma once

// Faults the virtual kit commits on purpose, so that the panel's handling of a
// late, missing or malformed reply can be seen and tested.

#include <cstdint>
#include <optional>
#include <random>

struct Faults {
    int replyLength = 9;                    // 9 or 10 are proper; 8 and 11 are faults
    int delayMs = 0;                        // every reply this late
    int jitterMs = 0;                       // and up to this much later again, at random
    int dropPercent = 0;                    // share of requests left unanswered
    std::optional<std::uint32_t> seed;      // fixes the drops and the jitter
    std::optional<std::uint32_t> from;      // reply from this IPv4 address (host order)
    std::optional<std::uint16_t> replyPort; // reply from this local port
};

class FaultPlan {
public:
    explicit FaultPlan(const Faults &faults);

    // Decides for one request whether it goes unanswered. 0 % never drops,
    // 100 % always; in between the sequence repeats for the same seed.
    bool dropNext();
    // How late the next reply leaves: delayMs plus 0..jitterMs, drawn anew
    // for each reply (the same sequence again for the same seed).
    int nextDelayMs();

    const Faults &faults() const { return m_faults; }

private:
    Faults m_faults;
    std::mt19937 m_random;
};
