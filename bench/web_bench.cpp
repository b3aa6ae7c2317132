// The status endpoint's cost.
//
// BM_MetricsRender/N: one /metrics text for N devices (32 to a port), each
// with its counters, round-trip histogram and readings, a tenth of them with
// an alarm; counters: the text's size.
//
// BM_ServerCost: 32 devices on 4 simulated lines (fentra-sim processes, so
// only the gateway is measured) polled as fast as the lines go, in windows
// of 2 s: without the endpoint, and with it while /metrics is scraped every
// second and 20 clients follow /api/events (curl processes). The windows go
// plain, loaded, loaded, plain. Counters: CPU time per poll and polls per
// second of each side, their ratio, and the resident memory the endpoint
// adds, idle and with the 20 clients. On a machine of four or more CPUs the
// gateway runs on one half of them and the clients on the other, as a
// browser runs on another machine: without that, 21 curl processes on the
// gateway's CPUs slow its polls, and the ratio measures them, not the
// endpoint. server_thread_share: the endpoint's own thread's part of the
// gateway's CPU time in the loaded windows.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "gateway/app/Gateway.h"
#include "gateway/app/WebStatus.h"
#include "gateway/web/Metrics.h"
#include "gateway/web/StatusBoard.h"
#include "tests/gateway/north_support.h"

using namespace gateway;
namespace fs = std::filesystem;

namespace {

constexpr int kPorts = 4;
constexpr int kPerPort = 8;
constexpr int kStreamClients = 20;
constexpr auto kWindow = std::chrono::milliseconds(2000);
constexpr auto kSettle = std::chrono::milliseconds(1000);
constexpr bool kOrder[] = {false, true, true, false}; // with the endpoint or not

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU seconds of this process's threads named name, from the
// scheduler's nanoseconds (clock ticks are too coarse for a thread that
// runs a few milliseconds in a window).
double thread_cpu_seconds(const std::string& name)
{
    double total = 0;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n != name)
            continue;
        std::ifstream stat(t.path() / "schedstat");
        double ns = 0;
        if (stat >> ns)
            total += ns / 1e9;
    }
    return total;
}

// The CPUs this process may use, split in two halves: the gateway's and
// the clients' ("" for the clients when there are fewer than four).
struct CpuSplit {
    cpu_set_t gateway;
    std::string clients;
};

CpuSplit split_cpus()
{
    CpuSplit split{};
    cpu_set_t all;
    CPU_ZERO(&all);
    if (::sched_getaffinity(0, sizeof(all), &all) != 0 || CPU_COUNT(&all) < 4) {
        split.gateway = all;
        return split;
    }
    CPU_ZERO(&split.gateway);
    const int half = CPU_COUNT(&all) / 2;
    int seen = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &all))
            continue;
        if (seen++ < half)
            CPU_SET(c, &split.gateway);
        else
            split.clients += (split.clients.empty() ? "" : ",") + std::to_string(c);
    }
    return split;
}

long rss_kb()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Figures only, for the renderer.
class FixedSource : public web::StatusSource {
public:
    web::PortFigures Port(size_t) const override { return {true, 0, ""}; }
    web::HistoryFigures History() const override { return {10000, 123456, 0}; }
    web::LinkFigures Mqtt() const override { return {true, 1000, 990}; }
    void PostLivenessProbes() override {}
    std::string LivenessLag() const override { return {}; }
    Json::Value Config() const override { return {}; }
    bool DecodeRecord(const unsigned char*, size_t, double*, double*) const override { return false; }
};

