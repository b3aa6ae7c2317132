// The text work of one poll on the port thread, alone: the three event
// lines a poll writes (record, stats, values) appended into a reused buffer,
// and the device's values text read back into the reused values object.
// The events have the members and kinds of value of the real ones.
//
// BM_PollEvents is the same work on the gateway's own path: the record
// event of the host services' SendSP and the port's stats and values
// events, into a sink that writes to /dev/null as a busy port does; back to
// back, and spaced as the polls of a 9600 baud line are (23 ms apart, so
// the caches have cooled between polls as they do on a slow line).
// BM_PollEventsObserved: spaced, with the command's link watch observing
// (observer 1), and with an observer of every event, as the console is (2).
//
// BM_WakeFloor: what a thread pays for a token of work (one short line
// formatted) after the same gap: the machine's own cost of waking with cold
// caches and predictors, which no spaced figure here can go below.
//
// A quick run for the test command: --benchmark_min_time=0.01

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "device/FENTRA_M4_Data.h"
#include "gateway/events/EventSink.h"
#include "gateway/events/FlatObject.h"
#include "gateway/events/JsonLine.h"
#include "gateway/services/GatewayServices.h"
#include "gateway/services/PollEvents.h"
#include "host/SMDVDevice.h"

namespace {

using K = Json::StaticString;

// What the plug-in renders for control code 801 (names escaped, floats widened).
const std::string kValuesText =
    "{\"\\u66f4\\u65b0\\u65f6\\u95f4\":\"2026-12-18 22:48:28\","
    "\"\\u6e29\\u5ea6\\u503c\":15.600000381469727,\"\\u6e7f\\u5ea6\\u503c\":78.699996948242188}";

Json::Value record_event()
{
    Json::Value e = gateway::MakeEvent("record");
    e[K("data_id")] = 42;
    e[K("data_type")] = 5156;
    e[K("delayed")] = false;
    e[K("hex")] = "2a0000009c001303ea070c1216301c";
    e[K("humidity")] = 78.7;
    e[K("humidity_tenths")] = 787;
    e[K("len")] = 15;
    e[K("record_data_id")] = 42;
    e[K("restored")] = false;
    e[K("temperature")] = 15.6;
    e[K("temperature_tenths")] = 156;
    e[K("ts")] = "2026-12-18T22:48:28.185";
    e[K("update_time")] = "2026-12-18 22:48:28";
    return e;
}

Json::Value stats_event()
{
    Json::Value e = gateway::MakeEvent("stats");
    e[K("comm_state")] = 1;
    e[K("data_id")] = 42;
    e[K("last_rtt_ms")] = 0.122449;
    e[K("ok")] = true;
    e[K("ts")] = "2026-12-18T22:48:28.185";
    for (const char* name : {"consecutive_failures", "crc_errors", "exceptions", "foreign_frames", "good",
                             "last_exception", "late_frames", "link_errors", "malformed", "polls",
                             "retries", "timeouts"})
        e[name] = Json::UInt64(2);
    return e;
}

Json::Value values_event()
{
    Json::Value e = gateway::MakeEvent("values");
    e[K("data_id")] = 42;
    e[K("history_id")] = Json::Int64(2);
    e[K("restored")] = false;
    e[K("round")] = Json::UInt64(2);
    e[K("text")] = kValuesText;
    e[K("ts")] = "2026-12-18T22:48:28.185";
    e[K("values")]["更新时间"] = "2026-12-18 22:48:28";
    e[K("values")]["温度值"] = 15.6;
    e[K("values")]["湿度值"] = 78.7;
    return e;
}

// Bytes per iteration: the three lines.
void BM_EventLines(benchmark::State& state)
{
    const Json::Value events[] = {record_event(), stats_event(), values_event()};
    std::string out;
    out.reserve(4096);
    for (auto _ : state) {
        out.clear();
        for (const Json::Value& e : events) {
            gateway::AppendJsonLine(e, out);
            out += '\n';
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EventLines);

void BM_ValuesTextRead(benchmark::State& state)
{
    Json::Value values = values_event()[K("values")];
    const char* begin = kValuesText.data();
    const char* end = begin + kValuesText.size();
    for (auto _ : state) {
        if (!gateway::UpdateFlatObject(begin, end, values))
            state.SkipWithError("the values text was not read in place");
        benchmark::DoNotOptimize(values);
    }
}
BENCHMARK(BM_ValuesTextRead);

// A minute of polls: records and values texts whose second and values change.
struct Poll {
    std::array<unsigned char, sizeof(FENTRA_M4_Data_t)> record{};
    std::string text;
};

std::vector<Poll> minute_of_polls(uint32_t data_id)
{
    std::vector<Poll> polls(60);
    for (int s = 0; s < 60; ++s) {
        FENTRA_M4_Data_t r{};
        r.data_id = data_id;
        r.temperature = static_cast<int16_t>(150 + s);
        r.humidity = static_cast<int16_t>(700 + s);
        r.update_time = {2026, 12, 18, 22, 48, static_cast<uint8_t>(s)};
        std::memcpy(polls[static_cast<size_t>(s)].record.data(), &r, sizeof(r));
        char text[256];
        (void)std::snprintf(text, sizeof(text),
                      "{\"\\u66f4\\u65b0\\u65f6\\u95f4\":\"2026-12-18 22:48:%02d\","
                      "\"\\u6e29\\u5ea6\\u503c\":%.15g,\"\\u6e7f\\u5ea6\\u503c\":%.15g}",
                      s, static_cast<double>(static_cast<float>(r.temperature / 10.0)),
                      static_cast<double>(static_cast<float>(r.humidity / 10.0)));
        polls[static_cast<size_t>(s)].text = text;
    }
    return polls;
}

double thread_cpu_s()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Who observes the sink: nobody; the command's link watch, which reads the
// port and broker events only; an observer of every event (the console).
enum Observer { kNoObserver, kLinkObserver, kEveryObserver };

// Arg: the gap between polls in ms (0: back to back). Its time is this
// thread's CPU time for the three events of a poll.
void poll_events(benchmark::State& state, Observer observer)
{
    const auto gap = std::chrono::milliseconds(state.range(0));
    constexpr uint32_t kDataId = 42;
    gateway::EventSink sink(nullptr);
    std::string error;
    if (!sink.OpenFile("/dev/null", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t observed = 0;
    const auto observe = [&observed](const Json::Value&) { ++observed; };
    if (observer == kLinkObserver)
        sink.AddObserver(observe, {"port", "mqtt"});
    else if (observer == kEveryObserver)
        sink.AddObserver(observe);
    gateway::GatewayServices services(sink, nullptr);
    gateway::DeviceConfig device;
    device.data_id = kDataId;
    device.port = "bus0";
    services.AddDevice(device);
    SMDVDevice dev;
    dev.data_id_ = kDataId;
    gateway::PollEvents port;
    gateway::DeviceStats stats;
    const std::vector<Poll> polls = minute_of_polls(kDataId);
    size_t next = 0;
    std::vector<double> samples;
    for (auto _ : state) {
        const Poll& p = polls[next];
        next = (next + 1) % polls.size();
        ++stats.polls;
        ++stats.good;
        stats.last_rtt_ms = 23.1 + static_cast<double>(next) / 1000.0;
        const double c0 = thread_cpu_s();
        services.SendSP(dev, gateway::kDataTypeTempHum, p.record.data(),
                        static_cast<unsigned>(p.record.size()), false);
        port.Stats(sink, kDataId, true, 1, stats);
        port.Values(sink, kDataId, stats.good, false, static_cast<int64_t>(stats.good),
                    p.text.data(), p.text.data() + p.text.size());
        sink.FlushDue(std::chrono::steady_clock::now());
        const double cpu = thread_cpu_s() - c0;
        state.SetIterationTime(cpu);
        samples.push_back(cpu);
        if (gap.count() > 0)
            std::this_thread::sleep_for(gap);
    }
    sink.Flush();
    // The spread of single polls: a spaced poll's figure varies with what
    // else the machine ran in the gap.
    std::sort(samples.begin(), samples.end());
    state.counters["p10_us"] = samples[samples.size() / 10] * 1e6;
    state.counters["p50_us"] = samples[samples.size() / 2] * 1e6;
    state.counters["p90_us"] = samples[samples.size() * 9 / 10] * 1e6;
    if (observer != kNoObserver)
        state.counters["observed_events"] = static_cast<double>(observed);
}

void BM_PollEvents(benchmark::State& state) { poll_events(state, kNoObserver); }

// Args: the gap, and the observer.
void BM_PollEventsObserved(benchmark::State& state)
{
    poll_events(state, static_cast<Observer>(state.range(1)));
}
// Arg: the gap in ms. The token: one line of the size of a stats line's
// members, formatted into a reused buffer.
void BM_WakeFloor(benchmark::State& state)
{
    const auto gap = std::chrono::milliseconds(state.range(0));
    std::vector<double> samples;
    char line[256];
    uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        const double c0 = thread_cpu_s();
        const int used = std::snprintf(line, sizeof(line), "{\"event\":\"stats\",\"polls\":%llu,\"rtt\":%.6f}",
                                       static_cast<unsigned long long>(n), 23.1 + static_cast<double>(n % 60));
        benchmark::DoNotOptimize(used);
        benchmark::DoNotOptimize(line);
        const double cpu = thread_cpu_s() - c0;
        state.SetIterationTime(cpu);
        samples.push_back(cpu);
        std::this_thread::sleep_for(gap);
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p10_us"] = samples[samples.size() / 10] * 1e6;
    state.counters["p50_us"] = samples[samples.size() / 2] * 1e6;
    state.counters["p90_us"] = samples[samples.size() * 9 / 10] * 1e6;
}

BENCHMARK(BM_PollEvents)->ArgName("gap_ms")->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollEvents)->ArgName("gap_ms")->Arg(23)->Iterations(100)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
// The command as it runs: the link watch always observes, the console when
// standard error is a terminal.
BENCHMARK(BM_PollEventsObserved)->ArgNames({"gap_ms", "observer"})->Args({23, kLinkObserver})
    ->Args({23, kEveryObserver})->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK(BM_WakeFloor)->ArgName("gap_ms")->Arg(23)->Iterations(100)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
