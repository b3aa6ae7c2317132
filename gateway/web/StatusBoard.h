#pragma once

// What the status endpoint shows, published by the gateway as it runs: the
// port workers hand each ended poll's counters to OnPoll, the gateway's
// events (readings, values, alarms, port and broker states) reach OnEvent.
// Each device has a cell of its own behind its own mutex, held only to copy
// a few numbers in or out, so a port worker never waits for a reader's work;
// readers copy a cell and render from the copy.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/value.h>

#include "gateway/web/EventFeed.h"

namespace gateway::web {

// Upper bounds of a port's round-trip histogram, in seconds: from the time
// the shortest exchange takes on the line, in steps up to the response
// time-out; at most kMaxRttBuckets.
constexpr size_t kMaxRttBuckets = 12;
std::vector<double> RttBuckets(int baud, int bits_per_char, int timeout_ms);

struct PortInfo {
    std::string name;
    std::string path;
    int baud = 9600;
    int bits_per_char = 10; // start, data, parity and stop bits
    int timeout_ms = 1000;
};

// A threshold the device checks, for the page to draw.
struct Threshold {
    std::string signal;   // "temperature" or "humidity"
    std::string group;    // "up", "up2", "low", "low2"
    double value = 0;     // raised past it
    double recover = 0;   // cleared back past it
    int level = 0;
    std::string alarm_id;
};

struct DeviceInfo {
    uint32_t data_id = 0;
    std::string port; // a PortInfo's name
    int slave = 1;
    int poll_ms = 1000;
    std::vector<Threshold> thresholds;
};

// A device's link counters, each since the start, after one of its polls:
// every request counts by its result (polls and the rare writes alike).
struct PollSample {
    uint64_t polls = 0;       // poll requests sent
    uint64_t good = 0;        // answered
    uint64_t timeouts = 0;
    uint64_t crc_errors = 0;  // bad checksum or garbage
    uint64_t exceptions = 0;  // Modbus exception responses
    uint64_t malformed = 0;
    uint64_t link_errors = 0; // port closed or lost
    uint64_t retries = 0;
    uint64_t foreign_frames = 0;
    uint64_t late_frames = 0;
    bool ok = false;          // this poll was answered
    bool up = false;          // the device's comm state
    double rtt_ms = 0.0;      // this poll's round trip, when answered
};

// The numbers of one device, copied out whole.
struct DeviceFigures {
    PollSample counters;
    bool polled = false;                     // a poll has ended
    std::array<uint64_t, kMaxRttBuckets + 1> rtt{}; // per bucket (not cumulative), the last is +Inf
    double rtt_sum_s = 0.0;
    uint64_t rtt_count = 0;
    int64_t last_good_ms = 0;                // epoch ms of the last answered poll, 0 before
    bool reading = false;                    // a record was decoded
    double temperature = 0.0;                // degrees Celsius
    double humidity = 0.0;                   // percent
};

struct Alarm {
    std::string id;
    std::string source;  // "mode5", "threshold", "batch"
    std::string signal;
    std::string message;
    Json::Value value;   // as the event gave it
    Json::Value limit;
    int level = -1;      // -1: the rule has none
    bool active = false;
    int64_t since_ms = 0; // epoch ms of the last change
};

// The texts of one device, copied out whole.
struct DeviceText {
    std::string values;      // the device's values object, as its JSON text
    std::string update_time; // of the newest record
    std::vector<Alarm> alarms;
};

struct PortState {
    std::string state = "starting"; // "open", "unavailable", "lost", "closed"
    std::string error;
    int64_t since_ms = 0;
};

struct MqttState {
    std::string state = "starting"; // "connected", "failed", "refused", "lost", "stopped"...
    std::string broker;
    std::string reason;
    int64_t since_ms = 0;
    uint64_t pruned_undelivered = 0;
};

int64_t NowMs(); // epoch ms

class StatusBoard {
public:
    StatusBoard(std::vector<PortInfo> ports, std::vector<DeviceInfo> devices);
    StatusBoard(const StatusBoard&) = delete;
    StatusBoard& operator=(const StatusBoard&) = delete;

    // On the device's port worker, after each ended poll.
    void OnPoll(uint32_t data_id, const PollSample& sample);
    // Any thread: a gateway event (an event sink's observer). Streamable
    // kinds also go to the feed.
    void OnEvent(const Json::Value& event);
    // On the port worker: a poll's reading (in °C and %, and its time as
    // text, [update_time, end) or null) and a round's values text, as the
    // record and values events carry them, without those events.
    void OnReading(uint32_t data_id, double temperature, double humidity, const char* update_time,
                   const char* update_time_end);
    void OnValuesText(uint32_t data_id, const char* text, const char* end);

    // Before anyone reads this board, which replaces old after a reload: its
    // start and what old knew of the devices and ports this one still has,
    // where this one has not heard of them since.
    void CarryFrom(const StatusBoard& old);

    EventFeed& Feed() { return feed_; }
    int64_t StartMs() const { return start_ms_; }

    size_t DeviceCount() const { return devices_.size(); }
    const DeviceInfo& Device(size_t i) const { return devices_[i]->info; }
    // The index of the device, or -1.
    long Find(uint32_t data_id) const;
    size_t PortOf(size_t device) const { return devices_[device]->port; }
    DeviceFigures Figures(size_t device) const;
    DeviceText Text(size_t device) const;

    size_t PortCount() const { return ports_.size(); }
    const PortInfo& Port(size_t i) const { return ports_[i]->info; }
    const std::vector<double>& Buckets(size_t port) const { return ports_[i_ok(port)]->buckets; }
    PortState PortNow(size_t port) const;

    MqttState Mqtt() const;
    // The newest answered poll of any device, epoch ms; 0 before the first.
    int64_t LastAnswerMs() const { return last_answer_ms_.load(std::memory_order_relaxed); }

private:
    struct Cell {
        DeviceInfo info;
        size_t index = 0; // in devices_
        size_t port = 0;
        mutable std::mutex mutex;
        DeviceFigures figures;
        DeviceText text;
    };
    struct PortCell {
        PortInfo info;
        std::vector<double> buckets;
        mutable std::mutex mutex;
        PortState state;
    };

    size_t i_ok(size_t port) const { return port < ports_.size() ? port : 0; }
    Cell* CellOf(const Json::Value& event);
    Cell* CellOf(uint32_t data_id);
    void OnRecord(const Json::Value& e);
    void OnValues(const Json::Value& e);
    void OnAlarm(const Json::Value& e);
    void OnPort(const Json::Value& e);
    void OnMqtt(const Json::Value& e);
    void CommChanged(const Cell& cell, bool up);

    std::vector<std::unique_ptr<PortCell>> ports_;
    std::vector<std::unique_ptr<Cell>> devices_;
    std::unordered_map<uint32_t, size_t> by_id_; // fixed after construction
    int64_t start_ms_; // set before any reader (CarryFrom)
    std::atomic<int64_t> last_answer_ms_{0};
    mutable std::mutex mqtt_mutex_;
    MqttState mqtt_;
    EventFeed feed_; // after devices_: sized by it
};

} // namespace gateway::web
