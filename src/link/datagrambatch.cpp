#include "link/datagrambatch.h"

#include <sys/socket.h>

int ReceiveWaiting(SocketHandle socket, BatchSlot *slots, int count)
{
    constexpr int Most = 16;
    if (socket == InvalidSocket || count <= 0)
        return 0;
    if (count > Most)
        count = Most;
    iovec parts[Most];
    mmsghdr messages[Most]{};
    for (int i = 0; i < count; ++i) {
        parts[i] = {slots[i].buffer, static_cast<std::size_t>(slots[i].size)};
        msghdr &m = messages[i].msg_hdr;
        m.msg_name = &slots[i].source;
        m.msg_namelen = sizeof slots[i].source;
        m.msg_iov = &parts[i];
        m.msg_iovlen = 1;
    }
    const int taken =
        recvmmsg(socket, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (taken <= 0)
        return 0;
    for (int i = 0; i < taken; ++i) {
        slots[i].truncated = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        slots[i].length = slots[i].truncated ? -1 : static_cast<int>(messages[i].msg_len);
    }
    return taken;
}
