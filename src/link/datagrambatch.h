#pragma once

// Datagrams taken in batches: every datagram waiting on a socket in one
// system call (recvmmsg) where one receive each would cost a call apiece, plus
// one more to learn that the queue is empty. Linux only.

#include "link/udpsocket.h"

#include <cstddef>
#include <cstdint>

// One place of a batch: the caller's buffer, and what the receive put in it.
struct BatchSlot {
    std::uint8_t *buffer = nullptr;
    int size = 0;
    int length = -1;        // bytes in the buffer
    bool truncated = false; // longer than `size`; consumed all the same
    sockaddr_in source{};
};

// Takes up to `count` datagrams already waiting on `socket`, without waiting,
// into `slots` (each with its buffer and size set). Returns how many were
// taken: fewer than `count` means the queue was empty when the call returned;
// 0 when nothing was waiting or the socket failed. Allocates nothing.
int ReceiveWaiting(SocketHandle socket, BatchSlot *slots, int count);
