/*
 * Keeps the latest state of devices, ports and the broker link in memory, so that readers take
 * copies while the gateway goes on writing. Typed calls and JSON events end in the same cells: a
 * record event is unpacked into OnReading, a values event into OnValuesText. The lists of cells
 * and the id lookup are built in the constructor and not changed afterwards, so they are searched
 * without a lock; only a cell's changing contents need its mutex. Writers update the cell first
 * and notify the feed after releasing the lock. A replacement board takes over old state through
 * CarryFrom.
 */
#include "gateway/web/StatusBoard.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

namespace gateway::web {

namespace {

// An 8-character request and a 5-character reply (the shortest, an
// exception), each after its t3.5 of silence.
constexpr double kShortestExchangeChars = 8 + 5;
constexpr double kT35Chars = 3.5;
constexpr double kFixedT35Above19200S = 0.00175; // the fixed t3.5 of fast lines

// Two significant digits: bounds that read well as labels.
double two_digits(double v)
{
    // Zero and negative values have no logarithm to scale by, so they pass through unchanged.
    if (v <= 0)
        return v;
    // For 0.020833 the logarithm floors to -2, the scale is 0.001, and the result is 0.021.
    const double scale = std::pow(10.0, std::floor(std::log10(v)) - 1);
    return std::round(v / scale) * scale;
}

// Compares length and bytes in place, so testing an event against several kinds builds no strings.
// A missing or non-string kind matches nothing.
bool kind_is(const Json::Value& kind, const char* name)
{
    const char* b = nullptr;
    const char* e = nullptr;
    if (!kind.getString(&b, &e))
        return false;
    const size_t n = std::strlen(name);
    return static_cast<size_t>(e - b) == n && std::memcmp(b, name, n) == 0;
}

std::string text_of(const Json::Value& v)
{
    return v.isString() ? v.asString() : std::string();
}

} // namespace

int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Bounds double from half the shortest exchange. At 9600 baud, 10 bits and 1000 ms that exchange
// takes about 20.8 ms, giving 0.010, 0.021, 0.042, 0.083, 0.17, 0.33, 0.67 and then 1.0.
// Non-positive arguments fall back to 9600, 10 and 1000.
std::vector<double> RttBuckets(int baud, int bits_per_char, int timeout_ms)
{
    const double char_s = static_cast<double>(bits_per_char > 0 ? bits_per_char : 10) /
                          static_cast<double>(baud > 0 ? baud : 9600);
    const double t35 = baud > 19200 ? kFixedT35Above19200S : kT35Chars * char_s;
    const double shortest = kShortestExchangeChars * char_s + 2 * t35;
    const double timeout = (timeout_ms > 0 ? timeout_ms : 1000) / 1000.0;
    std::vector<double> out;
    // Leaves room for the time-out, which is appended even when no step fits below it, so the
    // result has between 1 and kMaxRttBuckets bounds.
    for (int step = 0; out.size() + 1 < kMaxRttBuckets; ++step) {
        const double bound = two_digits(shortest / 2 * std::pow(2.0, step));
        if (bound >= timeout)
            break;
        out.push_back(bound);
    }
    out.push_back(timeout);
    return out;
}

StatusBoard::StatusBoard(std::vector<PortInfo> ports, std::vector<DeviceInfo> devices)
    : start_ms_(NowMs()), feed_(devices.size())
{
    for (PortInfo& p : ports) {
        auto cell = std::make_unique<PortCell>();
        cell->buckets = RttBuckets(p.baud, p.bits_per_char, p.timeout_ms);
        cell->info = std::move(p);
        cell->state.since_ms = start_ms_;
        ports_.push_back(std::move(cell));
    }
    for (DeviceInfo& d : devices) {
        auto cell = std::make_unique<Cell>();
        // A device whose port name matches none keeps index 0.
        for (size_t i = 0; i < ports_.size(); ++i)
            if (ports_[i]->info.name == d.port)
                cell->port = i;
        // The size before the push is the slot this cell is about to take.
        by_id_[d.data_id] = devices_.size();
        cell->index = devices_.size();
        cell->info = std::move(d);
        devices_.push_back(std::move(cell));
    }
    mqtt_.since_ms = start_ms_;
}

// Port workers may already be publishing here, so each part is taken over only where this board
// still holds its initial state. Every old value is copied out before the new cell is locked, so
// no two cell mutexes are held at once.
void StatusBoard::CarryFrom(const StatusBoard& old)
{
    start_ms_ = old.start_ms_;
    // Only ever raises the time: a failed exchange reloads last, and the loop ends once a newer
    // answer is already stored.
    int64_t last = last_answer_ms_.load(std::memory_order_relaxed);
    while (last < old.LastAnswerMs() &&
           !last_answer_ms_.compare_exchange_weak(last, old.LastAnswerMs(), std::memory_order_relaxed)) {
    }
    for (const auto& cell : devices_) {
        const long i = old.Find(cell->info.data_id);
        if (i < 0)
            continue;
        const Cell& was = *old.devices_[static_cast<size_t>(i)];
        if (old.Port(was.port).name != Port(cell->port).name)
            continue; // moved: its round trips were another line's
        const DeviceFigures f = old.Figures(static_cast<size_t>(i));
        const DeviceText t = old.Text(static_cast<size_t>(i));
        std::lock_guard<std::mutex> lock(cell->mutex);
        if (!cell->figures.polled)
            cell->figures = f;
        if (cell->text.values.empty() && cell->text.alarms.empty())
            cell->text = t;
    }
    for (const auto& port : ports_)
        for (size_t p = 0; p < old.PortCount(); ++p) {
            if (old.Port(p).name != port->info.name)
                continue;
            const PortState st = old.PortNow(p);
            std::lock_guard<std::mutex> lock(port->mutex);
            // "starting" is the initial state, so any other value came from an event this board
            // received itself and must stay.
            if (port->state.state == "starting")
                port->state = st;
        }
    const MqttState m = old.Mqtt();
    std::lock_guard<std::mutex> lock(mqtt_mutex_);
    if (mqtt_.state == "starting")
        mqtt_ = m;
}

long StatusBoard::Find(uint32_t data_id) const
{
    const auto it = by_id_.find(data_id);
    return it == by_id_.end() ? -1 : static_cast<long>(it->second);
}

void StatusBoard::OnPoll(uint32_t data_id, const PollSample& sample)
{
    const long i = Find(data_id);
    if (i < 0)
        return;
    Cell& cell = *devices_[static_cast<size_t>(i)];
    const std::vector<double>& bounds = ports_.empty() ? std::vector<double>() : ports_[cell.port]->buckets;
    const int64_t now = sample.ok ? NowMs() : 0;
    bool changed;
    {
        std::lock_guard<std::mutex> lock(cell.mutex);
        DeviceFigures& f = cell.figures;
        // Compared before the counters are overwritten. The first poll has nothing to compare
        // with, so it announces no change.
        changed = f.polled && f.counters.up != sample.up;
        // The sample's counters are running totals and replace the old ones, while the histogram
        // below is accumulated here.
        f.counters = sample;
        f.polled = true;
        if (sample.ok) {
            const double s = sample.rtt_ms / 1000.0;
            size_t b = 0;
            // Bounds are inclusive: with 0.010, 0.021, 0.042, a 25 ms trip lands in index 2. A
            // trip above the last bound gets index bounds.size(), which fits because the array has
            // one slot more than kMaxRttBuckets.
            while (b < bounds.size() && s > bounds[b])
                ++b;
            ++f.rtt[b];
            f.rtt_sum_s += s;
            ++f.rtt_count;
            f.last_good_ms = now;
        }
    }
    if (sample.ok)
        last_answer_ms_.store(now, std::memory_order_relaxed);
    // Runs after the cell's lock is released, so building and pushing the event does not hold up
    // readers of this device.
    if (changed)
        CommChanged(cell, sample.up);
}

void StatusBoard::CommChanged(const Cell& cell, bool up)
{
    if (!feed_.Listening())
        return;
    Json::Value e(Json::objectValue);
    e["event"] = "comm";
    e["data_id"] = cell.info.data_id;
    e["state"] = up ? "online" : "offline";
    e["ts_ms"] = static_cast<Json::Int64>(NowMs());
    feed_.Push(e);
}

StatusBoard::Cell* StatusBoard::CellOf(const Json::Value& event)
{
    const Json::Value& id = event["data_id"];
    return id.isUInt() ? CellOf(id.asUInt()) : nullptr;
}

StatusBoard::Cell* StatusBoard::CellOf(uint32_t data_id)
{
    const long i = Find(data_id);
    return i < 0 ? nullptr : devices_[static_cast<size_t>(i)].get();
}

// Kinds not handled here still reach the feed. The board is updated before the push, so whoever
// reacts to the event finds the new state.
void StatusBoard::OnEvent(const Json::Value& e)
{
    if (!e.isObject())
        return;
    const Json::Value& kind = e["event"];
    // The counters of every poll come through OnPoll; a record's values
    // come again, as the device reads them, in its values event.
    if (kind_is(kind, "stats"))
        return;
    if (kind_is(kind, "record")) {
        OnRecord(e);
        return;
    }
    if (kind_is(kind, "values")) {
        OnValues(e); // the stream reads them from the board
        return;
    }
    if (kind_is(kind, "alarm"))
        OnAlarm(e);
    else if (kind_is(kind, "port"))
        OnPort(e);
    else if (kind_is(kind, "mqtt") || kind_is(kind, "backlog"))
        OnMqtt(e);
    feed_.Push(e);
}

void StatusBoard::OnRecord(const Json::Value& e)
{
    const Json::Value& id = e["data_id"];
    const Json::Value& t = e["temperature"];
    const Json::Value& h = e["humidity"];
    const char* b = nullptr;
    const char* end = nullptr;
    // Restored records are skipped, so they do not replace the current reading.
    if (!id.isUInt() || !t.isNumeric() || !h.isNumeric() || e["restored"].asBool())
        return;
    if (!e["update_time"].getString(&b, &end))
        b = end = nullptr;
    OnReading(id.asUInt(), t.asDouble(), h.asDouble(), b, end);
}

void StatusBoard::OnReading(uint32_t data_id, double temperature, double humidity, const char* update_time,
                            const char* update_time_end)
{
    Cell* cell = CellOf(data_id);
    if (!cell)
        return;
    // One lock covers both numbers and the time, so a copy of the cell's figures never pairs a new
    // temperature with an old humidity.
    std::lock_guard<std::mutex> lock(cell->mutex);
    cell->figures.reading = true;
    cell->figures.temperature = temperature;
    cell->figures.humidity = humidity;
    if (update_time)
        cell->text.update_time.assign(update_time, update_time_end); // keeps its capacity
}

void StatusBoard::OnValues(const Json::Value& e)
{
    const Json::Value& id = e["data_id"];
    const char* b = nullptr;
    const char* end = nullptr;
    if (id.isUInt() && e["text"].getString(&b, &end))
        OnValuesText(id.asUInt(), b, end);
}

void StatusBoard::OnValuesText(uint32_t data_id, const char* text, const char* end)
{
    Cell* cell = CellOf(data_id);
    if (!cell)
        return;
    {
        std::lock_guard<std::mutex> lock(cell->mutex);
        cell->text.values.assign(text, end);
    }
    // Passes only the index, after the text is stored, so a reader woken by it finds this text or
    // a newer one.
    feed_.Touch(cell->index);
}

// An alarm is identified by id and source together, and a later event replaces the entry in place.
// A cleared alarm stays listed with active false.
void StatusBoard::OnAlarm(const Json::Value& e)
{
    Cell* cell = CellOf(e);
    if (!cell)
        return;
    Alarm a;
    a.id = text_of(e["alarm_id"]);
    a.source = text_of(e["source"]);
    a.signal = text_of(e["signal"]);
    a.message = text_of(e["message"]);
    a.value = e["value"];
    a.limit = e["limit"];
    a.level = e["level"].isInt() ? e["level"].asInt() : -1;
    a.active = text_of(e["state"]) == "raised";
    a.since_ms = NowMs();
    std::lock_guard<std::mutex> lock(cell->mutex);
    for (Alarm& known : cell->text.alarms) {
        if (known.id == a.id && known.source == a.source) {
            known = std::move(a);
            return;
        }
    }
    cell->text.alarms.push_back(std::move(a));
}

void StatusBoard::OnPort(const Json::Value& e)
{
    const std::string name = text_of(e["port"]);
    for (auto& p : ports_) {
        if (p->info.name != name)
            continue;
        // The name needs no lock as it is fixed after construction; the mutex guards only the
        // state.
        std::lock_guard<std::mutex> lock(p->mutex);
        p->state.state = text_of(e["state"]);
        p->state.error = text_of(e["error"]);
        p->state.since_ms = NowMs();
    }
}

void StatusBoard::OnMqtt(const Json::Value& e)
{
    std::lock_guard<std::mutex> lock(mqtt_mutex_);
    // These reports are increments: 3 and then 2 make a total of 5. They leave the connection
    // state alone.
    if (kind_is(e["event"], "backlog")) {
        // Per device, since its last report.
        if (e["pruned_undelivered"].isUInt64())
            mqtt_.pruned_undelivered += e["pruned_undelivered"].asUInt64();
        return;
    }
    const std::string state = text_of(e["state"]);
    // Repeating the same state keeps the original time, whereas OnPort restarts it on every event.
    if (state != mqtt_.state)
        mqtt_.since_ms = NowMs();
    mqtt_.state = state;
    mqtt_.broker = text_of(e["broker"]);
    mqtt_.reason = text_of(e["reason"]);
}

// The index must be below DeviceCount. Figures and Text lock separately, so a poll may land
// between the two calls.
DeviceFigures StatusBoard::Figures(size_t device) const
{
    const Cell& cell = *devices_[device];
    std::lock_guard<std::mutex> lock(cell.mutex);
    return cell.figures;
}

DeviceText StatusBoard::Text(size_t device) const
{
    const Cell& cell = *devices_[device];
    std::lock_guard<std::mutex> lock(cell.mutex);
    return cell.text;
}

PortState StatusBoard::PortNow(size_t port) const
{
    const PortCell& cell = *ports_[port];
    std::lock_guard<std::mutex> lock(cell.mutex);
    return cell.state;
}

MqttState StatusBoard::Mqtt() const
{
    std::lock_guard<std::mutex> lock(mqtt_mutex_);
    return mqtt_;
}

} // namespace gateway::web
