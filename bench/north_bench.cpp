// The broker link's cost: 32 devices on 4 simulated lines polled as fast as
// the lines go, each round published at QoS 1 to a local mosquitto broker.
// Counters: state messages per second (one per answered round), the share of
// the run's rounds the broker acknowledged by the stop, and the gateway's CPU
// time per poll without and with the link (the simulated sensors run
// in processes of their own, so only the gateway is measured).
//
//   north_bench [--benchmark_min_time=...]   four windows of 1.5 s per run
//
// The windows go plain, with the link, with the link, plain: a load on the
// machine that grows or falls during the run weighs on both sides alike.
//
// BM_BacklogDrain/<backlog_per_s>: a history holding undelivered rows of an
// outage, drained while the devices keep being polled: the rate achieved
// against the rate set, the polls per second meanwhile against those of a
// window without a backlog, and the minutes a one-hour outage of 32 devices
// at 1 s (115,200 rows) takes at that rate.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "gateway/app/Gateway.h"
#include "gateway/config/MqttConfig.h"
#include "gateway/history/HistoryStore.h"
#include "tests/gateway/north_support.h"

using namespace gateway;
using gateway::north::kDefaultBacklogPerS;
namespace fs = std::filesystem;

namespace {

constexpr int kPorts = 4;
constexpr int kPerPort = 8;
constexpr auto kWindow = std::chrono::milliseconds(1500);
constexpr bool kOrder[] = {false, true, true, false}; // with the link or not

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Bench {
    fs::path dir;
    std::vector<pid_t> sims;
    int port = north_test::FreePort();
    pid_t broker = -1;
    int runs = 0;

    Bench()
    {
        std::string d = (fs::temp_directory_path() / "fentra-north-bench-XXXXXX").string();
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
        std::ofstream(dir / "mosquitto.conf") << "listener " << port << " 127.0.0.1\n"
                                              << "allow_anonymous true\n";
        broker = north_test::Spawn({"mosquitto", "-c", (dir / "mosquitto.conf").string()},
                                   (dir / "broker.out").string(), (dir / "broker.log").string());
        if (!north_test::WaitUntil([&] { return north_test::Accepts(port); }))
            throw std::runtime_error("the broker did not start");
    }

    ~Bench()
    {
        north_test::StopProcess(broker, SIGTERM);
        for (pid_t& p : sims)
            north_test::StopProcess(p, SIGTERM);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string Text(bool mqtt, const std::string& history, const std::string& more = "") const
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
        if (mqtt)
            text += R"(, "mqtt": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
                    R"(, "gateway": "bench", "stats_interval_s": 0)" + more + "}";
        return text + "}";
    }

    // Polls, answered rounds and CPU seconds of one window; the share of the
    // run's rows the broker acknowledged.
    void Run(bool mqtt, uint64_t* polls, uint64_t* rounds, double* cpu, double* acked)
    {
        const std::string history = (dir / ("h" + std::to_string(runs++) + ".db")).string();
        EventSink sink(nullptr);
        GatewayConfig config;
        std::string error;
        if (!ParseGatewayText(Text(mqtt, history), "bench.json", dir.string(), &config, &error))
            throw std::runtime_error(error);
        Gateway gw(config, sink);
        if (!gw.Open(&error) || !gw.Start(&error))
            throw std::runtime_error(error);
        gw.WaitRounds(3, nullptr, std::chrono::seconds(10)); // warmed up
        const auto count = [&](uint64_t (Gateway::*of)(uint32_t) const) {
            uint64_t n = 0;
            for (uint32_t id = 1; id <= kPorts * kPerPort; ++id)
                n += (gw.*of)(id);
            return n;
        };
        const uint64_t p0 = count(&Gateway::Polls);
        const uint64_t r0 = count(&Gateway::Rounds);
        const double c0 = cpu_seconds();
        std::this_thread::sleep_for(kWindow);
        *cpu = cpu_seconds() - c0;
        *polls = count(&Gateway::Polls) - p0;
        *rounds = count(&Gateway::Rounds) - r0;
        gw.Shutdown();
        *acked = 0;
        HistoryStore h;
        h.TrackDelivery(true);
        if (mqtt && h.Open(history, 1000000, &error)) {
            std::vector<HistoryRow> rows;
            h.Undelivered(0, 10000000, &rows, &error);
            uint64_t total = 0;
            for (uint32_t id = 1; id <= kPorts * kPerPort; ++id)
                total += static_cast<uint64_t>(h.Count(id));
            *acked = total ? static_cast<double>(total - rows.size()) / static_cast<double>(total) : 0;
        }
    }
};

// Undelivered rows of a history file, read beside the gateway.
long long undelivered(const std::string& path)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM history WHERE delivered = 0", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

constexpr long long kOutageRows = 3600LL * 32; // one hour of 32 devices at 1 s
constexpr auto kDrainWindow = std::chrono::seconds(3);

void BM_BacklogDrain(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    Bench bench;
    const std::string history = (bench.dir / "drain.db").string();
    std::string error;
    // A record as the devices store it, from a short run without a broker.
    std::vector<unsigned char> record;
    {
        EventSink sink(nullptr);
        GatewayConfig config;
        if (!ParseGatewayText(bench.Text(false, history), "bench.json", bench.dir.string(), &config,
                              &error))
            throw std::runtime_error(error);
        Gateway gw(config, sink);
        if (!gw.Open(&error) || !gw.Start(&error))
            throw std::runtime_error(error);
        gw.WaitRounds(2, nullptr, std::chrono::seconds(10));
        gw.Shutdown();
        HistoryStore h;
        if (!h.Open(history, 1000000, &error) || !h.Latest(1, &record, &error))
            throw std::runtime_error("no record: " + error);
    }
    const long long rows = std::max<long long>(rate * 4LL, 20000);
    {
        HistoryStore h;
        h.TrackDelivery(true);
        if (!h.Open(history, 1000000, &error))
            throw std::runtime_error(error);
        const long long devices = static_cast<long long>(kPorts) * kPerPort;
        for (long long i = 0; i < rows; ++i)
            h.Insert(static_cast<uint32_t>(1 + i % devices), record.data(),
                     static_cast<unsigned>(record.size()), &error);
        h.Close();
    }
    double achieved = 0, polls_drain = 0, polls_idle = 0;
    // Polls per second of a window with the link; history: with a backlog or not.
    const auto window = [&](const std::string& path, std::chrono::seconds length, double* drained) {
        EventSink sink(nullptr);
        GatewayConfig config;
        if (!ParseGatewayText(bench.Text(true, path, R"(, "backlog_per_s": )" + std::to_string(rate)),
                              "bench.json", bench.dir.string(), &config, &error))
            throw std::runtime_error(error);
        Gateway gw(config, sink);
        if (!gw.Open(&error) || !gw.Start(&error))
            throw std::runtime_error(error);
        const auto polls = [&] {
            uint64_t n = 0;
            for (uint32_t id = 1; id <= kPorts * kPerPort; ++id)
                n += gw.Polls(id);
            return static_cast<double>(n);
        };
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // connected, draining
        const long long u0 = undelivered(path);
        const double p0 = polls();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(length);
        const long long u1 = undelivered(path);
        const double p1 = polls();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        *drained = static_cast<double>(u0 - u1) / s;
        gw.Shutdown();
        return (p1 - p0) / s;
    };
    for (auto _ : state) {
        double none = 0;
        polls_idle = window((bench.dir / "empty.db").string(), std::chrono::seconds(1), &none);
        polls_drain = window(history, kDrainWindow, &achieved);
    }
    state.counters["backlog_per_s"] = rate;
    state.counters["drained_per_s"] = achieved;
    state.counters["ratio_set"] = achieved / rate; // target: 1.0
    state.counters["polls_per_s_draining"] = polls_drain;
    state.counters["polls_per_s_idle"] = polls_idle;
    state.counters["outage_hour_min"] = achieved > 0 ? kOutageRows / achieved / 60 : 0;
}
BENCHMARK(BM_BacklogDrain)->Arg(kDefaultBacklogPerS)->Arg(1000)->Arg(10000)->Arg(20000)->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_MqttPath(benchmark::State& state)
{
    Bench bench;
    uint64_t polls_plain = 0, polls_mqtt = 0, rounds = 0;
    double cpu_plain = 0, cpu_mqtt = 0, acked = 1;
    for (auto _ : state) {
        for (const bool mqtt : kOrder) {
            uint64_t polls = 0, answered = 0;
            double cpu = 0, share = 0;
            bench.Run(mqtt, &polls, &answered, &cpu, &share);
            (mqtt ? polls_mqtt : polls_plain) += polls;
            (mqtt ? cpu_mqtt : cpu_plain) += cpu;
            if (mqtt) {
                rounds += answered;
                acked = std::min(acked, share);
            }
        }
    }
    // The windows with the link, in seconds.
    const double window = std::chrono::duration<double>(kWindow).count() *
                          static_cast<double>(std::count(std::begin(kOrder), std::end(kOrder), true));
    const double per_poll_plain = cpu_plain / static_cast<double>(polls_plain ? polls_plain : 1);
    const double per_poll_mqtt = cpu_mqtt / static_cast<double>(polls_mqtt ? polls_mqtt : 1);
    state.counters["devices"] = kPorts * kPerPort;
    state.counters["polls_per_s"] = static_cast<double>(polls_mqtt) / window;
    // One state message at QoS 1 per answered round.
    state.counters["state_msgs_per_s"] = static_cast<double>(rounds) / window;
    state.counters["acked_share"] = acked; // 1: every round of the runs was acknowledged
    state.counters["cpu_us_per_poll_plain"] = per_poll_plain * 1e6;
    state.counters["cpu_us_per_poll_mqtt"] = per_poll_mqtt * 1e6;
    // The link's extra CPU per round (one poll, one state message). Target: at most 25.
    state.counters["mqtt_extra_us_per_poll"] = (per_poll_mqtt - per_poll_plain) * 1e6;
    // Target: at most 20 (%).
    state.counters["mqtt_cpu_overhead_pct"] = (per_poll_mqtt / per_poll_plain - 1.0) * 100.0;
}
BENCHMARK(BM_MqttPath)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
