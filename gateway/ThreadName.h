#pragma once

// Names the calling thread for top -H, ps -L and the per-thread figures of
// the benchmarks. Linux keeps at most 15 bytes; longer names are cut.

#include <pthread.h>

#include <string>

namespace gateway {

constexpr size_t kMaxThreadName = 15;

// Returns the error number of pthread_setname_np (0 on success).
inline int SetThreadName(const std::string& name)
{
    return ::pthread_setname_np(::pthread_self(), name.substr(0, kMaxThreadName).c_str());
}

} // namespace gateway
