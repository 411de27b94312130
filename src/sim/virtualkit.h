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
#include <vector>

struct KitAnswer {
    enum class Kind { Ignored, Dropped, Reply };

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
};
