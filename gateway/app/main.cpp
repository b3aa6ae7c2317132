// fentra-gateway: runs the fentra_m4 plug-in's devices on their serial ports,
// or on built-in simulated sensors with --simulate.

#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/app/Gateway.h"
#include "gateway/app/Simulation.h"

using namespace gateway;
namespace fs = std::filesystem;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr auto kFirstRoundWait = std::chrono::seconds(10);
constexpr auto kControlWait = std::chrono::seconds(5);

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

const char* const kUsage =
    "usage: fentra-gateway [--config FILE | --simulate] [options]\n"
    "\n"
    "Runs the devices of a gateway file: loads the plug-in, configures one\n"
    "device per entry, restores each device's newest record from the history,\n"
    "polls, and writes events as JSON lines (one object per line). The\n"
    "plug-in's own diagnostic lines stay on standard output.\n"
    "\n"
    "  --config FILE        the gateway file (JSON)\n"
    "  --simulate           serve every port from a built-in simulated sensor on a\n"
    "                       pseudo-terminal; without --config, runs the built-in\n"
    "                       example (examples/gateway.json) in a temporary folder\n"
    "  --rounds N           stop once every device has ended N polls, answered or\n"
    "                       not (default 0: run until SIGINT or SIGTERM)\n"
    "  --events FILE        append the events to FILE (default: standard error)\n"
    "  --history FILE       history database instead of the gateway file's\n"
    "  --plugin FILE        plug-in instead of the gateway file's\n"
    "\n"
    "One-shot requests (run in this order, then exit; the port must open):\n"
    "  --device ID          the device they go to (default: the first)\n"
    "  --write ADDR=VALUE   write one register (control code 206)\n"
    "  --write-many ADDR=V1,V2,...  write registers from ADDR (control code 210)\n"
    "  --read-values        wait for a round, then read the values (code 801)\n"
    "  Each writes a \"result\" event; a write not confirmed exits with 1.\n"
    "\n"
    "  --help               this text\n";

struct Options {
    std::string config;
    bool simulate = false;
    uint64_t rounds = 0;
    std::string events;
    std::string history;
    std::string plugin;
    std::optional<uint32_t> device;
    std::vector<std::pair<int, std::vector<uint16_t>>> writes; // code, address + values
    bool read_values = false;
    bool OneShot() const { return !writes.empty() || read_values; }
};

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

bool parse_number(const std::string& text, long long lo, long long hi, long long* out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// "ADDR=V1,V2,..." into address then values.
bool parse_write(const std::string& arg, bool many, std::vector<uint16_t>* words)
{
    const size_t eq = arg.find('=');
    if (eq == std::string::npos)
        return false;
    long long v;
    if (!parse_number(arg.substr(0, eq), 0, 0xFFFF, &v))
        return false;
    words->push_back(static_cast<uint16_t>(v));
    std::string rest = arg.substr(eq + 1);
    size_t start = 0;
    for (;;) {
        const size_t comma = rest.find(',', start);
        if (!parse_number(rest.substr(start, comma - start), 0, 0xFFFF, &v))
            return false;
        words->push_back(static_cast<uint16_t>(v));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    const size_t n = words->size() - 1;
    return many ? n >= 1 && n <= static_cast<size_t>(kModbusMaxWriteRegisters) : n == 1;
}

// 0 when parsed, else the exit code (usage error, or --help's 0 via *done).
int parse_args(int argc, char** argv, Options* o, bool* done)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        long long n;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            *done = true;
            return kExitOk;
        } else if (a == "--simulate") {
            o->simulate = true;
        } else if (a == "--read-values") {
            o->read_values = true;
        } else if (a == "--config" || a == "--events" || a == "--history" || a == "--plugin") {
            if (!value(&v) || v.empty())
                return usage_error(a + " needs a file");
            (a == "--config" ? o->config : a == "--events" ? o->events
                                          : a == "--history" ? o->history : o->plugin) = v;
        } else if (a == "--rounds") {
            if (!value(&v) || !parse_number(v, 0, 1LL << 40, &n))
                return usage_error("--rounds needs a count");
            o->rounds = static_cast<uint64_t>(n);
        } else if (a == "--device") {
            if (!value(&v) || !parse_number(v, 0, 4294967295LL, &n))
                return usage_error("--device needs a data id");
            o->device = static_cast<uint32_t>(n);
        } else if (a == "--write" || a == "--write-many") {
            std::vector<uint16_t> words;
            const bool many = a == "--write-many";
            if (!value(&v) || !parse_write(v, many, &words))
                return usage_error(a + (many ? " needs ADDR=V1,V2,... (1 to 123 values, 0 to 65535)"
                                             : " needs ADDR=VALUE (0 to 65535)"));
            o->writes.push_back({many ? kCtrlWriteRegisters : kCtrlWriteRegister, words});
        } else {
            return usage_error("unknown argument " + a);
        }
    }
    return kExitOk;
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

int run_writes(Gateway& gw, EventSink& events, const Options& o, uint32_t id)
{
    for (const auto& [code, words] : o.writes) {
        std::vector<unsigned char> in(words.size() * 2);
        std::memcpy(in.data(), words.data(), in.size());
        ControlResult r = gw.Control(id, code, in, 0, kControlWait);
        if (!r.done || r.rc != 0)
            return fail("write " + std::to_string(code) + " failed: " +
                        (r.error.empty() ? "result " + std::to_string(r.rc) : r.error));
        const int result = gw.WaitWriteResult(id, gw.ReplyBudget(id));
        Json::Value e = result_event("write", id);
        e["code"] = code;
        e["address"] = words[0];
        e["count"] = static_cast<Json::UInt>(words.size() - 1);
        e["result"] = result;
        e["confirmed"] = result == 1;
        events.Emit(e);
        if (result != 1)
            return fail("write " + std::to_string(code) + " not confirmed (result " +
                        std::to_string(result) + (result == -1 ? ": no reply)" : ")"));
    }
    return kExitOk;
}

int run_read_values(Gateway& gw, EventSink& events, uint32_t id)
{
    const auto deadline = std::chrono::steady_clock::now() + kFirstRoundWait;
    while (gw.Rounds(id) == 0 && !g_stop && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (gw.Rounds(id) == 0)
        return fail("device " + std::to_string(id) + " completed no round");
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
    EventSink events(stderr);
    std::string error;
    if (!o.events.empty() && !events.OpenFile(o.events, &error))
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
    if (o.OneShot() && !select_device(config, o.device, &error))
        return fail(error);
    const uint32_t id = config.devices.front().data_id;

    Simulation sim;
    if (o.simulate && !sim.Start(config, &error))
        return fail(error);

    int status = kExitOk;
    {
        Gateway gw(config, events);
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
    bool done = false;
    const int rc = parse_args(argc, argv, &o, &done);
    if (rc != kExitOk || done)
        return rc;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    try {
        return run(o);
    } catch (const std::exception& e) {
        return fail(std::string("unexpected error: ") + e.what());
    }
}
