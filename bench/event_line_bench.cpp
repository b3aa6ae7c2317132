// The text work of one poll on the port thread, alone: the three event
// lines a poll writes (record, stats, values) appended into a reused buffer,
// and the device's values text read back into the reused values object.
// The events have the members and kinds of value of the real ones.
//
// A quick run for the test command: --benchmark_min_time=0.01

#include <string>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "gateway/events/EventSink.h"
#include "gateway/events/FlatObject.h"
#include "gateway/events/JsonLine.h"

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

} // namespace

BENCHMARK_MAIN();
