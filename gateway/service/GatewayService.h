#pragma once

// The running gateway as a service: READY=1 once it polls, WATCHDOG=1 only
// while every port worker runs a posted no-op in time (a hung worker gets the
// service restarted), SIGHUP reopening the events file (logrotate), a STATUS
// that says when the history is in trouble (a full disk, failing commits),
// and STOPPING=1 at the end. Outside a service manager only SIGHUP has an
// effect.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "gateway/app/EventSink.h"
#include "gateway/app/Gateway.h"
#include "gateway/service/Watchdog.h"

namespace gateway {

class GatewayService {
public:
    // After gw.Start; the gateway and its workers must outlive this object.
    // One at a time per process (SIGHUP has one handler).
    GatewayService(Gateway& gw, EventSink& events);
    ~GatewayService(); // STOPPING=1; SIGHUP gets its default back
    GatewayService(const GatewayService&) = delete;
    GatewayService& operator=(const GatewayService&) = delete;

    bool Watching() const { return watchdog_ != nullptr; }

    // The STATUS line: what runs, and the history's trouble if it has any.
    static std::string StatusText(const std::string& running, const HistoryStore::Condition& history);

private:
    void WatchHangups();

    Gateway& gw_;
    EventSink& events_;
    std::string running_; // "polling N device(s) on M port(s)"
    std::unique_ptr<Watchdog> watchdog_;
    std::thread hangups_;
};

} // namespace gateway
