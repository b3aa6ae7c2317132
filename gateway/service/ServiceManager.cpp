/*
 * Wraps libsystemd's notification and watchdog calls, turning their int results into a bool and a
 * duration.
 */
#include "gateway/service/ServiceManager.h"

#include <cstdint>

#include <systemd/sd-daemon.h>

namespace gateway {

bool NotifyServiceManager(const std::string& state)
{
    // The 0 keeps NOTIFY_SOCKET in the environment for later notifications.
    return ::sd_notify(0, state.c_str()) > 0;
}

std::chrono::microseconds ServiceWatchdogPeriod()
{
    uint64_t usec = 0;
    if (::sd_watchdog_enabled(0, &usec) <= 0)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(usec);
}

} // namespace gateway
