#pragma once

// The running gateway as a service: READY=1 once it polls, WATCHDOG=1 only
// while every port worker runs a posted no-op in time (a hung worker gets the
// service restarted), SIGHUP reopening the events file (logrotate), and
// STOPPING=1 at the end. Outside a service manager only SIGHUP has an effect.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "gateway/app/EventSink.h"
#include "gateway/app/Gateway.h"
#include "gateway/service/Watchdog.h"

namespace gateway {

class GatewayService {
public:
    // Sends a state to the service manager with the status text that goes
    // with it (e.g. "READY=1" and "STATUS=polling 1 of 2 port(s); ...").
    using Announce = std::function<void(const std::string& state)>;

    // After gw.Start; the gateway's workers must outlive this object. One at
    // a time per process (SIGHUP has one handler). Without announce, READY=1
    // goes with a status that counts the devices and ports.
    GatewayService(const Gateway& gw, EventSink& events, const Announce& announce = {});
    ~GatewayService(); // STOPPING=1; SIGHUP gets its default back
    GatewayService(const GatewayService&) = delete;
    GatewayService& operator=(const GatewayService&) = delete;

    bool Watching() const { return watchdog_ != nullptr; }

private:
    void WatchHangups();

    EventSink& events_;
    std::unique_ptr<Watchdog> watchdog_;
    std::thread hangups_;
};

} // namespace gateway