void BM_MetricsRender(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<web::PortInfo> ports;
    std::vector<web::DeviceInfo> devices;
    devices.reserve(static_cast<size_t>(n));
    for (int p = 0; p * 32 < n; ++p)
        ports.push_back({"bus" + std::to_string(p), "/dev/ttyUSB" + std::to_string(p), 9600, 10, 500});
    for (int i = 0; i < n; ++i)
        devices.push_back({static_cast<uint32_t>(1000 + i), "bus" + std::to_string(i / 32), i % 32 + 1, 1000, {}});
    web::StatusBoard board(ports, devices);
    for (int i = 0; i < n; ++i) {
        const uint32_t id = static_cast<uint32_t>(1000 + i);
        for (int k = 0; k < 20; ++k) {
            web::PollSample s;
            s.polls = s.good = 1000 + static_cast<uint64_t>(k);
            s.timeouts = static_cast<uint64_t>(i % 7);
            s.ok = s.up = true;
            s.rtt_ms = 20 + k * 5;
            board.OnPoll(id, s);
        }
        Json::Value rec(Json::objectValue);
        rec["event"] = "record";
        rec["data_id"] = id;
        rec["temperature"] = 21.5;
        rec["humidity"] = 48.2;
        board.OnEvent(rec);
        if (i % 10 == 0) {
            Json::Value a(Json::objectValue);
            a["event"] = "alarm";
            a["data_id"] = id;
            a["alarm_id"] = "T" + std::to_string(id);
            a["source"] = "mode5";
            a["level"] = 2;
            a["state"] = "raised";
            board.OnEvent(a);
        }
    }
    FixedSource source;
    web::ServerFigures server;
    server.version = "bench";
    web::MetricsRenderer renderer(board);
    std::string out;
    for (auto _ : state) {
        renderer.Render(source, server, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
    state.counters["devices"] = n;
}
BENCHMARK(BM_MetricsRender)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

struct Bench {
    fs::path dir;
    std::vector<pid_t> sims;
    int runs = 0;
    CpuSplit cpus = split_cpus();

    // The client's command, on the clients' CPUs where there are some.
    std::vector<std::string> Client(std::vector<std::string> argv) const
    {
        if (!cpus.clients.empty())
            argv.insert(argv.begin(), {"taskset", "-c", cpus.clients});
        return argv;
    }

    Bench()
    {
        std::string d = (fs::temp_directory_path() / "fentra-web-bench-XXXXXX").string();
        if (!::mkdtemp(d.data()))
            throw std::runtime_error("no temporary folder");
        dir = d;
        fs::create_directories(dir / "ini");
        std::ofstream(dir / "ini" / "fentra_m4.ini") << "[ALARM]\nA=alarm\n";
        for (int p = 0; p < kPorts; ++p) {
            std::vector<std::string> argv = {FENTRA_SIM_EXE, "--slave", "1", "--link",
                                             (dir / ("bus" + std::to_string(p))).string()};
            for (int s = 2; s <= kPerPort; ++s)
                argv.insert(argv.end(), {"--also", std::to_string(s)});
            sims.push_back(north_test::Spawn(argv, (dir / "sim.out").string(), (dir / "sim.err").string()));
        }
        for (int p = 0; p < kPorts; ++p)
            north_test::WaitUntil([&] { return fs::exists(dir / ("bus" + std::to_string(p))); });
    }

    ~Bench()
    {
        for (pid_t& p : sims)
            north_test::StopProcess(p, SIGTERM);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string Text(bool web, const std::string& history) const
    {
        std::string ports, devices;
        uint32_t id = 1;
        for (int p = 0; p < kPorts; ++p) {
            const std::string name = "bus" + std::to_string(p);
            ports += std::string(p ? "," : "") + R"({"name": ")" + name + R"(", "path": ")" +
                     (dir / name).string() + R"(", "gap_ms": 1})";
            for (int s = 1; s <= kPerPort; ++s, ++id)
                devices += std::string(id > 1 ? "," : "") + R"({"data_id": )" + std::to_string(id) +
                           R"(, "port": ")" + name + R"(", "slave": )" + std::to_string(s) +
                           R"(, "poll_ms": 10, "settings": {"appSetting": {"b_mode": 5}}})";
        }
        std::string text = R"({"plugin": ")" FENTRA_PLUGIN_SO R"(", "history": ")" + history +
                           R"(", "ports": [)" + ports + R"(], "devices": [)" + devices + "]";
        if (web)
            text += R"(, "http": {"listen": "127.0.0.1:0"})";
        return text + "}";
    }

    // One window: polls and CPU seconds; the resident memory once warmed up
    // and, with the endpoint, once its clients follow it.
    void Run(bool web, uint64_t* polls, double* cpu, double* server_cpu, long* rss_idle, long* rss_loaded)
    {
        const std::string history = (dir / ("h" + std::to_string(runs++) + ".db")).string();
        EventSink sink(nullptr);
        GatewayConfig config;
        std::string error;
        if (!ParseGatewayText(Text(web, history), (dir / "bench.json").string(), dir.string(), &config,
                              &error))
            throw std::runtime_error(error);
        Gateway gw(config, sink);
        if (!gw.Open(&error))
            throw std::runtime_error(error);
        // The gateway's threads, started from this one, keep its CPUs.
        (void)::sched_setaffinity(0, sizeof(cpus.gateway), &cpus.gateway);
        std::unique_ptr<WebStatus> status;
        if (web) {
            status = std::make_unique<WebStatus>(gw, sink, std::vector<std::string>{});
            if (!status->Start(&error))
                throw std::runtime_error(error);
        }
        if (!gw.Start(&error))
            throw std::runtime_error(error);
        gw.WaitRounds(3, nullptr, std::chrono::seconds(10));
        std::this_thread::sleep_for(kSettle);
        *rss_idle = rss_kb();
        std::vector<pid_t> clients;
        if (web) {
            const std::string base = "http://" + status->Address();
            for (int i = 0; i < kStreamClients; ++i)
                clients.push_back(north_test::Spawn(
                    Client({"curl", "-s", "-N", "-o", "/dev/null", base + "/api/events"}), "/dev/null", "/dev/null"));
            clients.push_back(north_test::Spawn(
                Client({"sh", "-c", "while :; do curl -s -o /dev/null " + base + "/metrics; sleep 1; done"}),
                "/dev/null", "/dev/null"));
            std::this_thread::sleep_for(kSettle);
        }
        const auto count = [&] {
            uint64_t n = 0;
            for (uint32_t id = 1; id <= kPorts * kPerPort; ++id)
                n += gw.Polls(id);
            return n;
        };
        const uint64_t p0 = count();
        const double c0 = cpu_seconds();
        const double s0 = thread_cpu_seconds("http");
        std::this_thread::sleep_for(kWindow);
        *cpu = cpu_seconds() - c0;
        *server_cpu = thread_cpu_seconds("http") - s0;
        *polls = count() - p0;
        *rss_loaded = rss_kb();
        for (const pid_t c : clients) {
            ::kill(c, SIGTERM);
            ::waitpid(c, nullptr, 0);
        }
        status.reset();
        gw.Shutdown();
    }
};

