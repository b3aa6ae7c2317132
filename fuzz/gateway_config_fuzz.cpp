// The gateway file parser on arbitrary text: it either gives a configuration
// that holds together or one error line that says where.
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "fuzz/FuzzSupport.h"
#include "gateway/config/GatewayConfig.h"

// Parses the input as the gateway file, then checks either the error line or, device by device,
// that ports, ids, slave numbers and settings agree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    gateway::GatewayConfig config;
    std::string error;
    const bool ok = gateway::ParseGatewayText(text, "fuzz.json", "/base", &config, &error);
    if (!ok) {
        FUZZ_CHECK(!error.empty() && error.rfind("fuzz.json:", 0) == 0);
        FUZZ_CHECK(error.find('\n') == std::string::npos); // one line
        FUZZ_CHECK(config.ports.empty() && config.devices.empty());
        return 0;
    }
    FUZZ_CHECK(!config.ports.empty() && !config.devices.empty());
    FUZZ_CHECK(config.history_rows >= 1 && !config.history.empty() && config.workdir[0] == '/');
    std::set<std::pair<std::string, int>> slaves;
    for (const gateway::DeviceConfig& d : config.devices) {
        const gateway::PortConfig* port = config.Port(d.port);
        FUZZ_CHECK(port != nullptr && port->options.link.port[0] == '/');
        // Compares addresses, not contents: two devices sharing a data_id would fail here, as the
        // lookup can return only one of them.
        FUZZ_CHECK(config.Device(d.data_id) == &d);
        // Modbus unicast addresses run from 1 to 247. The insert fails on a repeated pair, so
        // slave 5 may appear on two ports but not twice on one.
        FUZZ_CHECK(d.slave >= 1 && d.slave <= 247 && slaves.insert({d.port, d.slave}).second);
        FUZZ_CHECK(d.poll_ms >= gateway::kMinPollMs && d.poll_ms <= gateway::kMaxPollMs);
        const Json::Value settings = gateway::DeviceSettings(config, d);
        FUZZ_CHECK(settings.isObject() && settings["serial"]["slave"].asInt() == d.slave);
    }
    return 0;
}
