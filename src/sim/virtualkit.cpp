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
    if (m_plan.dropNext()) {
        answer.kind = KitAnswer::Kind::Dropped;
        return answer;
    }
    answer.kind = KitAnswer::Kind::Reply;
    answer.reply = EncodeReply(m_inputs, m_plan.faults().replyLength);
    answer.delayMs = m_plan.nextDelayMs();
    return answer;
}
