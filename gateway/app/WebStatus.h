#pragma once

// The status endpoint on the running gateway: its board follows the
// gateway's polls and events, and this object answers what the board cannot
// see (port, history and broker figures, liveness, the configuration).

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gateway/app/Gateway.h"
#include "gateway/events/EventSink.h"
#include "gateway/web/Server.h"
#include "gateway/web/StatusBoard.h"
#include "gateway/web/StatusSource.h"

namespace gateway {

// Hands the gateway's polls and events to the board of the status endpoint
// that runs now: a reload may build another, or the first. Made before
// gw.Start (the poll hook is set once); gw must outlive it.
class BoardRelay {
public:
    BoardRelay(Gateway& gw, EventSink& events);
    // The board polls and events go to from now on; null: none.
    void Use(std::shared_ptr<web::StatusBoard> board);

    struct Slot;

private:
    EventSink& events_;
    std::shared_ptr<Slot> slot_; // shared with the hooks, which outlive this
};

class WebStatus : public web::StatusSource {
public:
    // After gw.Open, with gw.Config().http set; findings: the lines --check
    // prints for them. previous: the endpoint this one replaces after a
    // reload, stopped already: its board's figures carry over. gw and relay
    // must outlive this object; without a relay, before gw.Start, it makes
    // its own.
    WebStatus(Gateway& gw, EventSink& events, const std::vector<std::string>& findings,
              BoardRelay* relay = nullptr, const WebStatus* previous = nullptr);
    ~WebStatus() override; // Stop
    WebStatus(const WebStatus&) = delete;
    WebStatus& operator=(const WebStatus&) = delete;

    // Starts the server and tells where in an "http" event; false with one line.
    bool Start(std::string* error);
    void Stop();
    std::string Address() const;
    int Port() const;

    web::PortFigures Port(size_t index) const override;
    web::HistoryFigures History() const override;
    web::LinkFigures Mqtt() const override;
    void PostLivenessProbes() override;
    std::string LivenessLag() const override;
    Json::Value Config() const override;
    bool DecodeRecord(const unsigned char* data, size_t len, double* temperature,
                      double* humidity) const override;

private:
    struct Probe {
        std::string port;
        std::weak_ptr<PortWorker> posted_to; // a reload may replace the port's worker
        std::shared_ptr<std::atomic<bool>> ran; // null before the first
    };

    Gateway& gw_;
    EventSink& events_;
    std::unique_ptr<BoardRelay> own_relay_; // when none was given
    // Shared with the event sink's observer and the poll hook, which may
    // outlive this object.
    std::shared_ptr<web::StatusBoard> board_;
    std::vector<Probe> probes_;
    Json::Value config_;
    std::unique_ptr<web::Server> server_;
};

} // namespace gateway
