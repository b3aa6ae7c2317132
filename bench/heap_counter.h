#pragma once

// Heap use of the benchmark process, counted by a replacement global
// operator new and by the C allocator's entry points (the JSON library keeps
// its strings in malloc'ed memory, which operator new never sees).

#include <cstdint>

namespace heap {

struct Counts {
    uint64_t allocs = 0; // operator new and malloc/calloc/realloc calls
    uint64_t bytes = 0;  // bytes asked for by those calls
    int64_t live = 0;    // usable bytes of the blocks still held
};

Counts Now();

// Difference of two readings, later minus earlier.
inline Counts Since(const Counts& before)
{
    const Counts now = Now();
    Counts d;
    d.allocs = now.allocs - before.allocs;
    d.bytes = now.bytes - before.bytes;
    d.live = now.live - before.live;
    return d;
}

} // namespace heap
