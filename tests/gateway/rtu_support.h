#pragma once

// Fixtures of the link-layer suites: a sensor driver whose host back-end and
// error hook can be watched from the test thread, bounded waits, and a
// temporary directory.

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/FENTRA_M4.h"
#include "gateway/rtu/PortWorker.h"
#include "gateway/sim/SimulatedSensor.h"
#include "host/HostServices.h"

namespace gwtest {

constexpr auto kWait = std::chrono::seconds(30); // bound of every wait

// Polls pred until it holds or kWait has passed.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Values {
    int16_t temperature;
    int16_t humidity;
};

// Records every forwarded record; read from any thread.
class LinkHost : public HostServices {
public:
    int SendSP(SMDVDevice&, int, const unsigned char* data, unsigned len, bool) override
    {
        FENTRA_M4_Data_t rec{};
        std::memcpy(&rec, data, std::min<size_t>(len, sizeof rec));
        std::lock_guard<std::mutex> lk(mu_);
        records_.push_back({rec.temperature, rec.humidity});
        return 0;
    }
    std::vector<Values> Records() const
    {
        std::lock_guard<std::mutex> lk(mu_);
        return records_;
    }
    size_t Rounds() const { return Records().size(); }

private:
    mutable std::mutex mu_;
    std::vector<Values> records_;
};

// The real driver with a counted error hook.
class ProbeSensor : public FENTRA_M4 {
public:
    ProbeSensor() { SetHostServices(&host); }
    int on_error() override
    {
        ++errors;
        return 0;
    }
    LinkHost host;
    std::atomic<int> errors{0};
};

// Runs a control request on the port's worker and returns its result.
inline int Control(gateway::PortWorker& w, FENTRA_M4& dev, int code,
                   const std::vector<uint16_t>& in, int* out_value = nullptr)
{
    return w.Post([&] {
               int out = 0, used = 0;
               const int r = dev.DeviceIoControl(code, in.data(),
                                                 static_cast<int>(in.size() * 2), &out,
                                                 sizeof out, used);
               if (out_value)
                   *out_value = out;
               return r;
           })
        .get();
}

// The outcome of the device's last register write (any code the driver
// passes on reports it).
inline int WriteResult(gateway::PortWorker& w, FENTRA_M4& dev)
{
    constexpr int kReportCode = 1;
    int result = 0;
    Control(w, dev, kReportCode, {}, &result);
    return result;
}

// Short intervals and back-off; the time-out leaves room for a loaded
// machine (sanitizers, parallel suites), where a reply must still count.
constexpr int kTestTimeoutMs = 250;

inline gateway::PortOptions FastPort(const std::string& path)
{
    gateway::PortOptions o;
    o.link.port = path;
    o.link.response_timeout_ms = kTestTimeoutMs;
    o.gap_ms = 1;
    o.retries = 1;
    o.backoff_after = 2;
    o.backoff_max_ms = 200;
    o.reopen_min_ms = 10;
    o.reopen_max_ms = 80;
    return o;
}

class TempDir {
public:
    TempDir()
    {
        std::string name = (std::filesystem::temp_directory_path() / "fentra-gw-XXXXXX").string();
        if (::mkdtemp(name.data()))
            path_ = name;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace gwtest
