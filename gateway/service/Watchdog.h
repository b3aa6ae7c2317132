#pragma once

// Liveness pings that stop when a part of the process hangs. Every tick (a
// third of the period, so a ping is never late while all is well) each probe
// gets a job that resolves to 0 once it ran; the ping goes out only when every
// outstanding probe resolved to 0 within the tick. A probe that does not
// resolve is waited on in the next ticks, never posted again, so a hung part
// neither gets pinged for nor piles up jobs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace gateway {

class Watchdog {
public:
    // Posts a job that resolves to 0 when it ran, e.g. on a port worker.
    using Probe = std::function<std::future<int>()>;

    Watchdog(std::vector<Probe> probes, std::chrono::microseconds period,
             std::function<void()> ping);
    ~Watchdog(); // Stop
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void Start();
    void Stop(); // returns once the thread ended; safe to call more than once

    uint64_t Pings() const;

private:
    void Run();
    // True when every pending probe resolves to 0 before the deadline.
    bool AwaitProbes(std::vector<std::future<int>>& pending,
                     std::chrono::steady_clock::time_point deadline);
    bool Stopping();

    std::vector<Probe> probes_;
    std::chrono::microseconds tick_;
    std::function<void()> ping_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    uint64_t pings_ = 0;
    std::thread thread_;
};

} // namespace gateway
