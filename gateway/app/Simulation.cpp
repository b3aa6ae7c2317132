#include "gateway/app/Simulation.h"

#include <filesystem>
#include <fstream>

#include "gateway/app/Examples.h"

namespace gateway {

namespace fs = std::filesystem;

Simulation::~Simulation() { Stop(); }

bool Simulation::Start(GatewayConfig& config, std::string* error)
{
    for (PortConfig& port : config.ports) {
        SimOptions options = config.simulator;
        options.baud = port.options.link.baud;
        options.data_bits = port.options.link.data_bits;
        options.parity = port.options.link.parity;
        options.stop_bits = port.options.link.stop_bits;
        bool first = true;
        for (const DeviceConfig& d : config.devices) {
            if (d.port != port.name)
                continue;
            if (first)
                options.slave = d.slave;
            else
                options.more_slaves.push_back(d.slave);
            first = false;
        }
        auto sensor = std::make_unique<SimulatedSensor>(options);
        std::string why;
        if (!sensor->Start(&why)) {
            *error = "cannot start the simulated sensor for port " + port.name + ": " + why;
            return false;
        }
        port.options.link.port = sensor->PortPath();
        sensors_[port.name] = std::move(sensor);
    }
    return true;
}

void Simulation::Stop()
{
    for (auto& [name, sensor] : sensors_)
        sensor->Stop();
    sensors_.clear();
}

SimulatedSensor* Simulation::ForPort(const std::string& name) const
{
    const auto it = sensors_.find(name);
    return it == sensors_.end() ? nullptr : it->second.get();
}

namespace {

bool write_file(const fs::path& path, const std::string& text, std::string* error)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        *error = "cannot write " + path.string();
        return false;
    }
    return true;
}

} // namespace

bool LoadBuiltInExample(const std::string& dir, GatewayConfig* config, std::string* error)
{
    const fs::path base(dir);
    const fs::path file = base / "gateway.json";
    return write_file(file, kExampleGateway, error) &&
           write_file(base / "ini" / "fentra_m4.ini", kExampleIni, error) &&
           LoadGatewayFile(file.string(), config, error);
}

std::string SimulatedHistoryPath(const std::string& real)
{
    const std::filesystem::path p(real);
    return (p.parent_path() / (p.stem().string() + ".simulated" + p.extension().string())).string();
}

} // namespace gateway
