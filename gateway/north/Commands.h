#pragma once

// Register writes asked for on a device's "set" topic, checked against the
// configured writable ranges before anything reaches the line.

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "gateway/config/MqttConfig.h"

namespace gateway::north {

struct WriteCommand {
    int code = 0;                // 206 (one register) or 210 (several)
    std::vector<uint16_t> words; // address, then the values
    Json::Value id;              // the request's "id", echoed in the result
};

// Parses {"write": {"address": A, "value": V}} or
// {"write_many": {"address": A, "values": [...]}}; false with the refusal.
bool ParseWriteCommand(const std::string& payload, const MqttConfig& config, WriteCommand* out,
                       std::string* refusal);

// The result message of a refused command.
Json::Value Refusal(const Json::Value& id, const std::string& why);

} // namespace gateway::north
