#pragma once

// The events the stream endpoint passes on, from whichever thread emits
// them to the server's thread. While nobody listens an event costs one
// atomic load; while someone does it is copied into a bounded queue (the
// oldest go when the server falls behind) and the listener is woken once
// per batch.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include <json/value.h>

namespace gateway::web {

class EventFeed {
public:
    static constexpr size_t kMaxQueued = 4096;

    // Any thread.
    void Push(const Json::Value& event);
    // The server: wake is called (on any thread, under the feed's lock, so
    // it must only post work) when the queue turns non-empty; an empty
    // function stops listening, and once it returns wake is not called again.
    void Listen(std::function<void()> wake);
    bool Listening() const { return listening_.load(std::memory_order_relaxed); }
    // Takes what is queued, oldest first.
    std::deque<Json::Value> Take();
    // Events dropped because the server fell behind.
    uint64_t Dropped() const;

private:
    std::atomic<bool> listening_{false};
    mutable std::mutex mutex_;
    std::function<void()> wake_;
    std::deque<Json::Value> queue_;
    uint64_t dropped_ = 0;
};

} // namespace gateway::web
