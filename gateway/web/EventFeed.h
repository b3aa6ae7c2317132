#pragma once

// The events the stream endpoint passes on, from whichever thread emits
// them to the server's thread. While nobody listens an event costs one
// atomic load; while someone does it is copied into a bounded queue (the
// oldest go when the server falls behind) and the listener is woken once
// per batch. A device's rounds are not copied at all: Touch marks the
// device, and the server sends its newest values once per batch.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <json/value.h>

namespace gateway::web {

class EventFeed {
public:
    static constexpr size_t kMaxQueued = 4096;

    explicit EventFeed(size_t devices = 0);

    // Any thread.
    void Push(const Json::Value& event);
    // Any thread: the device (by index) has new values.
    void Touch(size_t device);
    // The server: wake is called (on any thread, under the feed's lock, so
    // it must only post work) when the queue turns non-empty; an empty
    // function stops listening, and once it returns wake is not called again.
    void Listen(std::function<void()> wake);
    bool Listening() const { return listening_.load(std::memory_order_relaxed); }
    // Takes what is queued, oldest first, and the devices touched since;
    // their marks are cleared, so a later Touch is seen again.
    std::deque<Json::Value> Take(std::vector<size_t>* touched = nullptr);
    // Events dropped because the server fell behind.
    uint64_t Dropped() const;

private:
    std::atomic<bool> listening_{false};
    mutable std::mutex mutex_;
    std::function<void()> wake_;
    std::deque<Json::Value> queue_;
    std::unique_ptr<std::atomic<bool>[]> marks_; // per device: in touched_
    size_t devices_ = 0;
    std::vector<size_t> touched_;
    uint64_t dropped_ = 0;
};

} // namespace gateway::web
