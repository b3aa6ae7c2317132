#include "gateway/app/StopSignals.h"

#include <pthread.h>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "gateway/ThreadName.h"

namespace gateway {
namespace stop_signals {

namespace {

std::mutex waiters_mutex;
std::set<const std::function<void()>*> waiters;

sigset_t stop_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void take_signals(std::atomic<int>* flag)
{
    SetThreadName("signals");
    const sigset_t set = stop_set();
    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0)
            continue;
        flag->store(1);
        std::lock_guard<std::mutex> lock(waiters_mutex);
        for (const auto* wake : waiters)
            (*wake)();
    }
}

} // namespace

bool Start(std::atomic<int>* flag, std::string* error)
{
    const sigset_t set = stop_set();
    const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) {
        if (error)
            *error = std::string("cannot block the stop signals: ") + std::strerror(rc);
        return false;
    }
    try {
        std::thread(take_signals, flag).detach(); // lives as long as the process
    } catch (const std::system_error& e) {
        if (error)
            *error = std::string("cannot start the signal thread: ") + e.what();
        return false;
    }
    return true;
}

Waiter::Waiter(std::function<void()> wake) : wake_(std::move(wake))
{
    std::lock_guard<std::mutex> lock(waiters_mutex);
    waiters.insert(&wake_);
}

Waiter::~Waiter()
{
    std::lock_guard<std::mutex> lock(waiters_mutex);
    waiters.erase(&wake_);
}

} // namespace stop_signals
} // namespace gateway
