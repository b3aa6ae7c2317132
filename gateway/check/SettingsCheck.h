#pragma once

// The gateway file's devices as the plug-in will read them: the mode that
// b_mode selects, the threshold file that will be chosen and what it holds,
// the thresholds, rules, limits and reports, and whatever the device would
// read as something other than what was written. Then what the run opens
// besides the ports: the plug-in, the broker's password and TLS files; and
// the broker settings that cannot work as written. Opens no port.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gateway/config/GatewayConfig.h"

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

// The threshold file the plug-in will choose for a device, relative to the
// working folder ("./ini/7.ini"), in the plug-in's order; "" when none.
// Each name looked at is added to tried when given.
std::string FindThresholdFile(const std::string& workdir, uint32_t data_id,
                              std::vector<std::string>* tried = nullptr);

// The files the run opens besides the ports, opened and read as the run
// will: the plug-in at plugin_path (loaded, a device created), the password
// file, the CA, certificate and key files (each must hold what it is named
// for, the key the certificate's); and the broker settings that cannot work:
// commands without a writable range and the reverse, discovery ids that Home
// Assistant drops (host_name: the gateway's topic level when mqtt.gateway is
// not given). An empty plugin_path leaves the plug-in out.
std::vector<CheckFinding> CheckGateway(const GatewayConfig& config, const std::string& plugin_path,
                                       const std::string& host_name);

// --check: writes every device's report, the gateway's and the devices'
// findings to out, then a count line; returns the exit status: 1 on an
// error, or on a warning when strict, else 0.
int PrintCheck(const GatewayConfig& config, const std::vector<CheckFinding>& gateway,
               const std::vector<DeviceCheck>& checks, bool strict, std::FILE* out);

} // namespace gateway
