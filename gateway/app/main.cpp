// fentra-gateway: runs the fentra_m4 plug-in's devices on their serial ports,
// or on built-in simulated sensors with --simulate.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/app/CommandLine.h"
#include "gateway/app/Gateway.h"
#include "gateway/app/Reload.h"
#include "gateway/app/Simulation.h"
#include "gateway/app/StopSignals.h"
#include "gateway/app/WebStatus.h"
#include "gateway/check/SettingsCheck.h"
#include "gateway/console/Console.h"
#include "gateway/console/Hints.h"
#include "gateway/console/LinkStates.h"
#include "gateway/events/JsonLine.h"
#include "gateway/service/GatewayService.h"
#include "gateway/service/ServiceManager.h"

using namespace gateway;
namespace fs = std::filesystem;

namespace {

constexpr auto kFirstRoundWait = std::chrono::seconds(10);
constexpr auto kControlWait = std::chrono::seconds(5);
constexpr auto kWriteWaitSlice = std::chrono::milliseconds(100);
// After --rounds, the longest wait for the broker's first answer (its
// connect time-out, with room).
constexpr auto kBrokerWait = std::chrono::seconds(12);
const char* const kPluginOutputKeep = "-"; // --plugin-output -: standard output

std::atomic<int> g_stop{0}; // set by the signal thread


int fail(const std::string& message)
{
    (void)std::fprintf(stderr, "fentra-gateway: %s\n", message.c_str());
    return kExitFailure;
}

int usage_error(const std::string& message)
{
    (void)std::fprintf(stderr, "fentra-gateway: %s (see --help)\n", message.c_str());
    return kExitUsage;
}

std::string absolute(const std::string& p)
{
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec);
    return ec ? p : abs.lexically_normal().string();
}

// Keeps only the device of the one-shot requests and its port.
bool select_device(GatewayConfig& config, const std::optional<uint32_t>& id, std::string* error)
{
    const DeviceConfig* dev = id ? config.Device(*id) : &config.devices.front();
    if (!dev) {
        *error = "no device with data id " + std::to_string(*id) + " in " + config.file;
        return false;
    }
    const DeviceConfig keep = *dev;
    const PortConfig port = *config.Port(keep.port);
    config.devices = {keep};
    config.ports = {port};
    return true;
}

Json::Value result_event(const char* request, uint32_t data_id)
{
    Json::Value e = MakeEvent("result");
    e["request"] = request;
    e["data_id"] = data_id;
    return e;
}

// The write's outcome: the driver's result, or an exception response seen
// on the device's link while the result was still open.
struct WriteOutcome {
    int result = -1;
    int exception = 0;
};

WriteOutcome wait_write(Gateway& gw, uint32_t id, uint64_t exceptions_before)
{
    const auto deadline = std::chrono::steady_clock::now() + gw.ReplyBudget(id);
    WriteOutcome w;
    do {
        w.result = gw.WaitWriteResult(id, kWriteWaitSlice);
        const DeviceStats st = gw.Stats(id);
        if (w.result == -1 && st.exceptions > exceptions_before) {
            w.exception = st.last_exception;
            break;
        }
    } while (w.result == -1 && !g_stop && std::chrono::steady_clock::now() < deadline);
    return w;
}

std::string exception_text(int code)
{
    return "Modbus exception " + std::to_string(code) + " (" + ModbusExceptionName(code) + ")";
}

// "write 206 refused by the sensor at register 100: Modbus exception 2 (...)"
// or "write 206 not confirmed (result 3) at register 10".
std::string write_failure(int code, uint16_t address, const WriteOutcome& w)
{
    std::string m = "write " + std::to_string(code);
    if (w.exception) {
        m += " refused by the sensor at register " + std::to_string(address);
        m += ": " + exception_text(w.exception);
        return m;
    }
    m += " not confirmed (result " + std::to_string(w.result);
    m += w.result == -1 ? ": no reply)" : ")";
    m += " at register " + std::to_string(address);
    return m;
}

