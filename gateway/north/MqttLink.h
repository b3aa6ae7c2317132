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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "gateway/config/GatewayConfig.h"
#include "gateway/config/MqttConfig.h"
#include "gateway/events/EventSink.h"
#include "gateway/history/HistoryStore.h"
#include "gateway/north/Payloads.h"

namespace gateway::north {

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

    // Takes what it needs of the devices' configuration now, while it is whole.
    // Tracks deliveries in the history (before it opens, or on a reload that
    // adds the link: rows written from then on wait for the broker).
    void AttachHistory();
    // Reads the password, sets up the client and starts following the events;
    // device_types: the model of each device, by data id. own_rows_from:
    // the first history row whose live round may still come (-1: the
    // history's next id, for a link opened before any round ran).
    bool Open(const std::map<uint32_t, std::string>& device_types, WriteFn write,
              std::string* error, int64_t own_rows_from = -1);
    // Starts the link's threads.
    void Start();
    // Publishes "offline", waits briefly for outstanding acknowledgements,
    // disconnects and ends the threads. Safe to call more than once.
    void Stop();

    // A reload that changed the "mqtt" member: a new client with the new
    // settings replaces the running one, as after a lost connection: what
    // the broker did not acknowledge stays undelivered and goes out with
    // the new session's backlog; what the link knows of the devices (alarm
    // states, held alarms) carries over. config: the whole new
    // configuration, its devices' settings still there. recreated: devices
    // created again by the reload (their alarms start again). False with
    // the reason when the new client cannot be set up: the old one runs on.
    bool Restart(const GatewayConfig& config, const std::map<uint32_t, std::string>& device_types,
                 const std::vector<uint32_t>& recreated, std::string* error);
    // A reload that changed the devices only: the link announces the new set
    // (discovery configs published where they changed, cleared for devices
    // gone) without reconnecting.
    void SetDevices(const GatewayConfig& config, const std::map<uint32_t, std::string>& device_types,
                    const std::vector<uint32_t>& recreated);
    // From the history's writer: rows pruned before they were delivered.
    void PrunedUndelivered(uint32_t data_id, uint64_t count);

    // Messages handed to the broker connection and acknowledged since Open;
    // from any thread.
    struct Figures {
        uint64_t published = 0;
        uint64_t acknowledged = 0;
    };
    Figures Counts() const;

    struct Impl;
    struct Shared;

private:
    void Halt(bool for_good);

    std::shared_ptr<Shared> shared_; // what outlives a restart
    std::unique_ptr<Impl> impl_;
};

} // namespace gateway::north
