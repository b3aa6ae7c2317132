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

class WebStatus : public web::StatusSource {
public:
    // After gw.Open and before gw.Start, with gw.Config().http set; findings:
    // the lines --check prints for them. gw must outlive this object.
    WebStatus(Gateway& gw, EventSink& events, const std::vector<std::string>& findings);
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
    // Shared with the event sink's observer and the poll hook, which may
    // outlive this object.
    std::shared_ptr<web::StatusBoard> board_;
    std::vector<Probe> probes_;
    Json::Value config_;
    std::unique_ptr<web::Server> server_;
};

} // namespace gateway
