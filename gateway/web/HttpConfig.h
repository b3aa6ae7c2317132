#pragma once

// The "http" member of the gateway file: where the status endpoint listens,
// the bearer token it asks for, TLS, and its bounds. Paths are absolute once
// parsed. Without the member there is no endpoint.

#include <string>

namespace gateway::web {

constexpr const char* kDefaultListen = "127.0.0.1:8080";
constexpr int kDefaultReadyAfterS = 60;
constexpr int kDefaultMaxConnections = 64;
constexpr int kDefaultRequestTimeoutS = 10;
constexpr int kDefaultIdleTimeoutS = 60;

struct HttpTls {
    bool on = false;
    std::string cert_file; // PEM, the chain may follow the certificate
    std::string key_file;  // PEM
};

struct HttpConfig {
    std::string listen = kDefaultListen; // "host:port", IPv6 as "[::1]:8080"; port 0: any free one
    std::string token_file;              // the token is the file's first line
    HttpTls tls;
    int ready_after_s = kDefaultReadyAfterS;     // /readyz: longest silence still ready
    int max_connections = kDefaultMaxConnections; // beyond: 503 and closed
    int request_timeout_s = kDefaultRequestTimeoutS; // a request's header, from its first byte
    int idle_timeout_s = kDefaultIdleTimeoutS;        // a connection without a request
};

// Splits "host:port" or "[v6]:port"; false with a one-line reason.
bool SplitListen(const std::string& listen, std::string* host, int* port, std::string* error);
// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);
// The first line of the file, without its line end; false with a reason
// when the file cannot be read or the line is empty.
bool ReadToken(const std::string& path, std::string* token, std::string* error);

} // namespace gateway::web
