#pragma once

// SIGINT and SIGTERM taken on a thread of their own (sigwait), so that no
// thread needs a time slice to notice them: the thread sets the stop flag
// and wakes whoever waits through a Waiter.

#include <atomic>
#include <functional>
#include <string>

namespace gateway {
namespace stop_signals {

// First thing in main, before any other thread starts (threads inherit the
// blocked signals). false with a message when the thread cannot start.
bool Start(std::atomic<int>* flag, std::string* error);

// While it lives, wake is called (on the signal thread) when a stop signal
// arrives.
class Waiter {
public:
    explicit Waiter(std::function<void()> wake);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

private:
    std::function<void()> wake_;
};

} // namespace stop_signals
} // namespace gateway
