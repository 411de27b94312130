#pragma once

// The kit's answer to one datagram, apart from any socket: a 5-byte request
// gets a reply built from the current inputs (unless the fault plan drops
// it); anything else is counted and ignored.

#include "sim/faultplan.h"
#include "sim/kitinputs.h"
#include "sim/requestdecoding.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct KitAnswer {
    enum class Kind { Ignored, Dropped, Silent, Reply };

    Kind kind = Kind::Ignored;
    std::size_t length = 0;                // bytes the datagram held
    std::array<std::uint8_t, 5> request{}; // the request, when length is 5
    DecodedRequest decoded;
    KitInputs inputs;                // what the reply reports
    std::vector<std::uint8_t> reply; // empty unless kind is Reply
    int delayMs = 0;                 // how late the reply leaves
};

class VirtualKit {
public:
    VirtualKit(const KitInputs &inputs, const Faults &faults);

    void setInputs(const KitInputs &inputs) { m_inputs = inputs; }
    const KitInputs &inputs() const { return m_inputs; }
    // Raw words (temp, light, trim1, trim2) sent as they are in place of the
    // ones the inputs give: a replayed recording's, which the inputs then hold
    // as the panel reads them. Nothing: the inputs' own words.
    void setRawWords(const std::optional<std::array<std::uint16_t, 4>> &words)
    {
        m_rawWords = words;
    }
    // A silent kit takes requests and answers none: a replayed outage.
    void setSilent(bool silent) { m_silent = silent; }
    bool silent() const { return m_silent; }
    const Faults &faults() const { return m_plan.faults(); }

    KitAnswer handle(const std::uint8_t *bytes, std::size_t length);

    // 5-byte requests received (answered or dropped), and other datagrams.
    unsigned long long requests() const { return m_requests; }
    unsigned long long ignored() const { return m_ignored; }

private:
    KitInputs m_inputs;
    FaultPlan m_plan;
    unsigned long long m_requests = 0;
    unsigned long long m_ignored = 0;
    bool m_silent = false;
    std::optional<std::array<std::uint16_t, 4>> m_rawWords;
};
