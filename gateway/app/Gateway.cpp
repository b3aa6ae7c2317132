#include "gateway/app/Gateway.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <json/reader.h>
#include <json/writer.h>

#include "gateway/app/StopSignals.h"
#include "gateway/check/SettingsCheck.h"
#include "gateway/events/FlatObject.h"
#include "gateway/history/Record.h"
#include "gateway/north/MqttLink.h"
#include "gateway/plugin/PluginOutput.h"

namespace gateway {

namespace fs = std::filesystem;

namespace {

constexpr auto kWorkerWait = std::chrono::seconds(5);
constexpr auto kWritePollStep = std::chrono::milliseconds(20);

using K = Json::StaticString; // member names without a copy

Json::Value unit_event(const char* kind, uint32_t data_id)
{
    Json::Value e = MakeEvent(kind);
    e[K("data_id")] = data_id;
    return e;
}

} // namespace

std::string DefaultPluginPath()
{
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n] = '\0';
        // Installed first: an installed command never picks up a build tree.
        for (const char* rel : {FENTRA_PLUGIN_INSTALL_REL, FENTRA_PLUGIN_REL}) {
            const fs::path p = (fs::path(exe).parent_path() / rel).lexically_normal();
            std::error_code ec;
            if (fs::exists(p, ec))
                return p.string();
        }
    }
    return "libfentra_m4.so"; // the loader's search path
}

Gateway::Gateway(GatewayConfig config, EventSink& events)
    : config_(std::move(config)), events_(events), services_(events, &history_)
{
}

Gateway::~Gateway() { Shutdown(); }

