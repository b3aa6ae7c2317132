// fentra-gateway: runs the fentra_m4 plug-in's devices on their serial ports,
// or on built-in simulated sensors with --simulate.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/app/CommandLine.h"
#include "gateway/app/Gateway.h"
#include "gateway/app/Simulation.h"
#include "gateway/app/StopSignals.h"
#include "gateway/console/Console.h"
#include "gateway/console/Hints.h"

using namespace gateway;
namespace fs = std::filesystem;

namespace {

constexpr auto kFirstRoundWait = std::chrono::seconds(10);
constexpr auto kControlWait = std::chrono::seconds(5);
constexpr auto kWriteWaitSlice = std::chrono::milliseconds(100);

std::atomic<int> g_stop{0}; // set by the signal thread


int fail(const std::string& message)
{
    std::fprintf(stderr, "fentra-gateway: %s\n", message.c_str());
    return kExitFailure;
}

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "fentra-gateway: %s (see --help)\n", message.c_str());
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
        const std::string what = "write " + std::to_string(code);
        const std::string reg = " at register " + std::to_string(words[0]);
        if (w.exception)
            return fail(what + " refused by the sensor" + reg + ": " + exception_text(w.exception));
        if (w.result != 1)
            return fail(what + " not confirmed (result " + std::to_string(w.result) +
                        (w.result == -1 ? ": no reply)" : ")") + reg);
    }
    return kExitOk;
}

// The device's counters and what to check, on standard error.
void print_no_answer(const Gateway& gw, uint32_t id)
{
    const GatewayConfig& c = gw.Config();
    const DeviceConfig* d = c.Device(id);
    const NoAnswerHint h = HintForNoAnswer(*c.Port(d->port), *d, gw.Stats(id), gw.PortError(id));
    std::fprintf(stderr, "fentra-gateway: %s\n%s\n", h.what.c_str(), h.hint.c_str());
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

int run(const Options& o)
{
    OutputPlan plan;
    ChooseOutput(o.format, !o.events.empty(), ::isatty(STDERR_FILENO) == 1, &plan);
    std::unique_ptr<Console> console; // outlives the sink that calls it
    EventSink events(plan.json_on_stderr ? stderr : nullptr);
    std::string error;
    if (!o.events.empty() && !events.OpenFile(o.events, &error))
        return fail(error);
    if (!o.plugin_output.empty() && !SendStdoutTo(o.plugin_output, &error))
        return fail(error);

    GatewayConfig config;
    std::string temp_dir;
    if (!o.config.empty()) {
        if (!LoadGatewayFile(o.config, &config, &error))
            return fail(error);
    } else if (o.simulate) {
        std::string dir = (fs::temp_directory_path() / "fentra-gateway-XXXXXX").string();
        if (!::mkdtemp(dir.data()))
            return fail("cannot make a temporary folder: " + std::string(std::strerror(errno)));
        temp_dir = dir;
        if (!LoadBuiltInExample(dir, &config, &error))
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
    if (o.OneShot() && !select_device(config, o.device, &error))
        return fail(error);
    const uint32_t id = config.devices.front().data_id;
    if (plan.text_on_stderr) {
        console = std::make_unique<Console>(stderr, config, WantColour(stderr));
        events.AddObserver([c = console.get()](const Json::Value& e) { c->OnEvent(e); });
    }

    Simulation sim;
    if (o.simulate && !sim.Start(config, &error))
        return fail(error);

    int status = kExitOk;
    {
        Gateway gw(std::move(config), events); // one copy of the settings
        if (!gw.Open(&error) || (o.OneShot() && !gw.OpenPorts(&error)) || !gw.Start(&error)) {
            status = fail(error);
        } else if (o.OneShot()) {
            status = run_writes(gw, events, o, id);
            if (status == kExitOk && o.read_values)
                status = run_read_values(gw, events, id);
        } else {
            const uint64_t target = o.rounds ? o.rounds : UINT64_MAX;
            while (!g_stop && !gw.WaitRounds(target, &g_stop, std::chrono::hours(1))) {
            }
            if (o.rounds && !g_stop)
                status = rounds_status(gw);
        }
        gw.Shutdown();
    }
    sim.Stop();
    if (!temp_dir.empty()) {
        std::error_code ec;
        fs::remove_all(temp_dir, ec);
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    const int rc = ParseCommandLine(argc, argv, &o);
    if (rc >= 0)
        return rc;
    std::string why;
    if (!stop_signals::Start(&g_stop, &why))
        return fail(why);
    try {
        return run(o);
    } catch (const std::exception& e) {
        return fail(std::string("unexpected error: ") + e.what());
    }
}
