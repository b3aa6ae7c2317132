#pragma once

// The gateway file: a JSON object naming the plug-in, the history file, the
// working folder that holds the plug-in's "./ini/" threshold files, the serial
// ports and the devices on them. Relative paths are resolved against the
// folder of the gateway file.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "gateway/config/MqttConfig.h"
#include "gateway/rtu/PortWorker.h"
#include "gateway/sim/SimulatedSensor.h"
#include "host/SMDVDevice.h"

namespace gateway {

constexpr int kDefaultPollMs = 1000;
constexpr int kMinPollMs = 0; // 0: back to back, as fast as the line allows
constexpr int kMaxPollMs = 24 * 3600 * 1000;

struct PortConfig {
    std::string name;
    PortOptions options; // options.link.port is the resolved path
};

// A host-side upper limit for CheckThreshold: alarm while value > limit.
struct ThresholdLimit {
    float limit = 0.0f;
    int level = 1;
};

struct DeviceConfig {
    uint32_t data_id = 0;
    std::string port; // name of a PortConfig
    int slave = 1;
    int poll_ms = kDefaultPollMs;
    // Passed to InitSetting; "serial" is added by the gateway from the port.
    Json::Value settings{Json::objectValue};
    // Batched rules queued for every round (value filled from the record).
    std::vector<rule_value> rules;
    // CheckThreshold limits by alarm id.
    std::map<std::string, ThresholdLimit> limits;
    // Change-report settings by signal id (ao_settings_).
    std::map<std::string, SMDVDevice::BAOSetting> reports;
};

constexpr int kDefaultHistoryCommitMs = 1000;
constexpr long long kMaxHistoryCommitMs = 60000;

struct GatewayConfig {
    std::string file;     // the gateway file, absolute
    std::string plugin;   // empty: the plug-in built with the gateway
    std::string history;  // SQLite file
    int history_rows = 10000;
    // While records keep coming, one history commit per this many ms at
    // most: what a power cut can cost, against the writer's work per record.
    int history_commit_ms = kDefaultHistoryCommitMs;
    std::string workdir;  // the process changes into it before InitSetting
    std::vector<PortConfig> ports;
    std::vector<DeviceConfig> devices;
    SimOptions simulator; // used by --simulate only
    std::optional<north::MqttConfig> mqtt; // the broker link, when configured
    // Kinds of event left out of the stream ("events"); empty: all written.
    std::vector<std::string> unwritten_events;

    const PortConfig* Port(const std::string& name) const;
    const DeviceConfig* Device(uint32_t data_id) const;
};

// Parses a gateway text; base_dir resolves relative paths, file_name starts
// the error text. On failure, error is one line: "file:line:column: what".
bool ParseGatewayText(const std::string& text, const std::string& file_name,
                      const std::string& base_dir, GatewayConfig* config, std::string* error);
bool LoadGatewayFile(const std::string& path, GatewayConfig* config, std::string* error);

// The settings object handed to InitSetting: the device's settings plus the
// host's "serial" keys from its port and slave.
Json::Value DeviceSettings(const GatewayConfig& config, const DeviceConfig& device);

} // namespace gateway
