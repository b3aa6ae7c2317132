#pragma once

// The status endpoint: HTTP/1.1 (TLS when configured) on one thread of its
// own with Boost.Beast, every client served asynchronously, event streams
// included. It only reads: the board, the source's figures, the history
// through a read-only connection of its own.
//
//   /healthz   200 while every port worker runs a posted no-op in time
//   /readyz    503 with a one-line reason while no device answers (or the
//              broker is away) for ready_after_s
//   /metrics   Prometheus text format 0.0.4
//   /api/status, /api/devices, /api/devices/{data_id},
//   /api/devices/{data_id}/history?from=&to=&points=N, /api/config
//   /api/events  Server-Sent Events, one JSON object per "data:" line
//
// Bounds: GET and HEAD only (405), header 8 KiB (431), target 2 KiB (414),
// body 1 KiB (413), max_connections (503 past it), a request's header within
// request_timeout_s of its first byte, idle_timeout_s between requests.

#include <memory>
#include <string>

#include "gateway/web/Api.h"
#include "gateway/web/HttpConfig.h"
#include "gateway/web/StatusBoard.h"
#include "gateway/web/StatusSource.h"

namespace gateway::web {

class Server {
public:
    // board and source must outlive the server.
    Server(HttpConfig config, StatusBoard& board, StatusSource& source, ServerInfo info);
    ~Server(); // Stop
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Reads the token, loads the certificate and listens, then serves on its
    // own thread. False with one line: a listen address that is not loopback
    // without a token, an unreadable token or certificate, a port in use.
    bool Start(std::string* error);
    // Closes every connection and ends the thread; safe to call more than once.
    void Stop();

    // Where it listens, e.g. "127.0.0.1:8080" (the port chosen for port 0).
    std::string Address() const;
    int Port() const;

    struct Impl; // in Server.cpp, where the sessions use it

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace gateway::web
