// Counts every heap block of the process. operator new is replaced and goes
// to malloc; malloc and its siblings are interposed and go to the C
// library's own entry points, so each block is counted exactly once.

#include "heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t align, size_t n);
void __libc_free(void* p);
}

namespace {

std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_bytes{0};
std::atomic<int64_t> g_live{0};

void* Counted(void* p, size_t n)
{
    if (p != nullptr) {
        g_allocs.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add(n, std::memory_order_relaxed);
        g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    }
    return p;
}

void Released(void* p)
{
    if (p != nullptr)
        g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

void* NewOrThrow(size_t n)
{
    void* p = malloc(n == 0 ? 1 : n);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* AlignedNewOrThrow(size_t n, std::align_val_t align)
{
    void* p = Counted(__libc_memalign(static_cast<size_t>(align), n == 0 ? 1 : n), n);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

} // namespace

heap::Counts heap::Now()
{
    Counts c;
    c.allocs = g_allocs.load(std::memory_order_relaxed);
    c.bytes = g_bytes.load(std::memory_order_relaxed);
    c.live = g_live.load(std::memory_order_relaxed);
    return c;
}

extern "C" {

void* malloc(size_t n) { return Counted(__libc_malloc(n), n); }

void* calloc(size_t n, size_t size) { return Counted(__libc_calloc(n, size), n * size); }

void* realloc(void* p, size_t n)
{
    Released(p);
    void* q = __libc_realloc(p, n);
    if (q == nullptr && p != nullptr && n != 0) { // failed: the old block stays
        g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
        return nullptr;
    }
    return Counted(q, n);
}

void* memalign(size_t align, size_t n) { return Counted(__libc_memalign(align, n), n); }

void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }

int posix_memalign(void** out, size_t align, size_t n)
{
    void* p = memalign(align, n);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void free(void* p)
{
    Released(p);
    __libc_free(p);
}

} // extern "C"

void* operator new(size_t n) { return NewOrThrow(n); }
void* operator new[](size_t n) { return NewOrThrow(n); }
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
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
