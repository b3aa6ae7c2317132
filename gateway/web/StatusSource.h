#pragma once

// What the status endpoint asks of the gateway beyond the board: figures the
// gateway's parts keep themselves, liveness, and the configuration. Every
// call runs on the server's thread and returns at once; none waits for a
// port worker.

#include <cstddef>
#include <cstdint>
#include <string>

#include <json/value.h>

namespace gateway::web {

struct PortFigures {
    bool open = false;
    uint64_t reopen_attempts = 0; // opens tried after a failed open or a lost port
    std::string error;            // the last open or link failure, "" when none
};

struct HistoryFigures {
    long long rows = -1; // -1: no history open
    uint64_t inserts = 0;
    uint64_t commit_failures = 0; // batches that could not be committed
};

struct LinkFigures {
    bool configured = false;
    uint64_t published = 0;    // messages handed to the broker connection
    uint64_t acknowledged = 0; // of those, acknowledged by the broker
};

class StatusSource {
public:
    virtual ~StatusSource() = default;

    // By the board's port index.
    virtual PortFigures Port(size_t index) const = 0;
    virtual HistoryFigures History() const = 0;
    virtual LinkFigures Mqtt() const = 0;

    // Liveness, as the service watchdog checks it: posts a no-op to every
    // port worker whose last one has run (a hung worker gets no pile of
    // them); LivenessLag names a port whose last no-op has not run yet, ""
    // when every one has.
    virtual void PostLivenessProbes() = 0;
    virtual std::string LivenessLag() const = 0;

    // The loaded configuration, every secret replaced by "***", with the
    // findings --check prints: {"config": {...}, "findings": [...]}.
    virtual Json::Value Config() const = 0;

    // The values of a stored record; false for a record of another kind.
    virtual bool DecodeRecord(const unsigned char* data, size_t len, double* temperature,
                              double* humidity) const = 0;
};

} // namespace gateway::web
