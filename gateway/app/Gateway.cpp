#include "gateway/app/Gateway.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>

#include "gateway/app/PluginOutput.h"
#include "gateway/app/StopSignals.h"
#include "gateway/events/FlatObject.h"
#include "gateway/history/Record.h"
#include "gateway/north/MqttLink.h"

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

Gateway::Unit* Gateway::Find(uint32_t data_id) const
{
    const auto it = by_id_.find(data_id);
    return it == by_id_.end() ? nullptr : it->second;
}

Gateway::Unit* Gateway::Find(const SPModbus* dev) const
{
    const auto it = by_device_.find(dev);
    return it == by_device_.end() ? nullptr : it->second;
}

bool Gateway::Open(std::string* error)
{
    // The writer thread stores the records; a batch it cannot commit is lost.
    history_.on_write_error = [this](const std::string& what) {
        Json::Value e = MakeEvent("error");
        e["where"] = "history";
        e["what"] = what;
        events_.Emit(e);
    };
    if (config_.mqtt) {
        // Before the history opens: the link tracks what the broker has.
        north_ = std::make_unique<north::MqttLink>(config_, events_, history_);
        north_->AttachHistory();
    }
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
    for (const PortConfig& port : config_.ports) {
        auto worker = std::make_unique<PortWorker>(port.options);
        const std::string name = port.name;
        worker->on_poll_done = [this](const DeviceSlot& slot, const DeviceStats& stats, bool ok) {
            thread_local bool holding = false;
            if (!holding) {
                PluginOutput::HoldThisThread();
                holding = true;
            }
            if (Unit* unit = Find(slot.device))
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
        worker->on_fault = [this](const DeviceSlot& slot, const std::string& what) {
            Unit* unit = Find(slot.device);
            Json::Value e = unit ? unit_event("error", unit->config->data_id) : MakeEvent("error");
            e["where"] = "port worker";
            e["what"] = what;
            events_.Emit(e);
        };
        PortWorker* raw = worker.get();
        worker->on_port_state = [this, name, raw](const std::string& path, const std::string& state) {
            Json::Value e = MakeEvent("port");
            e["port"] = name;
            e["path"] = path;
            e["state"] = state;
            const std::string why = raw->PortError();
            if (!why.empty() && (state == "unavailable" || state == "lost"))
                e["error"] = why;
            events_.Emit(e);
        };
        workers_[name] = std::move(worker);
    }
    for (DeviceConfig& dc : config_.devices) {
        if (!CreateDevice(dc, error))
            return false;
        // The device keeps what it needs of its settings.
        dc.settings = Json::Value();
    }
    plugin_path_ = plugin;
    return !north_ || OpenNorth(error);
}

bool Gateway::OpenNorth(std::string* error)
{
    std::map<uint32_t, std::string> types; // the model in discovery
    for (const auto& u : units_)
        types[u->config->data_id] = u->device->device_type_;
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
    return north_->Open(types, write, error);
}

bool Gateway::CreateDevice(const DeviceConfig& dc, std::string* error)
{
    const std::string who = "device " + std::to_string(dc.data_id) + ": ";
    SMDSPDevice* dev = plugin_.Create(error);
    if (!dev) {
        *error = who + *error;
        return false;
    }
    auto unit = std::make_unique<Unit>();
    unit->config = &dc;
    unit->device = dev;
    unit->worker = workers_.at(dc.port).get();
    unit->events = &port_events_[dc.port];
    units_.push_back(std::move(unit));
    Unit& u = *units_.back();
    u.modbus = dynamic_cast<SPModbus*>(dev);
    by_id_[dc.data_id] = &u;
    if (u.modbus)
        by_device_[u.modbus] = &u;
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
    for (auto& [name, worker] : workers_) {
        std::string why;
        if (!worker->Open(&why)) {
            *error = "cannot open port " + name + " (" + worker->PortPath() + "): " + why;
            return false;
        }
    }
    return true;
}

void Gateway::Restore(std::vector<std::future<int>>& pending)
{
    for (const auto& u : units_) {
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
    e["devices"] = static_cast<Json::UInt>(units_.size());
    events_.Emit(e);
    std::vector<std::future<int>> pending;
    // Queued before the workers start, so the restore runs before any poll.
    Restore(pending);
    PluginOutput::Install();
    output_installed_ = true;
    for (auto& [name, worker] : workers_)
        worker->Start();
    started_ = true;
    if (north_)
        north_->Start();
    for (auto& f : pending)
        f.wait_for(kWorkerWait);
    return true;
}

void Gateway::OnPollDone(Unit& unit, const DeviceStats& stats, bool ok)
{
    unit.events->Stats(events_, unit.config->data_id, ok, unit.modbus->comm_state_, stats);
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
        for (const auto& u : units_)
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
    const Unit* u = Find(data_id);
    return u ? u->polls.load() : 0;
}

uint64_t Gateway::Rounds(uint32_t data_id) const
{
    const Unit* u = Find(data_id);
    return u ? u->rounds.load() : 0;
}

DeviceStats Gateway::Stats(uint32_t data_id) const
{
    const Unit* u = Find(data_id);
    return u && u->worker ? u->worker->Stats(u->modbus) : DeviceStats{};
}

std::string Gateway::PortError(uint32_t data_id) const
{
    const Unit* u = Find(data_id);
    return u && u->worker ? u->worker->PortError() : std::string();
}

ControlResult Gateway::Control(uint32_t data_id, int code, const std::vector<unsigned char>& in,
                               int out_len, std::chrono::milliseconds timeout)
{
    ControlResult result;
    Unit* unit = Find(data_id);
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
    const Unit* unit = Find(data_id);
    const PortConfig* port = unit ? config_.Port(unit->config->port) : nullptr;
    if (!port)
        return std::chrono::milliseconds(0);
    const PortOptions& o = port->options;
    // Every poll ahead of the write in the queue may take as long as well.
    const int guard = o.late_guard_ms < 0 ? o.link.response_timeout_ms : o.late_guard_ms;
    const int per_try = o.link.response_timeout_ms + guard + o.gap_ms;
    return std::chrono::milliseconds(2 * per_try * (o.retries + 1) + 1000);
}

std::vector<PortWorker*> Gateway::Workers() const
{
    std::vector<PortWorker*> out;
    for (const auto& [name, worker] : workers_)
        out.push_back(worker.get());
    return out;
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
    for (auto& [name, worker] : workers_)
        worker->Stop();
    // The counters as the workers left them: what came after the last
    // poll's event (a write, its exception) counts too.
    std::map<uint32_t, DeviceStats> final_stats;
    for (const auto& u : units_)
        final_stats[u->config->data_id] = Stats(u->config->data_id);
    if (output_installed_)
        PluginOutput::Uninstall();
    output_installed_ = false;
    events_.Flush(); // lines the workers held
    if (north_)
        north_->Stop();
    if (started_) {
        Json::Value e = MakeEvent("stop");
        for (const auto& u : units_) {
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
    for (auto& u : units_) {
        delete u->device;
        u->device = nullptr;
        u->modbus = nullptr;
    }
    workers_.clear();
    by_id_.clear();
    by_device_.clear();
    units_.clear();
    plugin_.Close();
}

ServedGateway ServiceView(const Gateway& gw)
{
    ServedGateway view;
    for (PortWorker* w : gw.Workers())
        view.probes.push_back([w] { return w->Post([] { return 0; }); });
    view.status = "polling " + std::to_string(gw.DeviceCount()) + " device(s) on " +
                  std::to_string(gw.Workers().size()) + " port(s)";
    return view;
}

} // namespace gateway
