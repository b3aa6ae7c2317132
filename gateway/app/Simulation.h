#pragma once

// --simulate: a simulated sensor per port of the gateway file, started in
// this process, serving the slave addresses of the devices on that port; the
// port's path is replaced by the sensor's pseudo-terminal.

#include <map>
#include <memory>
#include <string>

#include "gateway/config/GatewayConfig.h"
#include "gateway/sim/SimulatedSensor.h"

namespace gateway {

class Simulation {
public:
    Simulation() = default;
    ~Simulation(); // Stop
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // Starts the sensors with config.simulator and each port's speed, and
    // points the ports of config at them.
    bool Start(GatewayConfig& config, std::string* error);
    void Stop();
    SimulatedSensor* ForPort(const std::string& name) const;

private:
    std::map<std::string, std::unique_ptr<SimulatedSensor>> sensors_;
};

// The history of a simulated run beside the real one, never the real one:
// "dir/history.db" gives "dir/history.simulated.db".
std::string SimulatedHistoryPath(const std::string& real);

// Writes the built-in example into dir (dir/gateway.json and
// dir/ini/fentra_m4.ini) and loads it; its relative paths land in dir.
bool LoadBuiltInExample(const std::string& dir, GatewayConfig* config, std::string* error);

} // namespace gateway
