#pragma once

// The service manager's side of a service: state notifications over its
// notify socket (systemd's NOTIFY_SOCKET). Outside a service every call is a
// harmless no-op.

#include <chrono>
#include <string>

namespace gateway {

// Sends one or more "KEY=value" lines, e.g. "READY=1"; false when there is no
// notify socket or the send failed.
bool NotifyServiceManager(const std::string& state);

// The watchdog period the manager asks of this process (WatchdogSec=), or 0
// when it asks for none.
std::chrono::microseconds ServiceWatchdogPeriod();

} // namespace gateway
