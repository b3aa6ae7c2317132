/*
 * Runs one thread that posts the probes, waits for their futures and calls ping_ when all of them
 * resolved to 0. The futures live in Run across ticks, and whether one is still valid decides if
 * its probe is posted again. The mutex guards stop_ and pings_, which other threads reach through
 * Stop and Pings. stop_ is never reset, so a Start after Stop gives a thread that ends at once.
 */
#include "gateway/service/Watchdog.h"

#include "gateway/ThreadName.h"

#include <exception>

namespace gateway {

namespace {
constexpr int kTicksPerPeriod = 3;
// How often a wait on a probe looks whether the watchdog is stopping.
constexpr auto kStopCheck = std::chrono::milliseconds(20);
} // namespace

Watchdog::Watchdog(std::vector<Probe> probes, std::chrono::microseconds period,
                   std::function<void()> ping)
    : probes_(std::move(probes)), tick_(period / kTicksPerPeriod), ping_(std::move(ping))
{
}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Start()
{
    // A period below 3 us divides down to a tick of 0, and then no thread is started.
    if (thread_.joinable() || tick_.count() <= 0)
        return;
    thread_ = std::thread([this] { Run(); });
}

void Watchdog::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that Run cannot miss the wake-up between testing stop_ and going
        // to sleep.
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

uint64_t Watchdog::Pings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pings_;
}

bool Watchdog::Stopping()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

bool Watchdog::AwaitProbes(std::vector<std::future<int>>& pending,
                           std::chrono::steady_clock::time_point deadline)
{
    bool healthy = true;
    for (auto& f : pending) {
        if (!f.valid()) {
            healthy = false; // its probe could not be posted
            continue;
        }
        // Giving up here leaves this future and those after it valid, so Run does not post their
        // probes again.
        while (f.wait_for(kStopCheck) != std::future_status::ready)
            if (Stopping() || std::chrono::steady_clock::now() >= deadline)
                return false;
        try {
            // get() stands first so that it runs even when healthy is already false; it empties
            // the future, which lets the next tick post a new job.
            healthy = f.get() == 0 && healthy; // -1: the job was dropped
        } catch (const std::exception&) {
            healthy = false;
        }
    }
    return healthy;
}

void Watchdog::Run()
{
    SetThreadName("watchdog");
    std::vector<std::future<int>> pending(probes_.size());
    while (!Stopping()) {
        const auto tick_end = std::chrono::steady_clock::now() + tick_;
        for (size_t i = 0; i < probes_.size(); ++i) {
            if (pending[i].valid())
                continue; // still outstanding from an earlier tick
            try {
                pending[i] = probes_[i]();
            } catch (const std::exception&) {
                pending[i] = std::future<int>();
            }
        }
        if (AwaitProbes(pending, tick_end)) {
            ping_();
            std::lock_guard<std::mutex> lock(mutex_);
            ++pings_;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_until(lock, tick_end, [this] { return stop_; });
    }
}

} // namespace gateway
