#include "sim/faultplan.h"

namespace {

std::uint32_t seedFor(const Faults &faults)
{
    if (faults.seed)
        return *faults.seed;
    std::random_device device;
    return device();
}

} // namespace

FaultPlan::FaultPlan(const Faults &faults) : m_faults(faults), m_random(seedFor(faults)) {}

bool FaultPlan::dropNext()
{
    if (m_faults.dropPercent <= 0)
        return false;
    if (m_faults.dropPercent >= 100)
        return true;
    // The draw is made by hand: std::uniform_int_distribution differs between
    // standard libraries, and a seed should give the same drops everywhere.
    return m_random() % 100u < static_cast<std::uint32_t>(m_faults.dropPercent);
}

int FaultPlan::nextDelayMs()
{
    if (m_faults.jitterMs <= 0)
        return m_faults.delayMs;
    const auto span = static_cast<std::uint32_t>(m_faults.jitterMs) + 1u;
    return m_faults.delayMs + static_cast<int>(m_random() % span);
}
