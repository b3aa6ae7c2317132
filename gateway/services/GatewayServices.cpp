/*
 * Takes what the devices report (records, history, threshold checks, control calls) and turns it
 * into events on the sink and rows in the history store. Each device has an entry with its rules,
 * limits and alarm states, and a pointer to a scratch record shared by the devices of its port.
 * The three kinds of alarm check go through Changes, which remembers the last state, so that an
 * event goes out only when an alarm is raised or cleared. Where both locks are needed,
 * alarms_mutex_ is taken before devices_mutex_.
 */
#include "gateway/services/GatewayServices.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <string_view>
#include <utility>

#include "gateway/events/JsonLine.h"
#include "gateway/history/Record.h"

namespace gateway {

namespace {

using K = Json::StaticString; // member names without a copy

// One flag per thread: a restore marks only the records sent on its own thread, while other
// threads go on saving history and calling on_record.
thread_local bool restoring = false;

Json::Value device_event(const char* kind, const SMDVDevice& dev)
{
    Json::Value e = MakeEvent(kind);
    e[K("data_id")] = dev.DataId();
    return e;
}

// The record's bytes as lower-case hex, written into a reused member.
void set_hex(Json::Value& member, const unsigned char* data, unsigned len)
{
    static const char digits[] = "0123456789abcdef";
    thread_local std::string out;
    out.clear();
    for (unsigned i = 0; data && i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    SetText(member, out);
}

// The same hex, straight into a line.
void write_hex(JsonLineWriter& w, const unsigned char* data, unsigned len)
{
    static const char digits[] = "0123456789abcdef";
    // Each byte becomes two characters, so half of kRoomMax bytes fill at most the room that one
    // Room call may ask for.
    constexpr size_t kChunk = JsonLineWriter::kRoomMax / 2;
    for (size_t at = 0; data && at < len; at += kChunk) {
        const size_t n = std::min(kChunk, len - at);
        char* p = w.Room(2 * n);
        for (size_t i = 0; i < n; ++i) {
            *p++ = digits[data[at + i] >> 4];
            *p++ = digits[data[at + i] & 15];
        }
        w.Advance(p);
    }
}

} // namespace

// The flag is not a count: the end of an inner scope would also end the outer one, so scopes must
// not be nested on a thread.
GatewayServices::RestoreScope::RestoreScope() { restoring = true; }
GatewayServices::RestoreScope::~RestoreScope() { restoring = false; }

GatewayServices::GatewayServices(EventSink& events, HistoryStore* history)
    : events_(events), history_(history)
{
}

void GatewayServices::AddDevice(const DeviceConfig& device)
{
    // Adding a data id that is already there replaces its rules and limits but keeps its alarm
    // states.
    const std::unique_lock<std::shared_mutex> lock(devices_mutex_);
    DeviceInfo& info = devices_[device.data_id];
    info.rules = device.rules;
    info.limits = device.limits;
    // Devices of one port share this scratch, and SendSP fills it without a lock, so calls for
    // devices of the same port must not overlap.
    info.record = &port_records_[device.port];
}

void GatewayServices::RemoveDevice(uint32_t data_id)
{
    // Its alarm states, kept with it, start again with the device that takes
    // its place. The alarms' lock first, as where they are looked up.
    const std::lock_guard<std::mutex> alarms(alarms_mutex_);
    const std::unique_lock<std::shared_mutex> lock(devices_mutex_);
    devices_.erase(data_id);
    other_alarms_.erase(data_id);
}

const GatewayServices::DeviceInfo* GatewayServices::Info(uint32_t data_id) const
{
    // The lock covers the lookup only. Callers use the returned pointer after it is released, so a
    // device must not be removed while a call for it is running.
    const std::shared_lock<std::shared_mutex> lock(devices_mutex_);
    const auto it = devices_.find(data_id);
    return it == devices_.end() ? nullptr : &it->second;
}

GatewayServices::DeviceInfo* GatewayServices::Info(uint32_t data_id)
{
    const std::shared_lock<std::shared_mutex> lock(devices_mutex_);
    const auto it = devices_.find(data_id);
    return it == devices_.end() ? nullptr : &it->second;
}

namespace {
// In the order of GatewayServices::RecordMember.
const char* const kRecordBaseNames[] = {"data_id",  "data_type", "len",
                                        "delayed",  "restored",  "hex"};
} // namespace

int GatewayServices::SendSP(SMDVDevice& dev, int data_type, const unsigned char* data,
                            unsigned int len, bool delayed)
{
    DeviceInfo* info = Info(dev.DataId());
    RecordScratch fresh{};
    // A device that was never added has no port scratch and works on a local one, so its event is
    // built anew on each call.
    RecordScratch& scratch = info ? *info->record : fresh;
    Json::Value& e = scratch.event;
    TempHumRecord& rec = scratch.record;
    const bool known = data_type == kDataTypeTempHum && DecodeTempHum(data, len, &rec);
    // The host's batched rules for this round, valued from this record; the
    // round hands them to DoBatchCheckThreshold and then empties them.
    if (known && info)
        for (rule_value rule : info->rules) {
            // The rule is a copy, so the value goes into this round's batch and the configured
            // rule stays as it was.
            rule.value = RecordSignal(rec, rule.name);
            dev.batch_rules_.push_back(std::move(rule));
        }
    if (known && !restoring && on_record)
        on_record(dev.DataId(), rec);
    // With nobody observing events, the line is written straight from the record and no JSON tree
    // is built; when record lines are not written either, there is nothing left to do.
    if (!events_.Observed()) {
        if (!events_.Writes("record"))
            return 0;
        WriteRecordLine(scratch.line, dev.DataId(), data_type, data, len, delayed,
                        known ? &rec : nullptr);
        events_.EmitBufferedLine("record", scratch.line);
        return 0;
    }
    // The record's members exist only for a decoded record.
    if (e.isNull() || e.isMember("record_data_id") != known) {
        // Reached on first use and when decoded and undecoded records alternate. Otherwise the
        // last record's tree is overwritten in place through the bound members. Both binds must
        // follow the assignment, since it replaces the members they refer to.
        e = MakeEvent("record");
        scratch.base.Bind(e, kRecordBaseNames);
        if (known)
            scratch.fields.Bind(e, kRecordFieldNames);
    }
    const EventMembers<kRecordMembers>& m = scratch.base;
    m[kRecordDataId] = dev.DataId();
    m[kRecordDataType] = data_type;
    m[kRecordLen] = len;
    m[kRecordDelayed] = delayed;
    m[kRecordRestored] = restoring;
    set_hex(m[kRecordHex], data, len);
    if (known)
        AddRecordFields(rec, scratch.fields);
    events_.EmitBuffered(e);
    return 0;
}

// The record event's line, as AppendJsonLine writes the event: its members
// in their order, those of a decoded record (rec) among them.
void GatewayServices::WriteRecordLine(std::string& line, uint32_t data_id, int data_type,
                                      const unsigned char* data, unsigned len, bool delayed,
                                      const TempHumRecord* rec)
{
    char ts[32];
    EventStamp(ts);
    line.clear();
    JsonLineWriter w(line);
    // The members stand in alphabetical order because jsoncpp keeps object keys sorted. A new
    // member has to go in at its sorted place, here and in the event built by SendSP, or the two
    // forms of the line differ.
    w.Put("{\"data_id\":");
    w.UInt(data_id);
    w.Put(",\"data_type\":");
    w.Int(data_type);
    w.Put(",\"delayed\":");
    w.Bool(delayed);
    w.Put(",\"event\":\"record\",\"hex\":\"");
    write_hex(w, data, len);
    w.Put('"');
    if (rec) {
        w.Put(",\"humidity\":");
        // The record holds tenths: 253 is written as 25.3 here and as 253 in humidity_tenths.
        w.Double(rec->humidity / 10.0);
        w.Put(",\"humidity_tenths\":");
        w.Int(rec->humidity);
    }
    w.Put(",\"len\":");
    w.UInt(len);
    if (rec) {
        w.Put(",\"record_data_id\":");
        w.UInt(rec->data_id);
    }
    w.Put(",\"restored\":");
    w.Bool(restoring);
    if (rec) {
        w.Put(",\"temperature\":");
        w.Double(rec->temperature / 10.0);
        w.Put(",\"temperature_tenths\":");
        w.Int(rec->temperature);
    }
    w.Put(",\"ts\":\"");
    w.Put(ts);
    w.Put('"');
    if (rec) {
        w.Put(",\"update_time\":");
        w.String(rec->update_time);
    }
    w.Put('}');
}

int GatewayServices::SaveDeviceHistory(SMDVDevice& dev, const unsigned char* data,
                                       unsigned int len)
{
    // A restored record came out of the history, so inserting it again would duplicate its row;
    // RestoredFrom sets the row id in that case.
    if (!history_ || restoring)
        return 0;
    std::string error;
    const int64_t row = history_->Insert(dev.DataId(), data, len, &error);
    if (row >= 0) {
        std::lock_guard<std::mutex> lock(rows_mutex_);
        last_rows_[dev.DataId()] = row;
        return 0;
    }
    Json::Value e = device_event("error", dev);
    e[K("where")] = K("SaveDeviceHistory");
    e[K("what")] = error;
    events_.EmitBuffered(e);
    return -1;
}

// The caller must hold alarms_mutex_, which guards both places the states can live. For an unknown
// device the lookup in other_alarms_ creates an empty list.
std::vector<GatewayServices::AlarmState>& GatewayServices::AlarmsOf(uint32_t data_id)
{
    DeviceInfo* info = Info(data_id);
    return info ? info->alarms : other_alarms_[data_id];
}

// Reports whether a state differs from the one remembered for this device, source and alarm id,
// and remembers the new one. For a new alarm the inputs false, true, true, false give false, true,
// false, true: one event for the raise and one for the clear. The source is part of the key, so
// equal ids from different checks do not disturb each other.
bool GatewayServices::Changes(uint32_t data_id, const char* source, const std::string& alarm_id,
                              bool active)
{
    std::lock_guard<std::mutex> lock(alarms_mutex_);
    std::vector<AlarmState>& alarms = AlarmsOf(data_id);
    for (AlarmState& a : alarms) {
        if (a.alarm_id != alarm_id || std::strcmp(a.source, source) != 0)
            continue;
        if (a.active == active)
            return false;
        a.active = active;
        return true;
    }
    // A new alarm starts cleared, so only a raise is a change.
    alarms.push_back(AlarmState{source, alarm_id, active});
    return active;
}

void GatewayServices::EmitAlarm(Json::Value& event, const char* source,
                                const std::string& alarm_id, bool active)
{
    event[K("source")] = K(source);
    event[K("alarm_id")] = alarm_id;
    event[K("state")] = active ? K("raised") : K("cleared");
    events_.EmitBuffered(event);
}

int GatewayServices::CheckThreshold(SMDVDevice& dev, const std::string& id,
                                    const std::string& name, float value, int)
{
    const DeviceInfo* info = Info(dev.DataId());
    if (!info)
        return 0;
    const auto it = info->limits.find(id);
    if (it == info->limits.end())
        return 0; // no limit configured for this signal
    // A value equal to the limit is not active: with a limit of 30, 31 raises the alarm and 30
    // clears it. The comparison uses the value as given; only the numbers in the event go through
    // ToResolution.
    const bool active = value > it->second.limit;
    if (!Changes(dev.DataId(), "threshold", id, active))
        return 0;
    Json::Value e = device_event("alarm", dev);
    e[K("signal")] = name;
    e[K("value")] = ToResolution(value);
    e[K("limit")] = ToResolution(it->second.limit);
    e[K("level")] = it->second.level;
    EmitAlarm(e, "threshold", id, active);
    return 0;
}

int GatewayServices::CheckThresholdBool(SMDVDevice& dev, int level, const std::string& key,
                                        const std::string& alarm_id,
                                        const std::string& value_text, const std::string& message,
                                        bool active, unsigned short)
{
    // The caller has already decided whether the alarm is active; only repeats of the same state
    // are dropped here.
    if (!Changes(dev.DataId(), "mode5", alarm_id, active))
        return 0;
    Json::Value e = device_event("alarm", dev);
    e[K("signal")] = key;
    e[K("level")] = level;
    e[K("value")] = ToResolutionText(value_text);
    e[K("message")] = message;
    EmitAlarm(e, "mode5", alarm_id, active);
    return 0;
}

unsigned char GatewayServices::DoBatchCheckThreshold(SMDVDevice& dev,
                                                     const std::vector<rule_value>& rules)
{
    unsigned char any = 0;
    for (const rule_value& r : rules) {
        // A NaN compares false both ways: it neither raises nor clears.
        if (std::isnan(r.value))
            continue;
        const bool fired = r.above ? r.value > r.limit : r.value < r.limit;
        // Set before the test for a change, so the result is 1 in every round in which a rule
        // fires, even though the event goes out only in the first.
        if (fired)
            any = 1;
        if (!Changes(dev.DataId(), "batch", r.id, fired))
            continue;
        Json::Value e = device_event("alarm", dev);
        e[K("signal")] = r.name;
        e[K("value")] = ToResolution(r.value);
        e[K("limit")] = ToResolution(r.limit);
        e[K("above")] = r.above;
        EmitAlarm(e, "batch", r.id, fired);
    }
    return any;
}

int GatewayServices::CheckAOReport(SMDVDevice& dev, const std::string& id, float value)
{
    // No state is kept for these reports, so each call gives an event, even with an unchanged
    // value.
    Json::Value e = device_event("change", dev);
    e[K("signal_id")] = id;
    e[K("value")] = ToResolution(value);
    events_.EmitBuffered(e);
    return 0;
}

int GatewayServices::DeviceIoControl(SMDVDevice& dev, int code, const void* in, int in_len,
                                     void*, int, int&)
{
    if (code == kCtrlWriteResult)
        return 0;
    if (code == 310 || code == 320) {
        Json::Value e = device_event("control", dev);
        e[K("code")] = code;
        // The text is taken by its length and needs no terminating zero; a null pointer or a
        // length of 0 or less gives an empty text.
        e[K("text")] = in && in_len > 0 ? std::string(static_cast<const char*>(in),
                                                   static_cast<size_t>(in_len))
                                     : std::string();
        events_.EmitBuffered(e);
        return 0;
    }
    // Other codes are refused and leave no event.
    return -1;
}

void GatewayServices::RestoredFrom(uint32_t data_id, int64_t row)
{
    std::lock_guard<std::mutex> lock(rows_mutex_);
    // SaveDeviceHistory stores nothing during a restore, so the row a restored record came from is
    // noted here for LastHistoryId.
    last_rows_[data_id] = row;
}

int64_t GatewayServices::LastHistoryId(uint32_t data_id) const
{
    std::lock_guard<std::mutex> lock(rows_mutex_);
    const auto it = last_rows_.find(data_id);
    // -1 means that no row has been saved or restored for this device.
    return it == last_rows_.end() ? -1 : it->second;
}

std::vector<std::string> GatewayServices::ActiveAlarms() const
{
    // By data id, source and alarm id.
    std::vector<std::tuple<uint32_t, std::string_view, std::string_view>> active;
    // The views in active point into the stored alarm states. The lock is held until the strings
    // in out are built, because a new alarm added by Changes could move those states.
    std::lock_guard<std::mutex> lock(alarms_mutex_);
    const auto add = [&active](uint32_t data_id, const std::vector<AlarmState>& alarms) {
        for (const AlarmState& a : alarms)
            if (a.active)
                active.emplace_back(data_id, a.source, a.alarm_id);
    };
    for (const auto& [data_id, info] : devices_)
        add(data_id, info.alarms);
    for (const auto& [data_id, alarms] : other_alarms_)
        add(data_id, alarms);
    // Data ids sort as numbers, so 9 comes before 10. The source takes part in the order but not
    // in the text, so an id active in two sources is listed twice.
    std::sort(active.begin(), active.end());
    std::vector<std::string> out;
    out.reserve(active.size());
    for (const auto& [data_id, source, alarm_id] : active)
        out.push_back(std::to_string(data_id) + "/" + std::string(alarm_id));
    return out;
}

} // namespace gateway
