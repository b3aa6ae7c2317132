// Polls per second on a serial line with real timing: the port worker and
// the real driver poll the simulated sensor, which models the line at the
// port's character format (request characters, t3.5, reply characters) and
// misses any request that starts inside t3.5. Back-to-back polling, no
// extra gap. In the same run mbpoll polls the same simulator, as
//   mbpoll -m rtu -b B -P none|even -a 1 -t 3 -0 -r 0 -c 2 -l 10 PORT
//
// Counters:
//   limit_per_s       what the line allows: 1 / (17 characters + 2 t3.5)
//   polls_per_s       the gateway's rate (all slaves together)
//   ratio_limit       polls_per_s / limit_per_s (never above 1)
//   mbpoll_per_s      mbpoll's rate (one slave only; 0 when not installed)
//   ratio_mbpoll      polls_per_s / mbpoll_per_s
//   early_requests    requests the simulator saw inside t3.5 (must be 0)
//   min_silence_us    the shortest silence it saw before a request
//   median_silence_us and the median one
//   sim_late_us       how late, on average, the simulator's replies went out
//                     against its line model (its own wake-up latency, which
//                     lengthens every poll and lowers ratio_limit)
//
// A quick run for the test command (the same cases, a few polls each):
// --benchmark_filter=quick. Without a filter only the full cases run.

#include <fcntl.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/MuteCout.h"
#include "device/FENTRA_M4.h"
#include "gateway/rtu/PortWorker.h"
#include "gateway/rtu/RtuWire.h"
#include "gateway/sim/SimulatedSensor.h"
#include "host/HostServices.h"

