// Cost of the per-round work on the gateway's hot path: one poll reply
// turned into a completed round (stamp, forward, publish, checks, history),
// and the control reads of the published values.

#include <sstream>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "device/FENTRA_M4.h"
#include "host/HostServices.h"

namespace {

// Keeps the diagnostic lines out of the measurement's terminal.
class MuteCout {
public:
    MuteCout() : old_(std::cout.rdbuf(sink_.rdbuf())) {}
    ~MuteCout() { std::cout.rdbuf(old_); }
    void Drain() { sink_.str(std::string()); }

private:
    std::ostringstream sink_;
    std::streambuf* old_;
};

Json::Value FourLevelSettings()
{
    Json::Value s;
    s["appSetting"]["b_mode"] = 5;
    Json::Value row;
    row["ID"] = "T7";
    row["SignalName"] = fentra_m4::kKeyTemperature;
    row["UpValue"] = 35;
    row["UpReconverValue"] = 33;
    row["UpAlarmLevel"] = 2;
    row["LowValue"] = 5;
    row["LowReconverValue"] = 7;
    row["LowAlarmLevel"] = 1;
    s["thresholdSetting"]["t"] = row;
    row["ID"] = "H7";
    row["SignalName"] = fentra_m4::kKeyHumidity;
    s["thresholdSetting"]["h"] = row;
    return s;
}

void BM_PollReplyRound(benchmark::State& state)
{
    MuteCout mute;
    HostServices host;
    FENTRA_M4 dev;
    dev.SetHostServices(&host);
    dev.data_id_ = 42;
    dev.InitSetting(FourLevelSettings());
    dev.request_kind_ = fentra_m4::kKindPoll;
    uint16_t regs[2] = {253, 600};
    long n = 0;
    for (auto _ : state) {
        regs[0] = static_cast<uint16_t>(200 + (n++ % 200)); // crosses both limits
        dev.deliver_reply(SPModbus::TAB_INPUT_REGISTERS, regs, 2);
        if ((n & 1023) == 0)
            mute.Drain();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollReplyRound);

void BM_ValuesText801(benchmark::State& state)
{
    MuteCout mute;
    HostServices host;
    FENTRA_M4 dev;
    dev.SetHostServices(&host);
    dev.request_kind_ = fentra_m4::kKindPoll;
    const uint16_t regs[2] = {253, 600};
    dev.deliver_reply(SPModbus::TAB_INPUT_REGISTERS, regs, 2);
    char out[256];
    int used = 0;
    long n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dev.DeviceIoControl(fentra_m4::kCtrlValuesText, nullptr, 0, out,
                                                     sizeof(out), used));
        if ((++n & 1023) == 0)
            mute.Drain();
    }
}
BENCHMARK(BM_ValuesText801);

} // namespace

BENCHMARK_MAIN();
