// LoadFromCache with arbitrary lengths and bytes, then rounds in threshold
// mode 1 (signal checks and change reports, with arbitrary report settings
// and clocks) or mode 5 (four-level thresholds from arbitrary numbers).
//
// Input: setup byte (bit 0 mode 5, bit 1 null record pointer), length i32,
// change-report settings (flags byte, delta, percent, period f32, last time
// u32, last value f32), four thresholds f32, clock offsets u32 u32, the
// record bytes (as many as the length claims, zeros past the input), then
// rounds: count byte, each temperature and humidity words, a step byte
// (bits 0-5 seconds on, bit 7 restore the record again).
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/value.h>

#include "device/FENTRA_M4.h"
#include "fuzz/FuzzSupport.h"
#include "unidata/DeviceClock.h"

namespace {

constexpr int kMaxRecord = 1 << 16;
constexpr int kMaxRounds = 16;
constexpr std::time_t kEpochBase = 1700000000;
constexpr uint32_t kLocalSpan = 10u * 366 * 24 * 3600;
const char* const kTemperatureId = "0010010010";
const char* const kHumidityAlarmForm = "0016020010"; // borrowed by humidity's id

boost::posix_time::ptime g_local;
std::time_t g_epoch = kEpochBase;
boost::posix_time::ptime local_now() { return g_local; }
std::time_t epoch_now() { return g_epoch; }

struct SavingHost : HostServices {
    std::vector<unsigned char> saved;
    int SaveDeviceHistory(SMDVDevice&, const unsigned char* data, unsigned len) override
    {
        saved.assign(data, data + len);
        return 0;
    }
};

SMDVDevice::BAOSetting read_report(fuzz::Input& in)
{
    SMDVDevice::BAOSetting s;
    const uint8_t flags = in.U8();
    s.delta_on = flags & 1;
    s.percent_on = flags & 2;
    s.period_on = flags & 4;
    s.delta = in.F32();
    s.percent = in.F32();
    s.period_min = in.F32();
    s.last_time = in.U32();
    s.last_value = in.F32();
    return s;
}

Json::Value mode5_settings(fuzz::Input& in)
{
    Json::Value s = fuzz::ModeSettings(5);
    Json::Value& t = s["thresholdSetting"]["temperature"];
    t["UpValue"] = in.F32();
    t["UpReconverValue"] = in.F32();
    t["LowValue"] = in.F32();
    t["LowReconverValue"] = in.F32();
    return s;
}

double tenths(uint16_t raw) { return static_cast<float>(static_cast<int16_t>(raw)) / 10.0f; }

void check_round(const FENTRA_M4& dev, const SavingHost& host, uint16_t t, uint16_t h)
{
    FUZZ_CHECK(dev.data_.temperature == static_cast<int16_t>(t));
    FUZZ_CHECK(dev.data_.humidity == static_cast<int16_t>(h));
    FUZZ_CHECK(host.saved.size() == sizeof(dev.data_) &&
               std::memcmp(host.saved.data(), &dev.data_, sizeof(dev.data_)) == 0);
    FUZZ_CHECK(dev.json_[fentra_m4::kKeyTemperature].asDouble() == tenths(t));
    FUZZ_CHECK(dev.json_[fentra_m4::kKeyHumidity].asDouble() == tenths(h));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::SilenceStdout();
    fuzz::EnterPrivateDir();
    fuzz::WriteFile("ini/fentra_m4.ini", fuzz::kModeOneIni);
    unidata::device_clock() = {&local_now, &epoch_now};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t setup = in.U8();
    int len = in.I32();
    if (len > kMaxRecord)
        len %= kMaxRecord + 1;
    SavingHost host;
    fuzz::LastRequest wire;
    FENTRA_M4 dev;
    dev.data_id_ = 42;
    dev.SetHostServices(&host);
    dev.SetTransport(&wire);
    dev.ao_settings_[kTemperatureId] = read_report(in);
    dev.ao_settings_[kHumidityAlarmForm] = read_report(in);
    const Json::Value settings = (setup & 1) ? mode5_settings(in) : fuzz::ModeSettings(1);
    FUZZ_CHECK(dev.InitSetting(settings) == 0);
    g_local = boost::posix_time::time_from_string("2025-01-01 00:00:00") +
              boost::posix_time::seconds(in.U32() % kLocalSpan);
    g_epoch = kEpochBase + in.U32();

    std::vector<unsigned char> record = in.Bytes(len > 0 ? static_cast<size_t>(len) : 0);
    record.resize(len > 0 ? static_cast<size_t>(len) : 0, 0);
    const unsigned char* ptr = (setup & 2) ? nullptr : record.data();
    const FENTRA_M4_Data_t before = dev.data_;
    const int rc = dev.LoadFromCache(ptr, len);
    if (len == static_cast<int>(sizeof(FENTRA_M4_Data_t)) && ptr) {
        FUZZ_CHECK(rc == 1 && dev.data_ready_);
        FUZZ_CHECK(std::memcmp(&dev.data_, record.data(), 8) == 0); // id, temperature, humidity
    } else {
        FUZZ_CHECK(rc == 0 && !dev.data_ready_);
        FUZZ_CHECK(std::memcmp(&dev.data_, &before, sizeof(before)) == 0);
    }

    const int rounds = in.U8() % (kMaxRounds + 1);
    for (int i = 0; i < rounds; ++i) {
        const uint16_t words[2] = {in.U16(), in.U16()};
        const uint8_t step = in.U8();
        g_local += boost::posix_time::seconds(step & 63);
        g_epoch += step & 63;
        dev.RefreshStatus();
        dev.deliver_reply(SPModbus::TAB_INPUT_REGISTERS, words, 2);
        check_round(dev, host, words[0], words[1]);
        if ((step & 128) && ptr)
            dev.LoadFromCache(ptr, len);
    }
    return 0;
}
