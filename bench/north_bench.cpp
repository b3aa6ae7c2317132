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

#include "gateway/app/Gateway.h"
#include "tests/gateway/north_support.h"

using namespace gateway;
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

    std::string Text(bool mqtt, const std::string& history) const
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
                    R"(, "gateway": "bench", "stats_interval_s": 0})";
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
    // Target: at most 20 (%).
    state.counters["mqtt_cpu_overhead_pct"] = (per_poll_mqtt / per_poll_plain - 1.0) * 100.0;
}
BENCHMARK(BM_MqttPath)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
