#pragma once

// Shared pieces of the harnesses: an input reader that takes fields from the
// front (so seed files are easy to write), a private working folder, a
// transport that keeps the last request, and a finding check.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "host/HostServices.h"
#include "host/SPModbus.h"

namespace fuzz {

// Reads fields from the front of the input; past its end every field is 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}

    size_t Left() const { return left_; }

    uint8_t U8()
    {
        if (left_ == 0)
            return 0;
        --left_;
        return *p_++;
    }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
    int32_t I32()
    {
        const uint32_t u = U32();
        int32_t v;
        std::memcpy(&v, &u, sizeof(v));
        return v;
    }
    float F32()
    {
        const uint32_t u = U32();
        float f;
        std::memcpy(&f, &u, sizeof(f));
        return f;
    }
    // Up to n bytes, fewer at the end of the input.
    std::vector<uint8_t> Bytes(size_t n)
    {
        const size_t k = n < left_ ? n : left_;
        std::vector<uint8_t> out(p_, p_ + k);
        p_ += k;
        left_ -= k;
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(left_); }

private:
    const uint8_t* p_;
    size_t left_;
};

// A broken invariant: reported like a crash, with the reason.
[[noreturn]] inline void Broken(const char* file, int line, const char* what)
{
    static_cast<void>(std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, what));
    std::abort();
}

#define FUZZ_CHECK(cond)                             \
    do {                                             \
        if (!(cond))                                 \
            fuzz::Broken(__FILE__, __LINE__, #cond); \
    } while (0)

// The plug-in writes a line for nearly every call: keep them off the
// fuzzer's output.
inline void SilenceStdout()
{
    static_cast<void>(std::fflush(stdout));
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        static_cast<void>(::dup2(null_fd, STDOUT_FILENO));
        static_cast<void>(::close(null_fd));
    }
}

// Makes a private folder under the system temporary folder, enters it, and
// removes it when the process ends normally.
inline const std::string& EnterPrivateDir()
{
    static std::string dir;
    if (!dir.empty())
        return dir;
    std::string name = (std::filesystem::temp_directory_path() / "fentra-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    dir = name;
    std::filesystem::current_path(dir);
    static_cast<void>(std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }));
    return dir;
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The threshold file that mode 1 reads: both published values in [AI].
constexpr const char* kModeOneIni =
    "[AI]\n"
    "温度值=0010010010,温度\n"
    "湿度值=0010020010,湿度\n"
    "[ALARM]\n"
    "0010010010=温度告警,temperature\n";

// Device settings for a threshold mode: mode 3 and mode 5 rows for both
// published values; modes 0 and 1 take only b_mode.
inline Json::Value ModeSettings(int mode)
{
    static const char* const kRows = R"({
      "temperature": {"ID": "T42", "SignalName": "温度值", "NMAlarmID": 7, "SignalNumber": 1,
        "UpValue": 35, "UpReconverValue": 33, "UpAlarmLevel": 2,
        "Up2Value": 38, "Up2ReconverValue": 36, "Up2AlarmLevel": 3,
        "LowValue": 18, "LowReconverValue": 20, "LowAlarmLevel": 2,
        "Low2Value": 5, "Low2ReconverValue": 7, "Low2AlarmLevel": 3},
      "humidity": {"ID": "H42", "SignalName": "湿度值",
        "UpValue": "75", "UpReconverValue": "70", "UpAlarmLevel": "1",
        "LowValue": 35, "LowReconverValue": 40, "LowAlarmLevel": 1}})";
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = mode;
    if (mode == 3 || mode == 5) {
        Json::CharReaderBuilder builder;
        std::string errs;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        reader->parse(kRows, kRows + std::strlen(kRows), &settings["thresholdSetting"], &errs);
    }
    return settings;
}

// Keeps the last request a device made, so a harness can answer it.
class LastRequest : public ModbusTransport {
public:
    int Submit(SPModbus&, const ModbusRequest& request) override
    {
        last = request;
        ++count;
        fresh = true;
        return 0;
    }
    // True when a request came since the last call.
    bool TakeFresh()
    {
        const bool was = fresh;
        fresh = false;
        return was;
    }
    ModbusRequest last;
    int count = 0; // requests submitted
    bool fresh = false;
};

} // namespace fuzz
