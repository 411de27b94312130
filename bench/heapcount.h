#pragma once

// Counts heap allocations made by the calling thread between start() and
// stop(): the calls of the global operator new, and every block taken from the
// C heap (malloc, calloc, realloc, the aligned forms), which is where Qt's
// strings and containers get their memory. Linking heapcount.cpp replaces the
// program's operator new and the C heap entry points with counting versions
// that forward to the C library's allocator.

#include <cstdint>

class HeapCount {
public:
    struct Counts {
        std::int64_t operatorNew = 0;
        std::int64_t heapBlocks = 0; // operator new's own blocks included
    };

    void start();
    Counts stop();
};
