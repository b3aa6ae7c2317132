#pragma once

// The "mqtt" member of the gateway file: where the broker is, how to log in,
// and what the gateway publishes there. Paths are absolute once parsed.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace gateway::north {

constexpr int kMqttPort = 1883;
constexpr int kMqttTlsPort = 8883;
constexpr int kDefaultKeepaliveS = 30;
constexpr int kDefaultStatsIntervalS = 60;
constexpr int kDefaultBacklogPerS = 2000; // a one-hour outage of 32 devices at 1 s in a minute
constexpr int kMaxBacklogPerS = 20000;    // what the link keeps up with: 1,000 rows a 50 ms turn
constexpr const char* kDefaultTopicPrefix = "fentra";
constexpr const char* kDefaultDiscoveryPrefix = "homeassistant";

struct MqttTls {
    bool on = false;
    std::string ca_file;   // required with TLS
    std::string cert_file; // client certificate, optional (with key_file)
    std::string key_file;
    bool verify = true;    // the broker's certificate and host name are checked
};

// An inclusive range of holding-register addresses commands may write.
struct RegisterRange {
    int first = 0;
    int last = 0;
};

struct MqttConfig {
    std::string host;
    int port = 0;               // 0: kMqttPort, or kMqttTlsPort with TLS
    std::string client_id;      // empty: derived from the host name and the gateway file
    std::string gateway;        // topic level of this gateway; empty: the host name
    std::string username;
    std::string password_file;  // the password is the file's first line
    MqttTls tls;
    int keepalive_s = kDefaultKeepaliveS;
    std::string topic_prefix = kDefaultTopicPrefix;
    int qos = 1;
    int stats_interval_s = kDefaultStatsIntervalS; // 0: no stats messages
    int backlog_per_s = kDefaultBacklogPerS;       // undelivered rows sent per second at most
    bool discovery = false;
    std::string discovery_prefix = kDefaultDiscoveryPrefix;
    bool commands = false;
    std::vector<RegisterRange> writable;
    // Not in the file: set for a run on simulated sensors, which then keeps
    // off the real topics and client id ("<gateway>-simulated") and marks
    // its payloads "simulated": true.
    bool simulated = false;

    int Port() const { return port ? port : tls.on ? kMqttTlsPort : kMqttPort; }
    bool Writable(int first, int count) const
    {
        for (const RegisterRange& r : writable)
            if (first >= r.first && first + count - 1 <= r.last)
                return true;
        return false;
    }
};

} // namespace gateway::north
