// Counts every heap block of the process. operator new is replaced and goes
// to malloc; malloc and its siblings are interposed and go to the C
// library's own entry points, so each block is counted exactly once.

#include "heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

// An interposer must reach the C library's own allocator by its reserved
// names, and its definitions keep the C library's parameter names.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t align, size_t n);
void __libc_free(void* p);
}

namespace {

// Constant-initialized, so allocations made by static constructors elsewhere find the counters
// ready. Relaxed order is enough because no other data is published through them.
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_bytes{0};
std::atomic<int64_t> g_live{0};

// Returns p unchanged so callers can wrap an allocation in it. A request for 20 bytes that yields
// 24 usable ones adds 20 to g_bytes and 24 to g_live; a null p adds nothing.
void* Counted(void* p, size_t n)
{
    if (p != nullptr) {
        g_allocs.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add(n, std::memory_order_relaxed);
        g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    }
    return p;
}

// Must run while the block is still allocated, since its size is read from the block itself. It
// subtracts the same usable size that Counted added, which keeps g_live balanced.
void Released(void* p)
{
    if (p != nullptr)
        g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

void* NewOrThrow(size_t n)
{
    // This malloc is the interposed one below and does the counting; wrapping it in Counted would
    // count the block twice. Zero becomes 1 because malloc(0) may return null, which would be
    // taken for a failure.
    void* p = malloc(n == 0 ? 1 : n);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* AlignedNewOrThrow(size_t n, std::align_val_t align)
{
    // Calls the C library directly, so it has to count here.
    void* p = Counted(__libc_memalign(static_cast<size_t>(align), n == 0 ? 1 : n), n);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

} // namespace

heap::Counts heap::Now()
{
    // Three separate loads: if other threads are allocating, the fields may not belong to one
    // instant.
    Counts c;
    c.allocs = g_allocs.load(std::memory_order_relaxed);
    c.bytes = g_bytes.load(std::memory_order_relaxed);
    c.live = g_live.load(std::memory_order_relaxed);
    return c;
}

extern "C" {

void* malloc(size_t __size) { return Counted(__libc_malloc(__size), __size); }

void* calloc(size_t __nmemb, size_t __size)
{
    // The product can wrap only when calloc itself fails, and Counted ignores n for a null block.
    return Counted(__libc_calloc(__nmemb, __size), __nmemb * __size);
}

void* realloc(void* __ptr, size_t __size)
{
    // Taken off first because the call may free or move the block. Growing from 24 to 40 usable
    // bytes changes g_live by -24 + 40 = 16 and counts as one more allocation.
    Released(__ptr);
    void* q = __libc_realloc(__ptr, __size);
    // A null result for size 0 is excluded: the old block was freed, so its bytes stay subtracted.
    if (q == nullptr && __ptr != nullptr && __size != 0) { // failed: the old block stays
        g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(__ptr)),
                         std::memory_order_relaxed);
        return nullptr;
    }
    return Counted(q, __size);
}

void* memalign(size_t __alignment, size_t __size)
{
    return Counted(__libc_memalign(__alignment, __size), __size);
}

// Counted inside memalign, as is posix_memalign.
void* aligned_alloc(size_t __alignment, size_t __size) { return memalign(__alignment, __size); }

int posix_memalign(void** __memptr, size_t __alignment, size_t __size)
{
    void* p = memalign(__alignment, __size);
    if (p == nullptr)
        return ENOMEM;
    *__memptr = p;
    return 0;
}

void free(void* __ptr)
{
    Released(__ptr);
    __libc_free(__ptr);
}

} // extern "C"
// NOLINTEND(bugprone-reserved-identifier)

void* operator new(size_t n) { return NewOrThrow(n); }
void* operator new[](size_t n) { return NewOrThrow(n); }
// Hands malloc's null to the caller instead of throwing.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return malloc(n == 0 ? 1 : n); }
void* operator new(size_t n, std::align_val_t a) { return AlignedNewOrThrow(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return AlignedNewOrThrow(n, a); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
// Plain free also accepts memalign blocks, so aligned deletes need no separate path.
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