std::shared_ptr<Gateway::Unit> Gateway::Find(uint32_t data_id) const
{
    const std::lock_guard<std::mutex> lock(units_mutex_);
    const auto it = by_id_.find(data_id);
    return it == by_id_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Gateway::Unit>> Gateway::UnitsSnapshot() const
{
    const std::lock_guard<std::mutex> lock(units_mutex_);
    return units_;
}

size_t Gateway::DeviceCount() const
{
    const std::lock_guard<std::mutex> lock(units_mutex_);
    return units_.size();
}

namespace {

std::string port_signature(const PortConfig& p)
{
    const PortOptions& o = p.options;
    const ModbusLink& l = o.link;
    std::string s = l.port + '|' + std::to_string(l.baud) + '|' + l.parity + '|' +
                    std::to_string(l.data_bits) + '|' + std::to_string(l.stop_bits) + '|' +
                    std::to_string(l.response_timeout_ms);
    for (int v : {o.gap_ms, o.late_guard_ms, o.retries, o.backoff_after, o.backoff_max_ms,
                  o.reopen_min_ms, o.reopen_max_ms})
        s += '|' + std::to_string(v);
    return s;
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// FNV-1a, 64 bits, in hex.
std::string digest64(const std::string& text)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[17];
    (void)std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

} // namespace

// The settings the device is handed, its slave, interval and the threshold
// file it will read: any difference makes a reload create it again. Kept
// as a 64-bit digest: the text is about a kilobyte a device, and at
// thousands of devices that is megabytes held only to be compared.
std::string Gateway::DeviceSignature(const GatewayConfig& config, const DeviceConfig& dc) const
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    std::string s = dc.port + '|' + std::to_string(dc.slave) + '|' + std::to_string(dc.poll_ms) + '|' +
                    Json::writeString(w, DeviceSettings(config, dc));
    const std::string rel = FindThresholdFile(config.workdir, dc.data_id);
    if (!rel.empty())
        s += '|' + rel + '|' + file_text((fs::path(config.workdir) / rel).string());
    return digest64(s);
}

bool Gateway::Open(std::string* error)
{
    // The writer thread stores the records; a batch it cannot commit waits
    // in memory and its condition is told once per change. A record the file
    // refuses is lost alone.
    history_.LimitLog(config_.history_log_kb);
    history_.on_write_error = [this](const std::string& what) {
        Json::Value e = MakeEvent("error");
        e["where"] = "history";
        e["what"] = what;
        events_.Emit(e);
    };
    history_.on_condition = [this](const HistoryStore::Condition& c) { OnHistoryCondition(c); };
    if (config_.mqtt) {
        // Before the history opens: the link tracks what the broker has.
        north_ = std::make_shared<north::MqttLink>(config_, events_, history_);
        north_->AttachHistory();
    }
    // To whichever link runs when the writer prunes (a reload may add or
    // drop it); none: nobody waits for those rows.
    history_.on_pruned_undelivered = [this](uint32_t data_id, uint64_t count) {
        if (const std::shared_ptr<north::MqttLink> link = std::const_pointer_cast<north::MqttLink>(North()))
            link->PrunedUndelivered(data_id, count);
    };
    // The reading a values event names by its history_id is stored once a
    // "stored" event's range holds that id.
    history_.on_stored = [this](int64_t first, int64_t last) {
        Json::Value e = MakeEvent("stored");
        e[K("first_id")] = static_cast<Json::Int64>(first);
        e[K("last_id")] = static_cast<Json::Int64>(last);
        events_.Emit(e);
    };
    history_.SetCommitWindow(std::chrono::milliseconds(config_.history_commit_ms));
    if (!history_.Open(config_.history, config_.history_rows, error))
        return false;
    const std::string plugin = config_.plugin.empty() ? DefaultPluginPath() : config_.plugin;
    if (!plugin_.Load(plugin, error))
        return false;
    // The plug-in looks for "./ini/..." in the current folder; every other
    // path is absolute by now.
    if (::chdir(config_.workdir.c_str()) != 0) {
        *error = "cannot enter the working folder " + config_.workdir + ": " + std::strerror(errno);
        return false;
    }
    for (const PortConfig& port : config_.ports)
        ports_[port.name] = MakePort(port);
    for (DeviceConfig& dc : config_.devices) {
        if (!CreateDevice(dc, error))
            return false;
        // The device keeps what it needs of its settings.
        dc.settings = Json::Value();
    }
    plugin_path_ = plugin;
    return !north_ || OpenNorth(*north_, -1, error);
}

std::shared_ptr<const north::MqttLink> Gateway::North() const
{
    const std::lock_guard<std::mutex> lock(north_mutex_);
    return north_;
}

std::map<uint32_t, std::string> Gateway::DeviceTypes() const
{
    std::map<uint32_t, std::string> types; // the model in discovery
    for (const auto& u : UnitsSnapshot())
        types[u->config->data_id] = u->device->device_type_;
    return types;
}

std::unique_ptr<Gateway::PortRun> Gateway::MakePort(const PortConfig& port)
{
    auto run = std::make_unique<PortRun>();
    run->signature = port_signature(port);
    run->worker = std::make_shared<PortWorker>(port.options);
    PortWorker* worker = run->worker.get();
    const PortRun* looked = run.get();
    auto find = [looked](const SPModbus* dev) -> Unit* {
        const auto it = looked->by_device.find(dev);
        return it == looked->by_device.end() ? nullptr : it->second;
    };
    const std::string name = port.name;
    worker->on_poll_done = [this, find](const DeviceSlot& slot, const DeviceStats& stats, bool ok) {
        thread_local bool holding = false;
        if (!holding) {
            PluginOutput::HoldThisThread();
            holding = true;
        }
        if (Unit* unit = find(slot.device))
            OnPollDone(*unit, stats, ok);
    };
    // Between pieces of work: when going quiet, what waits for a busy line
    // to slow down goes out now if it would otherwise wait past its hold
    // (a poll that ends flushed its due lines already); the port's
    // records are committed here or handed to the history writer.
    worker->on_idle = [this](std::chrono::steady_clock::time_point wake) {
        if (wake > std::chrono::steady_clock::now())
            FlushHeld(wake);
        history_.CommitIdle(wake);
    };
    worker->on_fault = [this, find](const DeviceSlot& slot, const std::string& what) {
        const Unit* unit = find(slot.device);
        Json::Value e = unit ? unit_event("error", unit->config->data_id) : MakeEvent("error");
        e["where"] = "port worker";
        e["what"] = what;
        events_.Emit(e);
    };
    worker->on_port_state = [this, name, worker](const std::string& path, const std::string& state) {
        Json::Value e = MakeEvent("port");
        e["port"] = name;
        e["path"] = path;
        e["state"] = state;
        const std::string why = worker->PortError();
        if (!why.empty() && (state == "unavailable" || state == "lost"))
            e["error"] = why;
        events_.Emit(e);
    };
    return run;
}

bool Gateway::OpenNorth(north::MqttLink& link, int64_t own_rows_from, std::string* error)
{
    auto write = [this](uint32_t id, int code, const std::vector<uint16_t>& words) {
        std::vector<unsigned char> in(words.size() * 2);
        std::memcpy(in.data(), words.data(), in.size());
        const ControlResult r = Control(id, code, in, 0, kWorkerWait);
        Json::Value out(Json::objectValue);
        out["request"] = code == kCtrlWriteRegister ? "write" : "write_many";
        out["address"] = words[0];
        out["count"] = static_cast<Json::UInt>(words.size() - 1);
        const int result = r.done && r.rc == 0 ? WaitWriteResult(id, ReplyBudget(id)) : -1;
        out["result"] = result;
        out["ok"] = result == 1;
        if (!r.error.empty())
            out["error"] = r.error;
        return out;
    };
    return link.Open(DeviceTypes(), write, error, own_rows_from);
}

bool Gateway::CreateDevice(const DeviceConfig& dc, std::string* error)
{
    const std::string who = "device " + std::to_string(dc.data_id) + ": ";
    SMDSPDevice* dev = plugin_.Create(error);
    if (!dev) {
        *error = who + *error;
        return false;
    }
    auto unit = std::make_shared<Unit>();
    unit->own = dc;
    unit->signature = DeviceSignature(config_, dc);
    unit->device = dev;
    PortRun& run = *ports_.at(dc.port);
    unit->worker = run.worker;
    unit->events = &port_events_[dc.port];
    unit->modbus = dynamic_cast<SPModbus*>(dev);
    {
        const std::lock_guard<std::mutex> lock(units_mutex_);
        units_.push_back(unit);
        by_id_[dc.data_id] = unit;
    }
    Unit& u = *unit;
    if (u.modbus)
        run.by_device[u.modbus] = &u;
    if (!u.modbus) {
        *error = who + "the plug-in's device is not a Modbus device";
        return false;
    }
    dev->data_id_ = dc.data_id;
    dev->SetHostServices(&services_);
    for (const auto& [id, setting] : dc.reports)
        dev->ao_settings_[id] = setting;
    for (const auto& [id, limit] : dc.limits) {
        dev->threshold_values_[id] = limit.limit;
        dev->threshold_levels_[id] = limit.level;
    }
    services_.AddDevice(dc);
    int rc;
    try {
        // Before the workers start: nothing else touches the device yet.
        rc = dev->InitSetting(DeviceSettings(config_, dc));
    } catch (const std::exception& e) {
        *error = who + "InitSetting failed: " + e.what();
        return false;
    }
    if (rc != 0) {
        *error = who + "InitSetting refused the settings (" + std::to_string(rc) + ")";
        return false;
    }
    u.own.settings = Json::Value(); // the device keeps what it needs
    DeviceSlot slot;
    slot.device = u.modbus;
    slot.slave = dc.slave;
    slot.poll_interval_ms = dc.poll_ms;
    slot.name = std::to_string(dc.data_id);
    slot.max_polls = poll_limit_;
    u.worker->AddDevice(slot);
    return true;
}

bool Gateway::OpenPorts(std::string* error)
{
    for (auto& [name, run] : ports_) {
        PortWorker* worker = run->worker.get();
        std::string why;
        if (!worker->Open(&why)) {
            *error = "cannot open port " + name + " (" + worker->PortPath() + "): " + why;
            return false;
        }
    }
    return true;
}

void Gateway::Restore(const std::vector<std::shared_ptr<Unit>>& units,
                      std::vector<std::future<int>>& pending)
{
    for (const auto& u : units) {
        std::vector<unsigned char> record;
        std::string why;
        int64_t row = -1;
        if (!history_.Latest(u->config->data_id, &record, &why, &row)) {
            if (!why.empty()) {
                Json::Value e = unit_event("error", u->config->data_id);
                e["where"] = "restore";
                e["what"] = why;
                events_.Emit(e);
            }
            continue;
        }
        Unit* unit = u.get();
        services_.RestoredFrom(unit->config->data_id, row);
        pending.push_back(unit->worker->Post([this, unit, record]() {
            Json::Value e = unit_event("restore", unit->config->data_id);
            int rc = 0;
            try {
                GatewayServices::RestoreScope scope;
                rc = unit->device->LoadFromCache(record.data(), static_cast<int>(record.size()));
            } catch (const std::exception& ex) {
                e["error"] = ex.what();
            }
            e["ok"] = rc == 1;
            e["len"] = static_cast<Json::UInt>(record.size());
            events_.EmitBuffered(e);
            if (rc == 1)
                EmitValues(*unit, true);
            events_.Flush();
            return rc;
        }));
    }
}

void Gateway::OnHistoryCondition(const HistoryStore::Condition& c)
{
    Json::Value e = MakeEvent("history");
    e["state"] = HistoryStore::StateName(c.state);
    e["path"] = config_.history;
    if (!c.error.empty())
        e["error"] = c.error;
    e["held"] = static_cast<Json::UInt64>(c.held);
    e["dropped"] = static_cast<Json::UInt64>(c.dropped);
    e["dropped_total"] = static_cast<Json::UInt64>(c.dropped_total);
    e["pruned"] = static_cast<Json::UInt64>(c.pruned);
    e["pruned_total"] = static_cast<Json::UInt64>(c.pruned_total);
    if (c.replaced) {
        e["replaced"] = true;
        e["carried"] = static_cast<Json::UInt64>(c.carried);
    }
    events_.Emit(e);
    std::lock_guard<std::mutex> lock(history_mutex_);
    history_condition_ = c;
    if (history_watcher_)
        history_watcher_(c);
}

HistoryStore::Condition Gateway::HistoryCondition() const
{
    std::lock_guard<std::mutex> lock(history_mutex_);
    return history_condition_;
}

void Gateway::WatchHistory(std::function<void(const HistoryStore::Condition&)> watcher)
{
    std::lock_guard<std::mutex> lock(history_mutex_);
    history_watcher_ = std::move(watcher);
}

bool Gateway::Start(std::string* error)
{
    if (started_) {
        *error = "already started";
        return false;
    }
    Json::Value e = MakeEvent("start");
    e["plugin"] = plugin_path_;
    e["history"] = config_.history;
    e["workdir"] = config_.workdir;
    e["devices"] = static_cast<Json::UInt>(DeviceCount());
    events_.Emit(e);
    std::vector<std::future<int>> pending;
    // Queued before the workers start, so the restore runs before any poll.
    Restore(UnitsSnapshot(), pending);
    PluginOutput::Install();
    output_installed_ = true;
    for (auto& [name, run] : ports_)
        run->worker->Start();
    started_ = true;
    if (north_)
        north_->Start();
    for (auto& f : pending)
        f.wait_for(kWorkerWait);
    return true;
}

namespace {

template <typename T>
bool has(const std::vector<T>& v, const T& x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

} // namespace

bool Gateway::Apply(GatewayConfig fresh, bool mqtt_changed, ConfigChanges* changes, std::string* error)
{
    const std::lock_guard<std::mutex> applying(apply_mutex_);
    if (!started_ || shut_) {
        *error = "the gateway is not running";
        return false;
    }
    // Each port's devices and what they were configured with, before and after.
    using Devices = std::map<uint32_t, std::string>;
    std::map<std::string, Devices> before, after;
    Devices old_ids, new_ids;
    for (const auto& u : UnitsSnapshot()) {
        before[u->config->port][u->config->data_id] = u->signature;
        old_ids[u->config->data_id] = u->signature;
    }
    for (const DeviceConfig& dc : fresh.devices) {
        const std::string sig = DeviceSignature(fresh, dc);
        after[dc.port][dc.data_id] = sig;
        new_ids[dc.data_id] = sig;
    }
    ConfigChanges c;
    for (const auto& [id, sig] : new_ids) {
        const auto it = old_ids.find(id);
        if (it == old_ids.end())
            c.added.push_back(id);
        else if (it->second != sig)
            c.changed.push_back(id);
    }
    for (const auto& [id, sig] : old_ids)
        if (!new_ids.count(id))
            c.removed.push_back(id);
    {
        const std::lock_guard<std::mutex> lock(units_mutex_);
        for (const auto& [name, run] : ports_) {
            const PortConfig* p = fresh.Port(name);
            if (!p)
                c.ports_removed.push_back(name);
            else if (port_signature(*p) != run->signature || before[name] != after[name])
                c.ports_restarted.push_back(name);
        }
        for (const PortConfig& p : fresh.ports)
            if (!ports_.count(p.name))
                c.ports_added.push_back(p.name);
    }
    for (const std::string& name : c.ports_removed)
        StopPort(name);
    for (const std::string& name : c.ports_restarted)
        StopPort(name);
    {
        const std::lock_guard<std::mutex> lock(units_mutex_);
        config_ = std::move(fresh);
    }
    bool ok = true;
    for (const PortConfig& p : config_.ports)
        if (has(c.ports_added, p.name) || has(c.ports_restarted, p.name))
            ok = StartPort(p, config_, error) && ok;
    // With the devices made (their models) and their settings still there (their alarms).
    std::vector<uint32_t> recreated = c.changed;
    recreated.insert(recreated.end(), c.added.begin(), c.added.end());
    ok = ApplyNorth(config_, mqtt_changed, recreated, &c, error) && ok;
    for (DeviceConfig& dc : config_.devices)
        dc.settings = Json::Value(); // the devices keep what they need
    *changes = std::move(c);
    return ok;
}

// The broker link as the new configuration has it: restarted with a changed
// member, made for a new one, stopped for one gone; else told the devices.
bool Gateway::ApplyNorth(const GatewayConfig& fresh, bool changed, const std::vector<uint32_t>& recreated,
                         ConfigChanges* c, std::string* error)
{
    std::shared_ptr<north::MqttLink> link = std::const_pointer_cast<north::MqttLink>(North());
    std::string why;
    if (link && !fresh.mqtt) {
        link->Stop(); // the history keeps its undelivered rows for a later link
        const std::lock_guard<std::mutex> lock(north_mutex_);
        north_.reset();
        c->mqtt = "stopped";
        return true;
    }
    if (!link && fresh.mqtt) {
        history_.TrackDelivery(true);
        auto made = std::make_shared<north::MqttLink>(fresh, events_, history_);
        // Any undelivered row may have a live round still on its way: the
        // backlog takes those below the newest round seen live.
        if (!OpenNorth(*made, 0, &why)) {
            *error = (error->empty() ? "" : *error + "; ") + "mqtt: " + why;
            return false;
        }
        made->Start();
        const std::lock_guard<std::mutex> lock(north_mutex_);
        north_ = std::move(made);
        c->mqtt = "started";
        return true;
    }
    if (!link)
        return true;
    if (!changed) {
        if (!c->added.empty() || !c->removed.empty() || !c->changed.empty())
            link->SetDevices(fresh, DeviceTypes(), recreated);
        return true;
    }
    if (!link->Restart(fresh, DeviceTypes(), recreated, &why)) {
        *error = (error->empty() ? "" : *error + "; ") + "mqtt: " + why + " (the old link runs on)";
        return false;
    }
    c->mqtt = "restarted";
    return true;
}

// Its worker finishes the transaction in flight and stops; its devices
// are deleted (their history stays).
void Gateway::StopPort(const std::string& name)
{
    std::unique_ptr<PortRun> run;
    {
        const std::lock_guard<std::mutex> lock(units_mutex_);
        const auto it = ports_.find(name);
        if (it == ports_.end())
            return;
        run = std::move(it->second);
        ports_.erase(it);
    }
    run->worker->Stop();
    std::vector<std::shared_ptr<Unit>> gone;
    {
        const std::lock_guard<std::mutex> lock(units_mutex_);
        for (auto it = units_.begin(); it != units_.end();) {
            if ((*it)->worker == run->worker) {
                gone.push_back(*it);
                by_id_.erase((*it)->config->data_id);
                it = units_.erase(it);
            } else {
                ++it;
            }
        }
    }
    events_.Flush(); // what the stopped worker held
    std::string why;
    if (!history_.Flush(&why)) {
        Json::Value e = MakeEvent("error");
        e["where"] = "history";
        e["what"] = why;
        events_.Emit(e);
    }
    for (const auto& u : gone) {
        services_.RemoveDevice(u->config->data_id);
        delete u->device;
        u->device = nullptr;
        u->modbus = nullptr;
    }
}

void Gateway::DropUnit(uint32_t data_id, PortRun& run)
{
    std::shared_ptr<Unit> u;
    {
        const std::lock_guard<std::mutex> lock(units_mutex_);
        const auto it = by_id_.find(data_id);
        if (it == by_id_.end())
            return;
        u = it->second;
        by_id_.erase(it);
        units_.erase(std::remove(units_.begin(), units_.end(), u), units_.end());
    }
    run.by_device.erase(u->modbus);
    services_.RemoveDevice(data_id);
    delete u->device;
    u->device = nullptr;
    u->modbus = nullptr;
}

// A port new or changed by a reload: its devices created, configured and
// restored before its worker starts polling them.
bool Gateway::StartPort(const PortConfig& port, const GatewayConfig& config, std::string* error)
{
    {
        const std::lock_guard<std::mutex> lock(units_mutex_);
        ports_[port.name] = MakePort(port);
    }
    std::vector<std::shared_ptr<Unit>> made;
    bool ok = true;
    for (const DeviceConfig& dc : config.devices) {
        if (dc.port != port.name)
            continue;
        std::string why;
        if (CreateDevice(dc, &why)) {
            made.push_back(Find(dc.data_id));
            continue;
        }
        // Refused its settings: not polled, gone until a reload mends it.
        *error = error->empty() ? why : *error + "; " + why;
        ok = false;
        DropUnit(dc.data_id, *ports_.at(port.name));
    }
    std::vector<std::future<int>> pending;
    Restore(made, pending);
    std::shared_ptr<PortWorker> worker;
    {
        const std::lock_guard<std::mutex> lock(units_mutex_);
        worker = ports_.at(port.name)->worker;
    }
    worker->Start();
    for (auto& f : pending)
        f.wait_for(kWorkerWait);
    return ok;
}

void Gateway::OnPollDone(Unit& unit, const DeviceStats& stats, bool ok)
{
    unit.events->Stats(events_, unit.config->data_id, ok, unit.modbus->comm_state_, stats);
    if (on_poll)
        on_poll(unit.config->data_id, stats, ok, unit.modbus->comm_state_);
    // Already on the port's worker, between transactions: the values are
    // read here at once, so they belong to the round just ended.
    if (ok) {
        unit.rounds.fetch_add(1);
        EmitValues(unit, false);
    }
    // The poll's events (record, alarms, stats, values) go out together,
    // with those of other polls while the lines are busy.
    FlushHeld(std::chrono::steady_clock::now());
    std::lock_guard<std::mutex> lock(round_mutex_);
    // Only the poll that reaches the awaited count wakes the waiter.
    if (unit.polls.fetch_add(1) + 1 == wait_target_)
        round_cv_.notify_all();
}

// On a port worker: its event lines and plug-in lines, if they would wait
// past their hold by `at`.
void Gateway::FlushHeld(std::chrono::steady_clock::time_point at)
{
    events_.FlushDue(at);
    PluginOutput::FlushDue(at);
}

void Gateway::EmitValues(Unit& unit, bool restored)
{
    // A port's texts are a few hundred bytes: the buffer starts small and
    // keeps the size a longer one asked for.
    constexpr size_t kFirstValuesBytes = 512;
    thread_local std::vector<char> buf(kFirstValuesBytes);
    int used = 0;
    int rc;
    try {
        rc = unit.device->DeviceIoControl(kCtrlValuesText, nullptr, 0, buf.data(),
                                          static_cast<int>(buf.size()), used);
        if (rc != 0 && used > static_cast<int>(buf.size()) && used <= kMaxValuesBytes) {
            buf.resize(static_cast<size_t>(used));
            rc = unit.device->DeviceIoControl(kCtrlValuesText, nullptr, 0, buf.data(),
                                              static_cast<int>(buf.size()), used);
        }
    } catch (const std::exception& ex) {
        Json::Value err = unit_event("error", unit.config->data_id);
        err[K("where")] = K("DeviceIoControl 801");
        err[K("what")] = ex.what();
        events_.EmitBuffered(err);
        return;
    }
    if (rc != 0 || used < 0 || used > static_cast<int>(buf.size())) {
        Json::Value err = unit_event("error", unit.config->data_id);
        err[K("where")] = K("DeviceIoControl 801");
        err[K("what")] = "result " + std::to_string(rc);
        events_.EmitBuffered(err);
        return;
    }
    const char* text = buf.data();
    const char* end = text + used;
    while (end > text && (end[-1] == '\n' || end[-1] == '\r'))
        --end;
    unit.events->Values(events_, unit.config->data_id, unit.rounds.load(), restored,
                        services_.LastHistoryId(unit.config->data_id), text, end);
    if (on_values)
        on_values(unit.config->data_id, text, end);
}

bool Gateway::WaitRounds(uint64_t rounds, const std::atomic<int>* stop,
                         std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // No time slice: a device reaching the target, a stop signal or the
    // deadline wakes this thread, nothing else.
    stop_signals::Waiter waiter([this] { Interrupt(); });
    std::unique_lock<std::mutex> lock(round_mutex_);
    wait_target_ = rounds;
    for (;;) {
        bool all = true;
        for (const auto& u : UnitsSnapshot())
            all = all && u->polls.load() >= rounds;
        if (all) {
            events_.Flush(); // the waiter may read the events next
            return true;
        }
        if ((stop && stop->load()) ||
            round_cv_.wait_until(lock, deadline) == std::cv_status::timeout)
            return false;
    }
}

void Gateway::Interrupt()
{
    std::lock_guard<std::mutex> lock(round_mutex_);
    round_cv_.notify_all();
}

uint64_t Gateway::Polls(uint32_t data_id) const
{
    const auto u = Find(data_id);
    return u ? u->polls.load() : 0;
}

uint64_t Gateway::Rounds(uint32_t data_id) const
{
    const auto u = Find(data_id);
    return u ? u->rounds.load() : 0;
}

DeviceStats Gateway::Stats(uint32_t data_id) const
{
    const auto u = Find(data_id);
    return u && u->worker ? u->worker->Stats(u->modbus) : DeviceStats{};
}

std::string Gateway::PortError(uint32_t data_id) const
{
    const auto u = Find(data_id);
    return u && u->worker ? u->worker->PortError() : std::string();
}

ControlResult Gateway::Control(uint32_t data_id, int code, const std::vector<unsigned char>& in,
                               int out_len, std::chrono::milliseconds timeout)
{
    ControlResult result;
    // Held by the request: a reload that removes the device meanwhile drops
    // the request with its stopped worker.
    const std::shared_ptr<Unit> held = Find(data_id);
    Unit* unit = held.get();
    if (!unit) {
        result.error = "no device with data id " + std::to_string(data_id);
        return result;
    }
    if (!started_) {
        result.error = "the gateway is not running";
        return result;
    }
    // Shared with the worker: a request that outlives the wait still has its buffers.
    auto state = std::make_shared<ControlResult>();
    state->out.assign(static_cast<size_t>(out_len < 0 ? 0 : out_len), 0);
    auto input = std::make_shared<std::vector<unsigned char>>(in);
    std::future<int> done = unit->worker->Post([this, unit, code, state, input]() {
        try {
            state->rc = unit->device->DeviceIoControl(
                code, input->empty() ? nullptr : input->data(), static_cast<int>(input->size()),
                state->out.empty() ? nullptr : state->out.data(), static_cast<int>(state->out.size()),
                state->out_used);
        } catch (const std::exception& ex) {
            // A request the driver cannot take (e.g. JSON that is no object).
            state->error = std::string("DeviceIoControl ") + std::to_string(code) + " threw: " + ex.what();
            Json::Value e = unit_event("error", unit->config->data_id);
            e["where"] = "DeviceIoControl " + std::to_string(code);
            e["what"] = ex.what();
            events_.EmitBuffered(e);
            state->rc = -1;
        }
        events_.Flush(); // what the device emitted during the request
        return state->rc;
    });
    if (done.wait_for(timeout) != std::future_status::ready) {
        result.error = "the port worker did not run the request in time";
        return result;
    }
    try {
        done.get();
    } catch (const std::exception& ex) {
        result.error = std::string("the port worker dropped the request: ") + ex.what();
        return result;
    }
    result = *state;
    result.done = true;
    return result;
}

std::chrono::milliseconds Gateway::ReplyBudget(uint32_t data_id) const
{
    const auto unit = Find(data_id);
    PortOptions o;
    {
        const std::lock_guard<std::mutex> lock(units_mutex_);
        const PortConfig* port = unit ? config_.Port(unit->config->port) : nullptr;
        if (!port)
            return std::chrono::milliseconds(0);
        o = port->options;
    }
    // Every poll ahead of the write in the queue may take as long as well.
    const int guard = o.late_guard_ms < 0 ? o.link.response_timeout_ms : o.late_guard_ms;
    const int per_try = o.link.response_timeout_ms + guard + o.gap_ms;
    return std::chrono::milliseconds(2 * per_try * (o.retries + 1) + 1000);
}

std::vector<PortWorker*> Gateway::Workers() const
{
    const std::lock_guard<std::mutex> lock(units_mutex_);
    std::vector<PortWorker*> out;
    for (const auto& [name, run] : ports_)
        out.push_back(run->worker.get());
    return out;
}

std::shared_ptr<PortWorker> Gateway::Worker(const std::string& port) const
{
    const std::lock_guard<std::mutex> lock(units_mutex_);
    const auto it = ports_.find(port);
    return it == ports_.end() ? nullptr : it->second->worker;
}

std::vector<std::string> Gateway::PortNames() const
{
    const std::lock_guard<std::mutex> lock(units_mutex_);
    std::vector<std::string> out;
    for (const auto& [name, run] : ports_)
        out.push_back(name);
    return out;
}

namespace {

// One round of PingAll: its future is ready when the last job of it is gone,
// run or dropped with a stopped worker.
struct PingRound {
    std::promise<int> done;
    ~PingRound() { done.set_value(0); }
};

} // namespace

std::future<int> Gateway::PingAll() const
{
    auto round = std::make_shared<PingRound>();
    std::future<int> f = round->done.get_future();
    std::vector<std::shared_ptr<PortWorker>> workers;
    {
        const std::lock_guard<std::mutex> lock(units_mutex_);
        for (const auto& [name, run] : ports_)
            workers.push_back(run->worker);
    }
    for (const auto& w : workers)
        (void)w->Post([round] { return 0; });
    return f; // the last holder of round sets it
}

std::future<int> Gateway::Ping(const std::string& port) const
{
    std::shared_ptr<PortWorker> worker;
    {
        const std::lock_guard<std::mutex> lock(units_mutex_);
        const auto it = ports_.find(port);
        if (it != ports_.end())
            worker = it->second->worker;
    }
    if (!worker) {
        std::promise<int> gone;
        gone.set_value(0);
        return gone.get_future();
    }
    return worker->Post([] { return 0; });
}

int Gateway::WaitWriteResult(uint32_t data_id, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int result = -1;
    do {
        ControlResult r = Control(data_id, kCtrlWriteResult, {}, 4, kWorkerWait);
        if (!r.done || r.out_used != 4)
            return -1;
        std::memcpy(&result, r.out.data(), sizeof(result));
        if (result != -1)
            return result;
        std::this_thread::sleep_for(kWritePollStep);
    } while (std::chrono::steady_clock::now() < deadline);
    return result;
}

void Gateway::Shutdown()
{
    if (shut_)
        return;
    shut_ = true;
    const std::lock_guard<std::mutex> applying(apply_mutex_); // no reload past this point
    for (auto& [name, run] : ports_)
        run->worker->Stop();
    const std::vector<std::shared_ptr<Unit>> units = UnitsSnapshot();
    // The counters as the workers left them: what came after the last
    // poll's event (a write, its exception) counts too.
    std::map<uint32_t, DeviceStats> final_stats;
    for (const auto& u : units)
        final_stats[u->config->data_id] = Stats(u->config->data_id);
    if (output_installed_)
        PluginOutput::Uninstall();
    output_installed_ = false;
    events_.Flush(); // lines the workers held
    if (const std::shared_ptr<const north::MqttLink> link = North())
        std::const_pointer_cast<north::MqttLink>(link)->Stop();
    if (started_) {
        Json::Value e = MakeEvent("stop");
        for (const auto& u : units) {
            Json::Value d(Json::objectValue);
            d["polls"] = static_cast<Json::UInt64>(u->polls.load());
            d["rounds"] = static_cast<Json::UInt64>(u->rounds.load());
            d["history_rows"] = static_cast<Json::Int64>(history_.Count(u->config->data_id));
            const DeviceStats& st = final_stats[u->config->data_id];
            d["requests"] = static_cast<Json::UInt64>(st.requests);
            d["good"] = static_cast<Json::UInt64>(st.good);
            d["timeouts"] = static_cast<Json::UInt64>(st.timeouts);
            d["crc_errors"] = static_cast<Json::UInt64>(st.crc_errors);
            d["exceptions"] = static_cast<Json::UInt64>(st.exceptions);
            d["malformed"] = static_cast<Json::UInt64>(st.malformed);
            d["link_errors"] = static_cast<Json::UInt64>(st.link_errors);
            e["devices"][std::to_string(u->config->data_id)] = d;
        }
        events_.Emit(e);
    }
    history_.Close();
    // The devices' code lives in the plug-in: delete them before unloading it.
    for (const auto& u : units) {
        delete u->device;
        u->device = nullptr;
        u->modbus = nullptr;
    }
    {
        const std::lock_guard<std::mutex> lock(units_mutex_);
        ports_.clear();
        by_id_.clear();
        units_.clear();
    }
    plugin_.Close();
}

ServedGateway ServiceView(Gateway& gw)
{
    ServedGateway view;
    // Every port as it is at each probe: a reload adds, replaces and removes them.
    view.probes.push_back([&gw] { return gw.PingAll(); });
    view.status = "polling " + std::to_string(gw.DeviceCount()) + " device(s) on " +
                  std::to_string(gw.Workers().size()) + " port(s)";
    view.history = [&gw] { return gw.HistoryCondition(); };
    view.watch_history = [&gw](ServedGateway::HistoryWatcher watcher) {
        gw.WatchHistory(std::move(watcher));
    };
    return view;
}

} // namespace gateway
