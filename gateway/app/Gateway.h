#pragma once

// The running gateway: the plug-in's devices on their port workers, the host
// services behind them, the history and the events.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gateway/config/GatewayConfig.h"
#include "gateway/events/EventMembers.h"
#include "gateway/events/EventSink.h"
#include "gateway/history/HistoryStore.h"
#include "gateway/plugin/PluginLoader.h"
#include "gateway/rtu/PortWorker.h"
#include "gateway/service/GatewayService.h"
#include "gateway/services/GatewayServices.h"
#include "gateway/services/PollEvents.h"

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

// What a reload did to the running devices and ports (data ids, port names).
struct ConfigChanges {
    std::vector<uint32_t> added, removed, changed;
    std::vector<std::string> ports_added, ports_removed, ports_restarted;
    std::string mqtt; // the broker link: "started", "restarted", "stopped" or ""
    bool Empty() const
    {
        return added.empty() && removed.empty() && changed.empty() && ports_added.empty() &&
               ports_removed.empty() && ports_restarted.empty() && mqtt.empty();
    }
};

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

    // A reload's new configuration, checked by the caller, with the same
    // history, plug-in and working folder: the ports whose line settings or
    // devices changed are stopped, their devices deleted, created again,
    // restored and polled; every other port keeps polling untouched. An
    // error (a device refusing its settings) leaves that port stopped.
    // mqtt_changed: the "mqtt" member differs, its link is restarted (or
    // started, or stopped with the member gone); else a link announces the
    // devices as they are now.
    bool Apply(GatewayConfig fresh, bool mqtt_changed, ConfigChanges* changes, std::string* error);
    // Runs a no-op on the port's worker; ready at once when the port is gone.
    std::future<int> Ping(const std::string& port) const;
    // One no-op on each port's worker now: ready when all ran (0), or when
    // a reload stopped a worker before it ran its one (0 as well: stopped
    // is not stuck).
    std::future<int> PingAll() const;
    std::vector<std::string> PortNames() const;

    // Not to be read while a reload may run (see Apply).
    const GatewayConfig& Config() const { return config_; }
    HistoryStore& History() { return history_; }
    // The history's condition as last reported (a full disk, failing
    // commits), and a watcher called, on the thread that commits, with each
    // report after it ("history" events); an empty one ends the watch.
    HistoryStore::Condition HistoryCondition() const;
    void WatchHistory(std::function<void(const HistoryStore::Condition&)> watcher);
    GatewayServices& Services() { return services_; }
    // Longest a write needs on the device's port, retries included.
    std::chrono::milliseconds ReplyBudget(uint32_t data_id) const;
    // The port workers, for liveness probes (valid until Shutdown).
    std::vector<PortWorker*> Workers() const;
    // The port's worker now, null for an unknown name; a reload may replace
    // it, so it is looked up for each use.
    std::shared_ptr<PortWorker> Worker(const std::string& port) const;
    size_t DeviceCount() const;
    // The broker link, null without one; a reload may replace or drop it.
    std::shared_ptr<const north::MqttLink> North() const;

    // Sees every ended poll on its port worker, after its stats event:
    // the device's counters, whether it answered and its comm state. Set
    // before Start; it must not block.
    std::function<void(uint32_t data_id, const DeviceStats& stats, bool ok, int comm_state)> on_poll;
    // Sees each round's values text [text, end) as its values event carries
    // it, on the port worker, whoever observes the events. Set before
    // Start; it must not block.
    std::function<void(uint32_t data_id, const char* text, const char* end)> on_values;

private:
    struct Unit {
        DeviceConfig own;                     // its settings dropped once configured
        const DeviceConfig* config = &own;
        std::string signature;                // what a reload compares
        SMDSPDevice* device = nullptr; // owned; deleted after its worker stopped
        SPModbus* modbus = nullptr;    // the same object
        std::shared_ptr<PortWorker> worker;
        PollEvents* events = nullptr;  // its port's
        std::atomic<uint64_t> polls{0};
        std::atomic<uint64_t> rounds{0};
    };

    // One port's worker and the look-up its callbacks use: filled before the
    // worker starts, never changed while it runs (a reload replaces both).
    struct PortRun {
        std::string signature;
        std::shared_ptr<PortWorker> worker;
        std::unordered_map<const SPModbus*, Unit*> by_device;
    };

    bool CreateDevice(const DeviceConfig& dc, std::string* error);
    std::unique_ptr<PortRun> MakePort(const PortConfig& port);
    void StopPort(const std::string& name);
    // A device made for a port not yet started that failed its configuration.
    void DropUnit(uint32_t data_id, PortRun& run);
    bool StartPort(const PortConfig& port, const GatewayConfig& config, std::string* error);
    std::string DeviceSignature(const GatewayConfig& config, const DeviceConfig& dc) const;
    std::vector<std::shared_ptr<Unit>> UnitsSnapshot() const;
    void OnPollDone(Unit& unit, const DeviceStats& stats, bool ok);
    void EmitValues(Unit& unit, bool restored);
    void FlushHeld(std::chrono::steady_clock::time_point at);
    void Restore(const std::vector<std::shared_ptr<Unit>>& units, std::vector<std::future<int>>& pending);
    std::shared_ptr<Unit> Find(uint32_t data_id) const;
    bool OpenNorth(north::MqttLink& link, int64_t own_rows_from, std::string* error);
    std::map<uint32_t, std::string> DeviceTypes() const;
    bool ApplyNorth(const GatewayConfig& fresh, bool changed, const std::vector<uint32_t>& recreated,
                    ConfigChanges* c, std::string* error);
    void OnHistoryCondition(const HistoryStore::Condition& c);

    GatewayConfig config_;
    EventSink& events_;
    HistoryStore history_;
    GatewayServices services_;
    PluginLoader plugin_;
    std::string plugin_path_;
    // units_, by_id_ and ports_ change only in a reload, under units_mutex_;
    // the threads of requests and probes read them under it. A port's own
    // polls look in their PortRun, without a lock.
    mutable std::mutex units_mutex_;
    std::vector<std::shared_ptr<Unit>> units_;
    std::unordered_map<uint32_t, std::shared_ptr<Unit>> by_id_;
    std::map<std::string, std::unique_ptr<PortRun>> ports_; // by port name
    std::mutex apply_mutex_; // one reload at a time
    std::map<std::string, PollEvents> port_events_;               // by port name
    mutable std::mutex north_mutex_;          // guards the pointer below
    std::shared_ptr<north::MqttLink> north_; // the broker link, when configured
    uint64_t poll_limit_ = 0;
    bool started_ = false;
    bool shut_ = false;
    bool output_installed_ = false; // PluginOutput, while the workers run

    mutable std::mutex history_mutex_; // guards the two below
    HistoryStore::Condition history_condition_;
    std::function<void(const HistoryStore::Condition&)> history_watcher_;

    mutable std::mutex round_mutex_;
    std::condition_variable round_cv_;
    uint64_t wait_target_ = 0; // the polls WaitRounds waits for; under round_mutex_
};

// The running gateway as the service sees it: a liveness probe per port
// worker, the status text and the history's condition with its watch. The
// gateway must outlive what is built from the view.
ServedGateway ServiceView(Gateway& gw);

} // namespace gateway
