#pragma once

// The running gateway: the plug-in's devices on their port workers, the host
// services behind them, the history and the events.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gateway/app/GatewayServices.h"
#include "gateway/app/PollEvents.h"
#include "gateway/config/GatewayConfig.h"
#include "gateway/events/EventMembers.h"
#include "gateway/events/EventSink.h"
#include "gateway/history/HistoryStore.h"
#include "gateway/plugin/PluginLoader.h"
#include "gateway/rtu/PortWorker.h"
#include "gateway/service/GatewayService.h"

namespace gateway {

namespace north {
class MqttLink;
}

constexpr int kCtrlValuesText = 801;
constexpr int kCtrlWriteRegister = 206;
constexpr int kCtrlWriteRegisters = 210;
constexpr int kValuesBufferBytes = 4096;
constexpr int kMaxValuesBytes = 1 << 20;

// The installed plug-in, else the one built with the gateway, both found
// from the executable's folder.
std::string DefaultPluginPath();

struct ControlResult {
    bool done = false;  // the request ran on the device's worker
    int rc = -1;        // DeviceIoControl's result
    int out_used = 0;
    std::vector<unsigned char> out;
    std::string error;  // why it did not run, or the exception it threw
};

class Gateway {
public:
    Gateway(GatewayConfig config, EventSink& events);
    ~Gateway(); // Shutdown
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Before Open: no device starts a poll after `polls` of them (--rounds).
    void LimitPolls(uint64_t polls) { poll_limit_ = polls; }
    // Opens the history, loads the plug-in, changes into the working folder,
    // creates and configures every device and builds the port workers.
    bool Open(std::string* error);
    // Opens every port now, so one that cannot be opened is an error.
    bool OpenPorts(std::string* error);
    // Hands each device its newest stored record, then starts polling.
    bool Start(std::string* error);

    // Waits until every device has ended `rounds` polls (answered or not);
    // false when stop became non-zero or the time ran out first.
    bool WaitRounds(uint64_t rounds, const std::atomic<int>* stop,
                    std::chrono::milliseconds timeout);
    // Wakes WaitRounds to look at its stop flag again.
    void Interrupt();
    // Ended polls and answered polls of a device.
    uint64_t Polls(uint32_t data_id) const;
    uint64_t Rounds(uint32_t data_id) const;
    // A device's link counters, and its port's last failure ("" when none).
    DeviceStats Stats(uint32_t data_id) const;
    std::string PortError(uint32_t data_id) const;

    // Runs DeviceIoControl on the device's port worker and waits for it.
    ControlResult Control(uint32_t data_id, int code, const std::vector<unsigned char>& in,
                          int out_len, std::chrono::milliseconds timeout);
    // The write outcome the driver reports (-1 pending or no reply, 1
    // confirmed, 3 not confirmed), polled until it is known or time runs out.
    int WaitWriteResult(uint32_t data_id, std::chrono::milliseconds timeout);

    // Stops the workers, closes the history, deletes the devices, then
    // unloads the plug-in. Safe to call more than once.
    void Shutdown();

    const GatewayConfig& Config() const { return config_; }
    HistoryStore& History() { return history_; }
    GatewayServices& Services() { return services_; }
    // Longest a write needs on the device's port, retries included.
    std::chrono::milliseconds ReplyBudget(uint32_t data_id) const;
    // The port workers, for liveness probes (valid until Shutdown).
    std::vector<PortWorker*> Workers() const;
    size_t DeviceCount() const { return units_.size(); }

private:
    struct Unit {
        const DeviceConfig* config = nullptr; // in config_, fixed once open
        SMDSPDevice* device = nullptr; // owned; deleted in Shutdown
        SPModbus* modbus = nullptr;    // the same object
        PortWorker* worker = nullptr;
        PollEvents* events = nullptr;  // its port's
        std::atomic<uint64_t> polls{0};
        std::atomic<uint64_t> rounds{0};
    };

    bool CreateDevice(const DeviceConfig& dc, std::string* error);
    void OnPollDone(Unit& unit, const DeviceStats& stats, bool ok);
    void EmitValues(Unit& unit, bool restored);
    void FlushHeld(std::chrono::steady_clock::time_point at);
    void Restore(std::vector<std::future<int>>& pending);
    Unit* Find(uint32_t data_id) const;
    Unit* Find(const SPModbus* dev) const;
    bool OpenNorth(std::string* error);

    GatewayConfig config_;
    EventSink& events_;
    HistoryStore history_;
    GatewayServices services_;
    PluginLoader plugin_;
    std::string plugin_path_;
    std::vector<std::unique_ptr<Unit>> units_;
    // Look-ups of every poll and request; filled while opening, read-only after.
    std::unordered_map<uint32_t, Unit*> by_id_;
    std::unordered_map<const SPModbus*, Unit*> by_device_;
    std::map<std::string, std::unique_ptr<PortWorker>> workers_; // by port name
    std::map<std::string, PollEvents> port_events_;               // by port name
    std::unique_ptr<north::MqttLink> north_; // the broker link, when configured
    uint64_t poll_limit_ = 0;
    bool started_ = false;
    bool shut_ = false;
    bool output_installed_ = false; // PluginOutput, while the workers run

    mutable std::mutex round_mutex_;
    std::condition_variable round_cv_;
    uint64_t wait_target_ = 0; // the polls WaitRounds waits for; under round_mutex_
};

// The running gateway as the service sees it: a liveness probe per port
// worker and the status text.
ServedGateway ServiceView(const Gateway& gw);

} // namespace gateway
