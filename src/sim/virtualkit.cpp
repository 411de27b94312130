#include "sim/virtualkit.h"

#include "protocol/datagrams.h"
#include "sim/replyencoding.h"

#include <algorithm>

VirtualKit::VirtualKit(const KitInputs &inputs, const Faults &faults)
    : m_inputs(inputs), m_plan(faults)
{}

KitAnswer VirtualKit::handle(const std::uint8_t *bytes, std::size_t length)
{
    KitAnswer answer;
    answer.length = length;
    answer.inputs = m_inputs;
    if (length != static_cast<std::size_t>(RequestLength)) {
        ++m_ignored;
        return answer;
    }
    ++m_requests;
    std::copy_n(bytes, answer.request.size(), answer.request.begin());
    answer.decoded = DecodeRequest(answer.request);
    if (m_silent) {
        answer.kind = KitAnswer::Kind::Silent;
        return answer;
    }
    if (m_plan.dropNext()) {
        answer.kind = KitAnswer::Kind::Dropped;
        return answer;
    }
    answer.kind = KitAnswer::Kind::Reply;
    answer.reply = EncodeReply(m_inputs, m_plan.faults().replyLength);
    if (m_rawWords) {
        for (std::size_t i = 0; i < m_rawWords->size(); ++i) {
            const std::uint16_t word = (*m_rawWords)[i];
            if (2 * i + 1 < answer.reply.size()) {
                answer.reply[2 * i] = static_cast<std::uint8_t>(word & 0xFF);
                answer.reply[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
            }
        }
    }
    answer.delayMs = m_plan.nextDelayMs();
    return answer;
}
