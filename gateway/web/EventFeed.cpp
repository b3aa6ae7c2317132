/*
 * Collects events for one listener. Push queues copies and Touch records device indexes, both
 * under the same mutex, and whichever makes the empty feed non-empty calls the wake function. Take
 * then empties both lists, which arms the next wake; until then further events join the batch
 * silently.
 */
#include "gateway/web/EventFeed.h"

#include <utility>

namespace gateway::web {

EventFeed::EventFeed(size_t devices)
    : marks_(std::make_unique<std::atomic<bool>[]>(devices)), devices_(devices)
{
    for (size_t i = 0; i < devices; ++i)
        marks_[i] = false;
}

void EventFeed::Touch(size_t device)
{
    if (!listening_.load(std::memory_order_relaxed) || device >= devices_ ||
        marks_[device].exchange(true))
        return; // nobody listens, or it waits for the next batch already
    std::lock_guard<std::mutex> lock(mutex_);
    // The listener may have gone since the unlocked check. The mark just set must be undone, or
    // this device would be ignored by every later Touch.
    if (!wake_) {
        marks_[device] = false;
        return;
    }
    touched_.push_back(device);
    if (touched_.size() == 1 && queue_.empty())
        wake_();
}

void EventFeed::Push(const Json::Value& event)
{
    if (!listening_.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!wake_)
        return;
    if (queue_.size() >= kMaxQueued) {
        queue_.pop_front();
        ++dropped_;
    }
    queue_.push_back(event);
    if (queue_.size() == 1 && touched_.empty())
        wake_();
}

void EventFeed::Listen(std::function<void()> wake)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
    listening_.store(static_cast<bool>(wake_), std::memory_order_relaxed);
    if (!wake_) {
        queue_.clear();
        for (const size_t d : touched_)
            marks_[d] = false;
        touched_.clear();
    }
}

std::deque<Json::Value> EventFeed::Take(std::vector<size_t>* touched)
{
    std::deque<Json::Value> out;
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(queue_);
    for (const size_t d : touched_)
        marks_[d] = false; // before the caller reads the values: a newer round marks it again
    if (touched)
        touched->swap(touched_);
    // After the swap touched_ holds the caller's old contents, which must not enter the next
    // batch.
    touched_.clear();
    return out;
}

uint64_t EventFeed::Dropped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

} // namespace gateway::web