void BM_ServerCost(benchmark::State& state)
{
    Bench bench;
    uint64_t polls[2] = {0, 0};
    double cpu[2] = {0, 0};
    double server_cpu = 0;
    double rss_plain = 0, rss_idle = 0, rss_loaded = 0;
    double windows[2] = {0, 0};
    for (auto _ : state) {
        for (const bool web : kOrder) {
            uint64_t p = 0;
            double c = 0, server = 0;
            long idle = 0, loaded = 0;
            bench.Run(web, &p, &c, &server, &idle, &loaded);
            polls[web] += p;
            cpu[web] += c;
            server_cpu += server;
            windows[web] += 1;
            if (web) {
                rss_idle += static_cast<double>(idle);
                rss_loaded += static_cast<double>(loaded);
            } else {
                rss_plain += static_cast<double>(loaded);
            }
        }
    }
    const double seconds = std::chrono::duration<double>(kWindow).count();
    const double per_poll_plain = cpu[0] / static_cast<double>(polls[0]) * 1e6;
    const double per_poll_web = cpu[1] / static_cast<double>(polls[1]) * 1e6;
    state.counters["cpu_us_per_poll_plain"] = per_poll_plain;
    state.counters["cpu_us_per_poll_served"] = per_poll_web;
    state.counters["cpu_per_poll_ratio"] = per_poll_web / per_poll_plain;
    state.counters["server_thread_share"] = server_cpu / cpu[1];
    state.counters["polls_per_s_plain"] = static_cast<double>(polls[0]) / (windows[0] * seconds);
    state.counters["polls_per_s_served"] = static_cast<double>(polls[1]) / (windows[1] * seconds);
    state.counters["extra_rss_kb_idle"] = rss_idle / windows[1] - rss_plain / windows[0];
    state.counters["extra_rss_kb_20_clients"] = rss_loaded / windows[1] - rss_plain / windows[0];
}
BENCHMARK(BM_ServerCost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