namespace {

using Clock = std::chrono::steady_clock;
using gateway::DeviceStats;
using gateway::PortWorker;
using gateway::SimulatedSensor;

constexpr int kPollRegisters = 2; // what the driver reads per poll
constexpr int kTimeoutMs = 500;
constexpr int kWarmupPolls = 5;
constexpr auto kBound = std::chrono::seconds(120); // of every wait
const char* const kMbpoll = "/usr/bin/mbpoll";

constexpr int kQuickPolls = 10;

// Polls measured per case: about five seconds of line at each speed.
int PollsFor(int baud, bool quick) { return quick ? kQuickPolls : (baud > 19200 ? 1000 : 200); }

using bench::MuteCout;

class NullHost : public HostServices {
public:
    int SendSP(SMDVDevice&, int, const unsigned char*, unsigned, bool) override { return 0; }
};

// Waits (bounded) until count() has grown by n; the rate over that stretch.
template <typename F>
double RateOver(F count, uint64_t n)
{
    const auto give_up = Clock::now() + kBound;
    const uint64_t c0 = count();
    const auto t0 = Clock::now();
    for (;;) {
        const uint64_t c = count();
        if (c >= c0 + n || Clock::now() > give_up) {
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            return s > 0 ? static_cast<double>(c - c0) / s : 0.0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

template <typename F>
bool WaitCount(F count, uint64_t n)
{
    const auto give_up = Clock::now() + kBound;
    while (count() < n)
        if (Clock::now() > give_up)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

double GatewayRate(SimulatedSensor& sim, const gateway::SimOptions& so, int slaves, int polls)
{
    gateway::PortOptions o;
    o.link.port = sim.PortPath();
    o.link.baud = so.baud;
    o.link.parity = so.parity;
    o.link.response_timeout_ms = kTimeoutMs;
    o.gap_ms = 0;
    PortWorker worker(o);
    NullHost host;
    std::vector<std::unique_ptr<FENTRA_M4>> devs;
    for (int s = 1; s <= slaves; ++s) {
        devs.push_back(std::make_unique<FENTRA_M4>());
        devs.back()->SetHostServices(&host);
        worker.AddDevice({devs.back().get(), s, 0, std::to_string(s)});
    }
    auto good = [&] {
        uint64_t n = 0;
        for (const auto& d : devs)
            n += worker.Stats(d.get()).good;
        return n;
    };
    worker.Start();
    double rate = 0;
    if (WaitCount(good, kWarmupPolls))
        rate = RateOver(good, static_cast<uint64_t>(polls));
    worker.Stop();
    return rate;
}

// mbpoll polling the simulator until stopped; its rate counted at the
// simulator. 0 when mbpoll is missing or never polled.
double MbpollRate(SimulatedSensor& sim, int baud, char parity, int polls)
{
    if (::access(kMbpoll, X_OK) != 0)
        return 0.0;
    const std::vector<std::string> argv = {kMbpoll, "-m", "rtu", "-b", std::to_string(baud),
                                           "-P", parity == 'E' ? "even" : "none", "-a", "1",
                                           "-t", "3", "-0", "-r", "0", "-c", "2", "-l", "10",
                                           sim.PortPath()};
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kMbpoll, &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return 0.0;
    auto served = [&] { return sim.RequestsServed(); };
    const uint64_t before = served();
    double rate = 0;
    if (WaitCount(served, before + kWarmupPolls))
        rate = RateOver(served, static_cast<uint64_t>(polls));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return rate;
}

// Args: baud, parity ('N' or 'E'), slaves on the port.
void Line(benchmark::State& state, bool quick)
{
    const int baud = static_cast<int>(state.range(0));
    const char parity = static_cast<char>(state.range(1));
    const int slaves = static_cast<int>(state.range(2));
    gateway::SimOptions so;
    so.baud = baud;
    so.parity = parity;
    so.line_timing = true;
    for (int s = 2; s <= slaves; ++s)
        so.more_slaves.push_back(s);
    const int polls = PollsFor(baud, quick);
    const MuteCout mute;
    double rate = 0, mbpoll = 0, median_silence_us = 0;
    gateway::SimCounters sc;
    for (auto _ : state) {
        SimulatedSensor sim(so);
        std::string error;
        if (!sim.Start(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        rate = GatewayRate(sim, so, slaves, polls);
        sc = sim.Counters();
        std::vector<int64_t> silences = sim.SilencesNs();
        if (!silences.empty()) {
            const auto mid = silences.begin() + static_cast<std::ptrdiff_t>(silences.size() / 2);
            std::nth_element(silences.begin(), mid, silences.end());
            median_silence_us = static_cast<double>(silences[silences.size() / 2]) / 1000.0;
        }
        if (slaves == 1)
            mbpoll = MbpollRate(sim, baud, parity, polls);
        sim.Stop();
    }
    const double limit = gateway::rtu_poll_limit_hz({baud, 8, parity, 1}, kPollRegisters);
    state.counters["limit_per_s"] = limit;
    state.counters["polls_per_s"] = rate;
    state.counters["ratio_limit"] = rate / limit;
    if (slaves == 1) {
        state.counters["mbpoll_per_s"] = mbpoll;
        state.counters["ratio_mbpoll"] = mbpoll > 0 ? rate / mbpoll : 0.0;
    }
    state.counters["early_requests"] = static_cast<double>(sc.early);
    state.counters["min_silence_us"] = static_cast<double>(sc.min_silence_ns) / 1000.0;
    state.counters["median_silence_us"] = median_silence_us;
    // The yardstick's own lag: how late the simulator put its replies out.
    state.counters["sim_late_us"] =
        sc.frames_sent ? static_cast<double>(sc.send_late_ns) / 1000.0 / static_cast<double>(sc.frames_sent) : 0.0;
    if (sc.early > 0)
        state.SkipWithError("the simulator saw requests inside t3.5");
}

void Cases(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"baud", "parity", "slaves"});
    for (int slaves : {1, 32}) {
        b->Args({9600, 'N', slaves});
        b->Args({9600, 'E', slaves});
        b->Args({115200, 'N', slaves});
    }
}

void BM_Line(benchmark::State& state) { Line(state, false); }
void BM_Line_quick(benchmark::State& state) { Line(state, true); }

BENCHMARK(BM_Line)->Apply(Cases)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Line_quick)->Apply(Cases)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    bool filtered = false;
    for (int i = 1; i < argc; ++i)
        filtered = filtered || std::strncmp(argv[i], "--benchmark_filter", 18) == 0;
    if (!filtered) {
        static char full[] = "--benchmark_filter=-quick";
        args.push_back(full);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
