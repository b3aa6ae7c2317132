// Cost of the plug-in's own work, on the real driver code with a host
// back-end that does nothing and no I/O: one round by threshold mode, the
// rendering of the JSON values, control code 801, the cache restore, the
// settings reader, and the heap held per device.
//
// Counters: allocs_per_round and bytes_per_round (heap blocks and bytes asked
// for per iteration, after a warm-up), bytes_per_device and
// allocs_per_device (heap still held per created and configured device).
// The diagnostic lines go to a sink that drops them, and the device clock
// moves one second per round (after reading the real clock, whose cost
// stays in), so every round renders a new update time as 1 s polling does.
//
// A quick run for the test command: --benchmark_min_time=0.01

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "bench/MuteCout.h"
#include "device/FENTRA_M4.h"
#include "heap_counter.h"
#include "host/HostServices.h"
#include "provider/FENTRA_M4Provider.h"
#include "unidata/DeviceClock.h"

namespace {

constexpr unsigned kDataId = 42;

using bench::MuteCout;

// One second further on every reading; the real clock is still read.
boost::posix_time::ptime& BenchTime()
{
    static boost::posix_time::ptime t = boost::posix_time::second_clock::local_time();
    return t;
}

boost::posix_time::ptime SteppingLocalNow()
{
    benchmark::DoNotOptimize(unidata::system_local_now());
    BenchTime() += boost::posix_time::seconds(1);
    return BenchTime();
}

class SteppingClock {
public:
    SteppingClock() : saved_(unidata::device_clock())
    {
        unidata::device_clock().local_now = &SteppingLocalNow;
    }
    ~SteppingClock() { unidata::device_clock() = saved_; }
    SteppingClock(const SteppingClock&) = delete;
    SteppingClock& operator=(const SteppingClock&) = delete;

private:
    unidata::DeviceClock saved_;
};

// Files of the threshold search live in the process's working folder.
void WriteFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

void RemoveIni() { std::filesystem::remove_all("ini"); }

// A threshold file with ai entries in "AI" (the two published values first,
// then names that the driver does not publish) and alarms in "ALARM".
std::string IniText(int ai, int alarms)
{
    std::string t = "[AI]\n";
    for (int i = 0; i < ai; ++i) {
        const std::string key = i == 0   ? fentra_m4::kKeyTemperature
                                : i == 1 ? fentra_m4::kKeyHumidity
                                         : "signal" + std::to_string(i);
        t += key + "=00100" + std::to_string(10 + i) + "010,name" + std::to_string(i) + "\n";
    }
    t += "[ALARM]\n";
    for (int i = 0; i < alarms; ++i)
        t += "00100" + std::to_string(10 + i) + "010=alarm text " + std::to_string(i) + ",x\n";
    return t;
}

Json::Value ModeSettings(int mode)
{
    Json::Value s;
    s["appSetting"]["b_mode"] = mode;
    return s;
}

// Mode 5 with both signals in all four tables.
void AddFourLevelRow(Json::Value& s, const std::string& member, const std::string& id,
                     const char* signal, int up2, int up, int low, int low2)
{
    Json::Value& r = s["thresholdSetting"][member];
    r["ID"] = id;
    r["SignalName"] = signal;
    r["UpValue"] = up;
    r["UpReconverValue"] = up - 2;
    r["UpAlarmLevel"] = 2;
    r["Up2Value"] = up2;
    r["Up2ReconverValue"] = up2 - 2;
    r["Up2AlarmLevel"] = 3;
    r["LowValue"] = low;
    r["LowReconverValue"] = low + 2;
    r["LowAlarmLevel"] = 2;
    r["Low2Value"] = low2;
    r["Low2ReconverValue"] = low2 + 2;
    r["Low2AlarmLevel"] = 3;
}

Json::Value FourLevelSettings()
{
    Json::Value s = ModeSettings(5);
    AddFourLevelRow(s, "temperature", "T42", fentra_m4::kKeyTemperature, 38, 35, 18, 10);
    AddFourLevelRow(s, "humidity", "H42", fentra_m4::kKeyHumidity, 90, 75, 35, 25);
    return s;
}

std::unique_ptr<FENTRA_M4> NewDevice(HostServices* host)
{
    auto dev = std::make_unique<FENTRA_M4>();
    dev->SetHostServices(host);
    dev->data_id_ = kDataId;
    return dev;
}

// A poll reply delivered as the host's master delivers it.
void Poll(FENTRA_M4& dev, uint16_t temperature, uint16_t humidity)
{
    const uint16_t regs[2] = {temperature, humidity};
    dev.request_kind_ = fentra_m4::kKindPoll;
    dev.deliver_reply(SPModbus::TAB_INPUT_REGISTERS, regs, 2);
}

// Counters of allocations per iteration, measured over the timed loop.
class HeapPerIteration {
public:
    explicit HeapPerIteration(benchmark::State& state) : state_(state), start_(heap::Now()) {}
    ~HeapPerIteration()
    {
        const heap::Counts d = heap::Since(start_);
        const double n = static_cast<double>(state_.iterations());
        state_.counters["allocs_per_round"] = static_cast<double>(d.allocs) / n;
        state_.counters["bytes_per_round"] = static_cast<double>(d.bytes) / n;
    }
    HeapPerIteration(const HeapPerIteration&) = delete;
    HeapPerIteration& operator=(const HeapPerIteration&) = delete;

private:
    benchmark::State& state_;
    heap::Counts start_;
};

// Rounds ------------------------------------------------------------------

// A steady-state round: values that change a little every poll.
// temp/hum are the raw tenths around which the values move.
void RunRounds(benchmark::State& state, FENTRA_M4& dev, int temp, int hum)
{
    for (int i = 0; i < 64; ++i) // warm-up: tables, members, buffers
        Poll(dev, static_cast<uint16_t>(temp + i % 8), static_cast<uint16_t>(hum + i % 8));
    unsigned n = 0;
    HeapPerIteration heap(state);
    for (auto _ : state) {
        ++n;
        Poll(dev, static_cast<uint16_t>(temp + n % 8), static_cast<uint16_t>(hum + n % 8));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RoundMode0(benchmark::State& state)
{
    MuteCout mute;
    SteppingClock clock;
    HostServices host;
    auto dev = NewDevice(&host);
    dev->InitSetting(ModeSettings(0));
    RunRounds(state, *dev, 253, 600);
}
BENCHMARK(BM_RoundMode0);

// Mode 1 with state.range(0) AI signals; the two published ones have a
// change-report setting by absolute step.
void BM_RoundMode1(benchmark::State& state)
{
    MuteCout mute;
    SteppingClock clock;
    HostServices host;
    auto dev = NewDevice(&host);
    WriteFile("ini/42.ini", IniText(static_cast<int>(state.range(0)), 2));
    dev->InitSetting(ModeSettings(1));
    RemoveIni();
    for (const auto& entry : dev->ai_signals_) {
        SMDVDevice::BAOSetting s;
        s.delta_on = true;
        s.delta = 0.5f;
        s.last_value = 0;
        s.last_time = 0;
        dev->ao_settings_[entry.second.first] = s;
    }
    RunRounds(state, *dev, 253, 600);
}
BENCHMARK(BM_RoundMode1)->Arg(2)->Arg(50);

// Mode 5, both signals in all four tables, every alarm inactive.
void BM_RoundMode5Quiet(benchmark::State& state)
{
    MuteCout mute;
    SteppingClock clock;
    HostServices host;
    auto dev = NewDevice(&host);
    dev->InitSetting(FourLevelSettings());
    RunRounds(state, *dev, 253, 600);
}
BENCHMARK(BM_RoundMode5Quiet);

// Mode 5, four of the eight entries active every round (temperature above
// both upper limits, humidity below both lower ones): four alarm texts.
void BM_RoundMode5Alarms(benchmark::State& state)
{
    MuteCout mute;
    SteppingClock clock;
    HostServices host;
    auto dev = NewDevice(&host);
    dev->InitSetting(FourLevelSettings());
    RunRounds(state, *dev, 395, 200);
}
BENCHMARK(BM_RoundMode5Alarms);

// LoadFromCache of a 15-byte record: a restore and the round it completes
// (mode 5, every alarm inactive).
void BM_LoadFromCache(benchmark::State& state)
{
    MuteCout mute;
    SteppingClock clock;
    HostServices host;
    auto dev = NewDevice(&host);
    dev->InitSetting(FourLevelSettings());
    Poll(*dev, 253, 600);
    unsigned char record[sizeof(FENTRA_M4_Data_t)];
    std::memcpy(record, &dev->data_, sizeof(record));
    for (int i = 0; i < 64; ++i)
        dev->LoadFromCache(record, static_cast<int>(sizeof(record)));
    HeapPerIteration heap(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(dev->LoadFromCache(record, static_cast<int>(sizeof(record))));
}
BENCHMARK(BM_LoadFromCache);

// The JSON values ----------------------------------------------------------

// GenJsonData after a new round (a mode-0 round renders nothing itself);
// only the rendering is timed.
void BM_GenJsonDataNewRound(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    MuteCout mute;
    SteppingClock clock;
    HostServices host;
    auto dev = NewDevice(&host);
    dev->InitSetting(ModeSettings(0));
    unsigned n = 0;
    heap::Counts spent;
    for (auto _ : state) {
        ++n;
        Poll(*dev, static_cast<uint16_t>(253 + n % 8), static_cast<uint16_t>(600 + n % 8));
        const heap::Counts before = heap::Now();
        const auto t0 = Clock::now();
        dev->GenJsonData();
        const auto t1 = Clock::now();
        const heap::Counts d = heap::Since(before);
        spent.allocs += d.allocs;
        spent.bytes += d.bytes;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["allocs_per_round"] = static_cast<double>(spent.allocs) / iterations;
    state.counters["bytes_per_round"] = static_cast<double>(spent.bytes) / iterations;
}
BENCHMARK(BM_GenJsonDataNewRound)->UseManualTime();

// Control code 801 between rounds: the values as JSON text.
void BM_Control801(benchmark::State& state)
{
    MuteCout mute;
    SteppingClock clock;
    HostServices host;
    auto dev = NewDevice(&host);
    dev->InitSetting(FourLevelSettings());
    Poll(*dev, 253, 600);
    char out[512];
    int used = 0;
    HeapPerIteration heap(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(dev->DeviceIoControl(fentra_m4::kCtrlValuesText, nullptr, 0, out,
                                                      sizeof(out), used));
}
BENCHMARK(BM_Control801);

// Settings --------------------------------------------------------------------

// InitSetting in mode 1 with a threshold file of 200 entries (150 in "AI",
// 50 in "ALARM"), found as ./ini/42.ini.
void BM_InitSettingIni200(benchmark::State& state)
{
    MuteCout mute;
    HostServices host;
    auto dev = NewDevice(&host);
    WriteFile("ini/42.ini", IniText(150, 50));
    const Json::Value settings = ModeSettings(1);
    dev->InitSetting(settings);
    HeapPerIteration heap(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(dev->InitSetting(settings));
    RemoveIni();
}
BENCHMARK(BM_InitSettingIni200);

// InitSetting in mode 5 with 100 rows of all four groups, no threshold file.
void BM_InitSettingMode5Rows100(benchmark::State& state)
{
    MuteCout mute;
    HostServices host;
    auto dev = NewDevice(&host);
    Json::Value settings = ModeSettings(5);
    for (int i = 0; i < 100; ++i)
        AddFourLevelRow(settings, "row" + std::to_string(i), "S" + std::to_string(i),
                        i % 2 ? fentra_m4::kKeyHumidity : fentra_m4::kKeyTemperature, 38, 35, 18,
                        10);
    HeapPerIteration heap(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(dev->InitSetting(settings));
}
BENCHMARK(BM_InitSettingMode5Rows100);

// Heap per device ---------------------------------------------------------------

// state.range(0) devices made by the provider and configured as the example
// gateway configures them (mode 5, two rows), before and after a first round.
void BM_HeapPerDevice(benchmark::State& state)
{
    MuteCout mute;
    SteppingClock clock;
    const auto count = static_cast<size_t>(state.range(0));
    const Json::Value settings = FourLevelSettings();
    HostServices host;
    const auto providers = get_providers();
    const auto& provider = static_cast<const SMDSPDeviceProvider&>(*providers.front());
    double configured = 0, after_round = 0, allocs = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<SMDSPDevice>> devices;
        devices.reserve(count);
        const heap::Counts start = heap::Now();
        for (size_t i = 0; i < count; ++i) {
            auto* dev = static_cast<FENTRA_M4*>(provider.create());
            devices.emplace_back(dev);
            dev->SetHostServices(&host);
            dev->data_id_ = static_cast<uint32_t>(kDataId + i);
            dev->InitSetting(settings);
        }
        const heap::Counts mid = heap::Since(start);
        for (auto& d : devices)
            Poll(static_cast<FENTRA_M4&>(*d), 253, 600);
        const heap::Counts end = heap::Since(start);
        configured = static_cast<double>(mid.live) / static_cast<double>(count);
        allocs = static_cast<double>(mid.allocs) / static_cast<double>(count);
        after_round = static_cast<double>(end.live) / static_cast<double>(count);
    }
    state.counters["bytes_per_device"] = configured;
    state.counters["allocs_per_device"] = allocs;
    state.counters["bytes_per_device_after_round"] = after_round;
}
BENCHMARK(BM_HeapPerDevice)->Arg(1)->Arg(100)->Arg(10000)->Iterations(1)->Unit(
    benchmark::kMillisecond);

// A private working folder for the threshold files, removed at the end.
class WorkDir {
public:
    WorkDir()
    {
        std::string name =
            (std::filesystem::temp_directory_path() / "fentra-plugin-bench-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir_ = name;
        std::filesystem::current_path(dir_);
    }
    ~WorkDir()
    {
        std::error_code ec;
        std::filesystem::current_path(dir_.parent_path(), ec);
        std::filesystem::remove_all(dir_, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

private:
    std::filesystem::path dir_;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const WorkDir dir;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