int run_writes(Gateway& gw, EventSink& events, const Options& o, uint32_t id)
{
    for (const auto& [code, words] : o.writes) {
        std::vector<unsigned char> in(words.size() * 2);
        std::memcpy(in.data(), words.data(), in.size());
        const uint64_t exceptions_before = gw.Stats(id).exceptions;
        ControlResult r = gw.Control(id, code, in, 0, kControlWait);
        if (!r.done || r.rc != 0)
            return fail("write " + std::to_string(code) + " failed: " +
                        (r.error.empty() ? "result " + std::to_string(r.rc) : r.error));
        const WriteOutcome w = wait_write(gw, id, exceptions_before);
        Json::Value e = result_event("write", id);
        e["code"] = code;
        e["address"] = words[0];
        e["count"] = static_cast<Json::UInt>(words.size() - 1);
        e["result"] = w.result;
        e["confirmed"] = w.result == 1;
        if (w.exception) {
            e["exception"] = w.exception;
            e["exception_name"] = ModbusExceptionName(w.exception);
        }
        events.Emit(e);
        if (w.exception || w.result != 1)
            return fail(write_failure(code, words[0], w));
    }
    return kExitOk;
}

// The device's counters and what to check, on standard error.
void print_no_answer(const Gateway& gw, uint32_t id)
{
    const GatewayConfig& c = gw.Config();
    const DeviceConfig* d = c.Device(id);
    const NoAnswerHint h = HintForNoAnswer(*c.Port(d->port), *d, gw.Stats(id), gw.PortError(id));
    (void)std::fprintf(stderr, "fentra-gateway: %s\n%s\n", h.what.c_str(), h.hint.c_str());
}

// With --rounds: 1 when a device ended without one answered round.
int rounds_status(const Gateway& gw)
{
    int status = kExitOk;
    for (const DeviceConfig& d : gw.Config().devices) {
        if (gw.Rounds(d.data_id) == 0) {
            print_no_answer(gw, d.data_id);
            status = kExitFailure;
        }
    }
    return status;
}

