#pragma once

// Topics and JSON payloads of the broker link. Pure functions: what goes
// where, independent of the connection.

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "gateway/config/MqttConfig.h"

namespace gateway {
struct DeviceConfig;
}

namespace gateway::north {

struct Topics {
    std::string base; // "<prefix>/<gateway>"
    std::string Status() const { return base + "/status"; }
    std::string Stats() const { return base + "/stats"; }
    std::string Device(uint32_t data_id, const char* leaf) const
    {
        return base + "/" + std::to_string(data_id) + "/" + leaf;
    }
    // One alarm's current state, retained: "<base>/<data_id>/alarm/<DiscoveryId(id)>".
    std::string Alarm(uint32_t data_id, const std::string& alarm_id) const;
    std::string SetFilter() const { return base + "/+/set"; }
    // The data id of "<base>/<data_id>/set"; false for any other topic.
    bool ParseSet(const std::string& topic, uint32_t* data_id) const;
};

// One answered round as it goes to the state topic.
struct RoundState {
    uint32_t data_id = 0;
    int temperature_tenths = 0;
    int humidity_tenths = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0; // local time
    std::string text;    // the device's values text; empty for a stored row
    int comm_state = 1;
    bool restored = false;
    bool backlog = false; // from the history, after an outage
    int64_t history_id = -1; // also the message's "seq"
    bool simulated = false;
};

// From the "values" event of a round; false when it holds no values.
bool StateFromValuesEvent(const Json::Value& event, RoundState* out);
// From a stored 15-byte record; false when it is not one.
bool StateFromRecord(const std::vector<unsigned char>& record, RoundState* out);

// "2026-12-18T13:20:01+01:00": the local time with its zone offset.
std::string IsoLocalTime(int year, int month, int day, int hour, int minute, int second);

std::string StatePayload(const RoundState& s);

// Compact one-line JSON as the events have it, with a writer kept per thread
// (every round goes through here).
std::string Compact(const Json::Value& v);

// The default client id: "fentra-<host name>-<8 hex digits of the gateway file>".
std::string DefaultClientId(const std::string& host_name, const std::string& gateway_file);
// A host name made fit for a topic level: "/", "+", "#", control characters and a
// leading "$" become _; an empty name is "gateway".
std::string TopicSafe(const std::string& name);
// An id made fit for a discovery topic and a unique_id: every character
// outside a-z, A-Z, 0-9, _ and - (a UTF-8 sequence counts as one) becomes _.
std::string DiscoveryId(const std::string& id);

// The alarm message of an "alarm" event: "value" always a number (null
// when the device's text is none), "level" where the alarm has one.
Json::Value AlarmPayload(const Json::Value& event, bool simulated);

// An alarm a device's configuration can raise, for a discovery binary sensor.
struct ConfiguredAlarm {
    std::string id;
    std::string signal; // the signal it watches, when known
};
std::vector<ConfiguredAlarm> ConfiguredAlarms(const DeviceConfig& device);

// What discovery tells of a device.
struct LinkDevice {
    uint32_t data_id = 0;
    std::string device_type; // the model
    std::vector<ConfiguredAlarm> alarms;
};

// A retained discovery config: its topic and payload.
struct DiscoveryConfig {
    std::string topic;
    std::string payload;
};
std::vector<DiscoveryConfig> DiscoveryConfigs(const MqttConfig& config, const Topics& topics,
                                              const std::string& gateway, const LinkDevice& device);
// The gateway as a device: its status as a connectivity binary sensor and,
// with stats, each device's counters as diagnostic sensors.
std::vector<DiscoveryConfig> GatewayDiscoveryConfigs(const MqttConfig& config, const Topics& topics,
                                                     const std::string& gateway,
                                                     const std::vector<uint32_t>& data_ids);

} // namespace gateway::north
