#pragma once

// Fixtures of the gateway application suites: an event log that tests wait
// on, and a minimal Modbus device standing in for a plug-in's device.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "gateway/events/EventSink.h"
#include "host/SPModbus.h"

// Collects the events of a sink (which writes nowhere else).
class EventLog {
public:
    explicit EventLog(gateway::EventSink& sink)
    {
        sink.SetObserver([this](const Json::Value& e) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                events_.push_back(e);
            }
            cv_.notify_all();
        });
    }

    std::vector<Json::Value> All() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    // Events of one kind, optionally also matching a predicate.
    std::vector<Json::Value> Of(const std::string& kind,
                                const std::function<bool(const Json::Value&)>& pred = {}) const
    {
        std::vector<Json::Value> out;
        for (const auto& e : All())
            if (e["event"].asString() == kind && (!pred || pred(e)))
                out.push_back(e);
        return out;
    }

    // Waits until at least n events of the kind match; false on time-out.
    bool WaitFor(const std::string& kind, size_t n,
                 const std::function<bool(const Json::Value&)>& pred = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(8))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            size_t count = 0;
            for (const auto& e : events_)
                if (e["event"].asString() == kind && (!pred || pred(e)))
                    ++count;
            if (count >= n)
                return true;
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout)
                return false;
        }
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Json::Value> events_;
};

// A device of the host chain with no protocol of its own.
class BareDevice : public SPModbus {
public:
    explicit BareDevice(unsigned int data_id) { data_id_ = data_id; }
    int process_payload(tab_type, unsigned int) override { return 0; }
};