int run_read_values(Gateway& gw, EventSink& events, uint32_t id)
{
    const auto deadline = std::chrono::steady_clock::now() + kFirstRoundWait;
    while (gw.Rounds(id) == 0 && !g_stop && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (gw.Rounds(id) == 0) {
        print_no_answer(gw, id);
        return kExitFailure;
    }
    ControlResult r = gw.Control(id, kCtrlValuesText, {}, kValuesBufferBytes, kControlWait);
    if (!r.done || r.rc != 0)
        return fail("reading the values failed: " +
                    (r.error.empty() ? "result " + std::to_string(r.rc) : r.error));
    std::string text(r.out.begin(), r.out.begin() + r.out_used);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    Json::Value e = result_event("read-values", id);
    e["text"] = text;
    events.Emit(e);
    return kExitOk;
}

int run_one_shot(Gateway& gw, EventSink& events, const Options& o, uint32_t id)
{
    int status = run_writes(gw, events, o, id);
    if (status == kExitOk && o.read_values)
        status = run_read_values(gw, events, id);
    return status;
}

// With --rounds and a broker: 1 when the broker never accepted the link.
int broker_status(const GatewayConfig& config, LinkWatch& watch)
{
    if (!config.mqtt || watch.WaitBroker(kBrokerWait))
        return kExitOk;
    const NoAnswerHint h = HintForBroker(config, watch.States().BrokerTrouble());
    (void)std::fprintf(stderr, "fentra-gateway: %s\n%s\n", h.what.c_str(), h.hint.c_str());
    return kExitFailure;
}

// Polls until SIGINT or SIGTERM, or until every device ended --rounds polls.
int run_rounds(Gateway& gw, const Options& o, LinkWatch& watch)
{
    const uint64_t target = o.rounds ? o.rounds : UINT64_MAX;
    while (!g_stop && !gw.WaitRounds(target, &g_stop, std::chrono::hours(1))) {
    }
    if (!o.rounds || g_stop)
        return kExitOk;
    const int devices = rounds_status(gw);
    const int broker = broker_status(gw.Config(), watch);
    return devices != kExitOk ? devices : broker;
}

// The folder of a simulated run without a gateway file, removed on every way out.
class TempFolder {
public:
    TempFolder() = default;
    ~TempFolder()
    {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool Make(std::string* error)
    {
        std::string dir = (fs::temp_directory_path() / "fentra-gateway-XXXXXX").string();
        if (!::mkdtemp(dir.data())) {
            *error = "cannot make a temporary folder: " + std::string(std::strerror(errno));
            return false;
        }
        path_ = dir;
        return true;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The plug-in writes its diagnostic lines to standard output: on a terminal
// they would drown the console, so there they go nowhere unless asked for.
bool route_plugin_output(const std::string& asked, std::string* error)
{
    if (asked == kPluginOutputKeep)
        return true;
    if (!asked.empty())
        return SendStdoutTo(asked, error);
    if (::isatty(STDOUT_FILENO) == 1)
        return SendStdoutTo("/dev/null", error);
    return true;
}

// The events as JSON lines on standard error beside the events file
// (--format json --events FILE): the file has them all the same.
void echo_json(EventSink& events)
{
    auto mutex = std::make_shared<std::mutex>();
    events.AddObserver([mutex](const Json::Value& e) {
        std::string line;
        AppendJsonLine(e, line);
        line += '\n';
        std::lock_guard<std::mutex> lock(*mutex);
        (void)std::fwrite(line.data(), 1, line.size(), stderr);
        (void)std::fflush(stderr);
    });
}

// "device 7: InitSetting failed: Type is not convertible to string" says
// which setting when --check knows: its errors of that device go along.
std::string with_check_errors(const std::string& error, const std::vector<DeviceCheck>& checks)
{
    std::string out = error;
    for (const DeviceCheck& c : checks) {
        const std::string who = "device " + std::to_string(c.data_id) + ": ";
        if (error.rfind(who + "InitSetting", 0) != 0)
            continue;
        for (const CheckFinding& f : c.findings)
            if (f.error)
                out += " (" + (f.where.rfind(who, 0) == 0 ? f.where.substr(who.size()) : f.where) +
                       ": " + f.text + ")";
    }
    return out;
}

std::string host_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0 || !name[0])
        return "gateway";
    return name;
}

// What --check would warn about, once, as "warning" events.
void emit_warnings(EventSink& events, const std::vector<DeviceCheck>& checks)
{
    for (const DeviceCheck& c : checks) {
        for (const CheckFinding& f : c.findings) {
            if (f.error)
                continue; // the device's configuration reports it itself
            Json::Value e = MakeEvent("warning");
            e["data_id"] = c.data_id;
            e["message"] = f.where + ": " + f.text;
            events.Emit(e);
        }
    }
}

// The findings --check prints, as its lines.
std::vector<std::string> finding_lines(const std::vector<DeviceCheck>& checks)
{
    std::vector<std::string> out;
    for (const DeviceCheck& c : checks)
        for (const CheckFinding& f : c.findings)
            out.push_back(f.Line());
    return out;
}

// Opens the gateway, starts its status endpoint when it has one (not for
// one-shot requests), then the polling.
bool start_gateway(Gateway& gw, EventSink& events, const Options& o,
                   const std::vector<DeviceCheck>& checks, BoardRelay& relay,
                   std::unique_ptr<WebStatus>* web, std::string* error)
{
    if (!gw.Open(error) || (o.OneShot() && !gw.OpenPorts(error)))
        return false;
    if (gw.Config().http && !o.OneShot()) {
        *web = std::make_unique<WebStatus>(gw, events, finding_lines(checks), &relay);
        if (!(*web)->Start(error))
            return false;
    }
    return gw.Start(error);
}

// After a reload: the endpoint stopped, then one for the new configuration
// (its devices and ports, its member) started on what the old one knew;
// none when the member is gone.
bool restart_web(Gateway& gw, EventSink& events, BoardRelay& relay, std::unique_ptr<WebStatus>& web,
                 bool http_changed, std::string* state, std::string* error)
{
    const bool had = web != nullptr;
    if (web)
        web->Stop(); // the port is free for the new one
    if (!gw.Config().http) {
        relay.Use(nullptr);
        web.reset();
        *state = had ? "stopped" : "";
        return true;
    }
    auto next = std::make_unique<WebStatus>(gw, events, std::vector<std::string>(), &relay, web.get());
    web = std::move(next);
    *state = !had ? "started" : http_changed ? "restarted" : "";
    return web->Start(error);
}

// A run needs only the findings (its warnings, the errors beside a refused
// device): the report lines, a kilobyte a device, go before the devices
// are made, so their memory serves those.
void keep_findings(std::vector<DeviceCheck>& checks)
{
    checks.erase(std::remove_if(checks.begin(), checks.end(),
                                [](const DeviceCheck& c) { return c.findings.empty(); }),
                 checks.end());
    for (DeviceCheck& c : checks)
        std::vector<std::string>().swap(c.report);
    checks.shrink_to_fit();
}

int run(const Options& o)
{
    if (!o.scan.port.empty()) {
        if (!o.config.empty())
            return usage_error("--scan reads no gateway file: leave out --config, give the line "
                               "format with --baud, --parity and --stop-bits");
        return RunScan(o.scan, stdout, stderr);
    }
    OutputPlan plan;
    ChooseOutput(o.format, !o.events.empty(), ::isatty(STDERR_FILENO) == 1, &plan);
    std::unique_ptr<Console> console; // outlives the sink that calls it
    std::unique_ptr<LinkWatch> watch;
    EventSink events(plan.json_on_stderr && o.events.empty() ? stderr : nullptr);
    std::string error;
    if (!o.events.empty() && !events.OpenFile(o.events, &error))
        return fail(error);
    if (plan.json_on_stderr && !o.events.empty())
        echo_json(events);
    if (!o.check && !route_plugin_output(o.plugin_output, &error))
        return fail(error);

    GatewayConfig config;
    TempFolder temp;
    if (!o.config.empty()) {
        if (!LoadGatewayFile(o.config, &config, &error))
            return fail(error);
    } else if (o.simulate) {
        if (!temp.Make(&error) || !LoadBuiltInExample(temp.Path(), &config, &error))
            return fail(error);
    } else {
        return usage_error("no gateway file: give --config FILE, or --simulate");
    }
    if (!o.plugin.empty())
        config.plugin = absolute(o.plugin);
    if (!o.history.empty())
        config.history = absolute(o.history);
    else if (o.simulate && !o.config.empty())
        config.history = SimulatedHistoryPath(config.history);
    if (o.simulate && config.mqtt)
        config.mqtt->simulated = true; // its own topics and client id, never the real ones
    std::vector<DeviceCheck> checks = CheckDevices(config);
    if (o.check) {
        const std::string plugin = config.plugin.empty() ? DefaultPluginPath() : config.plugin;
        return PrintCheck(config, CheckGateway(config, plugin, host_name()), checks, o.strict, stdout);
    }
    keep_findings(checks);
    if (o.OneShot() && !select_device(config, o.device, &error))
        return fail(error);
    const uint32_t id = config.devices.front().data_id;
    if (plan.text_on_stderr) {
        console = std::make_unique<Console>(stderr, config, WantColour(stderr));
        events.AddObserver([c = console.get()](const Json::Value& e) { c->OnEvent(e); });
    } else if (!plan.json_on_stderr) {
        // The events go to a file: the history's trouble still reaches
        // standard error, which a service manager keeps in its journal. It
        // sees that kind only: the polls' lines go on as plain lines.
        events.AddObserver(
            [](const Json::Value& e) {
                (void)std::fprintf(stderr, "fentra-gateway: history %s\n", HistoryText(e).c_str());
            },
            {"history"});
    }
    // Where nobody reads the events, standard error (the journal) still
    // tells each port's and the broker's state changes while it runs; a
    // one-shot request tells its own failures.
    watch = std::make_unique<LinkWatch>(config, plan.StateLines() && !o.OneShot() ? stderr : nullptr);
    watch->notify = [](const std::string& state) { NotifyServiceManager(state); };
    // It reads the links' events only: the polls' go on as plain lines.
    events.AddObserver([w = watch.get()](const Json::Value& e) { w->OnEvent(e); }, LinkWatch::Kinds());

    events.SetUnwritten(config.unwritten_events); // the gateway file's "events"

    Simulation sim;
    if (o.simulate && !sim.Start(config, &error))
        return fail(error);

    int status = kExitOk;
    {
        Gateway gw(std::move(config), events); // one copy of the settings
        if (!o.OneShot())
            gw.LimitPolls(o.rounds);
        BoardRelay relay(gw, events);          // before the polls start
        // SIGHUP reloads a gateway file; a simulated run's ports are its
        // own, so it keeps them. It reads the file once more before the
        // devices open, so that what its reading frees is taken by them
        // rather than left as holes between the polls' allocations.
        std::unique_ptr<Reloader> reloader;
        if (!o.OneShot() && !o.config.empty() && !o.simulate)
            reloader = std::make_unique<Reloader>(gw, events, absolute(o.config), gw.Config().plugin,
                                                  o.history.empty() ? "" : gw.Config().history, host_name());
        std::unique_ptr<WebStatus> web;        // reads the gateway: goes first
        if (!start_gateway(gw, events, o, checks, relay, &web, &error)) {
            status = fail(with_check_errors(error, checks));
        } else {
            emit_warnings(events, checks);
            if (o.OneShot()) {
                status = run_one_shot(gw, events, o, id);
            } else {
                if (reloader) {
                    watch->SetConfig(reloader->Version());
                    reloader->web = [&](bool http_changed, const ConfigChanges&, std::string* state,
                                        std::string* why) {
                        return restart_web(gw, events, relay, web, http_changed, state, why);
                    };
                }
                // What parsing the file and opening the devices freed goes
                // back to the system: at thousands of devices, megabytes.
                ::malloc_trim(0);
                ServedGateway view = ServiceView(gw);
                if (reloader)
                    view.reload = [r = reloader.get()] {
                        r->Run();
                        ::malloc_trim(0); // the new file's parse, as at the start
                    };
                // readiness with the links' status, watchdog, SIGHUP
                const GatewayService service(std::move(view), events,
                                             [w = watch.get()](const std::string& s) { w->Notify(s); });
                status = run_rounds(gw, o, *watch);
            }
        }
        web.reset();
        gw.Shutdown();
    }
    sim.Stop();
    return status;
}

constexpr int kMallocArenas = 2; // allocator arenas shared by all threads

} // namespace

int main(int argc, char** argv)
{
    // One allocator arena per thread would be one per port: a few hundred
    // kilobytes each, mostly idle, on a gateway of hundreds of lines. The
    // threads allocate little per poll, so a few shared arenas do.
    ::mallopt(M_ARENA_MAX, kMallocArenas);
    Options o;
    const int rc = ParseCommandLine(argc, argv, &o);
    if (rc >= 0)
        return rc;
    std::string why;
    if (!stop_signals::Start(&g_stop, &why))
        return fail(why);
    // Before anything slow: a SIGHUP while starting waits for the service.
    if (!GatewayService::CatchHangups(&why))
        return fail(why);
    try {
        return run(o);
    } catch (const std::exception& e) {
        return fail(std::string("unexpected error: ") + e.what());
    }
}
