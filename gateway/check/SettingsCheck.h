#pragma once

// The gateway file's devices as the plug-in will read them: the mode that
// b_mode selects, the threshold file that will be chosen and what it holds,
// the thresholds, rules, limits and reports, and whatever the device would
// read as something other than what was written. Opens no port and loads no
// plug-in.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gateway/app/GatewayConfig.h"

namespace gateway {

struct CheckFinding {
    bool error = false; // the device would refuse or fail its configuration
    std::string where;  // e.g. "device 42: settings.appSetting.b_mode"
    std::string text;
    // "warning: <where>: <text>" or "error: ..."
    std::string Line() const;
};

struct DeviceCheck {
    uint32_t data_id = 0;
    std::vector<std::string> report; // what the device will do, one line each
    std::vector<CheckFinding> findings;
};

// A mode-5 threshold the device will check, as the status page draws it.
struct ThresholdLine {
    std::string signal;   // the record signal's name ("温度值", "湿度值")
    std::string group;    // "up", "up2", "low", "low2"
    double value = 0;     // raised past it
    double recover = 0;   // cleared back past it
    int level = 0;
    std::string alarm_id; // the row's ID and the group's suffix
};

// The thresholds of a device's settings when b_mode is 5 (else none), read
// as the device reads them: a signal's later-sorting row wins each group.
std::vector<ThresholdLine> Mode5Thresholds(const Json::Value& settings);

// The device type whose file the plug-in also looks for ("fentra_m4").
extern const char* const kDeviceType;

std::vector<DeviceCheck> CheckDevices(const GatewayConfig& config);

// --check: writes every device's report and the findings to out, then a
// count line; returns the exit status: 1 on an error, or on a warning when
// strict, else 0.
int PrintCheck(const GatewayConfig& config, const std::vector<DeviceCheck>& checks, bool strict,
               std::FILE* out);

} // namespace gateway
