#pragma once

// The running gateway as a service: READY=1 once it polls, WATCHDOG=1 only
// while every port worker runs a posted no-op in time (a hung worker gets the
// service restarted), SIGHUP reopening the events file (logrotate), and
// STOPPING=1 at the end (the handler stays: later SIGHUPs wait). Outside a
// service manager only SIGHUP has an effect.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/events/EventSink.h"
#include "gateway/service/Watchdog.h"

namespace gateway {

// What the service needs of the running gateway, handed in by the command
// that wires it: a liveness probe per port worker and the status text.
struct ServedGateway {
    std::vector<Watchdog::Probe> probes;
    std::string status; // STATUS= once ready
    // On each SIGHUP after the events file was reopened, on the hangup
    // thread; none: the reopen only.
    std::function<void()> reload;
};

class GatewayService {
public:
    // Sends a state to the service manager with the status text that goes
    // with it (e.g. "READY=1" and "STATUS=polling 1 of 2 port(s); ...").
    using Announce = std::function<void(const std::string& state)>;

    // After the gateway started; what the probes reach must outlive this
    // object. One at a time per process (SIGHUP has one handler). Without
    // announce, READY=1 goes with the gateway's own status text.
    GatewayService(ServedGateway gw, EventSink& events, const Announce& announce = {});
    ~GatewayService(); // STOPPING=1
    GatewayService(const GatewayService&) = delete;
    GatewayService& operator=(const GatewayService&) = delete;

    bool Watching() const { return watchdog_ != nullptr; }

    // Installs the SIGHUP handler now: a SIGHUP from then on is kept until a
    // service takes it, never fatal. Call it early, before anything slow.
    static bool CatchHangups(std::string* error);

private:
    void WatchHangups();
    void Hangup();

    EventSink& events_;
    std::function<void()> reload_;
    std::unique_ptr<Watchdog> watchdog_;
    std::thread hangups_;
};

} // namespace gateway
