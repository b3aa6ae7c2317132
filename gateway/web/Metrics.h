#pragma once

// /metrics: the board and the gateway's figures in the Prometheus text
// format, version 0.0.4. Label texts are made once; a scrape copies each
// device's numbers and writes them family by family.

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/web/StatusBoard.h"
#include "gateway/web/StatusSource.h"

namespace gateway::web {

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the server itself knows at a scrape.
struct ServerFigures {
    std::string version;
    int connections = 0;
    int event_streams = 0;
    uint64_t stream_drops = 0;      // stream clients dropped for not keeping up
    long long backlog_rows = -1;    // undelivered rows; -1: not known
    int64_t oldest_undelivered_ms = 0; // epoch ms of the oldest, 0: none
};

class MetricsRenderer {
public:
    explicit MetricsRenderer(const StatusBoard& board);

    void Render(const StatusSource& source, const ServerFigures& server, std::string* text);

private:
    void Devices(std::string& out);
    void Ports(const StatusSource& source, std::string& out);

    const StatusBoard& board_;
    std::vector<std::string> device_labels_;  // data_id="..",port="..",slave=".."
    std::vector<std::string> port_labels_;    // port=".."
    std::vector<std::vector<std::string>> le_; // per port: its bucket bounds as text
    std::vector<DeviceFigures> figures_;       // this scrape's copies
};

// Escapes a label value: backslash, quote and line feed.
std::string LabelValue(const std::string& v);

} // namespace gateway::web
