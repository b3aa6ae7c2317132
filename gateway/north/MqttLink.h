#pragma once

// The gateway's link to an MQTT broker. It follows the gateway's events
// (values, stats, alarms) and its history: every answered round goes to the
// broker once, rows the broker has not acknowledged stay in the history and
// are sent again, oldest first, after a reconnect or a restart. All broker
// I/O runs on the link's own thread; the event observer only queues, so a
// port worker never waits for the network. Commands from the broker run on
// a thread of their own, so a register write never holds up publishing.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "gateway/app/EventSink.h"
#include "gateway/app/GatewayConfig.h"
#include "gateway/app/HistoryStore.h"
#include "gateway/north/MqttConfig.h"

namespace gateway::north {

struct LinkDevice {
    DeviceConfig config;
    std::string device_type; // the model in discovery
};

// Runs a register write (control code 206 or 210, words: address then
// values) on the device's worker and waits for its outcome.
using WriteFn = std::function<Json::Value(uint32_t data_id, int code,
                                          const std::vector<uint16_t>& words)>;

class MqttLink {
public:
    MqttLink(const GatewayConfig& config, EventSink& events, HistoryStore& history);
    ~MqttLink(); // Stop
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Before the history opens: track deliveries, report rows pruned undelivered.
    void AttachHistory();
    // Reads the password, sets up the client and starts following the events.
    bool Open(std::vector<LinkDevice> devices, WriteFn write, std::string* error);
    // Starts the link's threads.
    void Start();
    // Publishes "offline", waits briefly for outstanding acknowledgements,
    // disconnects and ends the threads. Safe to call more than once.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace gateway::north
