#include "gateway/web/EventFeed.h"

#include <utility>

namespace gateway::web {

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
    if (queue_.size() == 1)
        wake_();
}

void EventFeed::Listen(std::function<void()> wake)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
    listening_.store(static_cast<bool>(wake_), std::memory_order_relaxed);
    if (!wake_)
        queue_.clear();
}

std::deque<Json::Value> EventFeed::Take()
{
    std::deque<Json::Value> out;
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(queue_);
    return out;
}

uint64_t EventFeed::Dropped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

} // namespace gateway::web
