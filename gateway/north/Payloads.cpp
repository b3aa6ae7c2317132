#include "gateway/north/Payloads.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>

#include <json/writer.h>

#include "gateway/config/GatewayConfig.h"
#include "gateway/history/Record.h"

namespace gateway::north {

namespace {

constexpr int kMode5 = 5;
constexpr const char* kManufacturer = "Fentra";
constexpr const char* kSoftware = "fentra-gateway";
constexpr const char* kOnlineText = "online";
constexpr const char* kOfflineText = "offline";
// The diagnostic counters of each device the gateway device shows.
const struct {
    const char* key;
    const char* name;
} kDiagnosticCounters[] = {{"polls", "polls"},
                           {"timeouts", "timeouts"},
                           {"crc_errors", "CRC errors"},
                           {"exceptions", "exceptions"}};

// Mode-5 threshold groups and the alarm-id suffix the driver gives them.
const struct {
    const char* value_key;
    const char* suffix;
} kThresholdGroups[] = {
    {"UpValue", "001"}, {"Up2Value", "002"}, {"LowValue", "003"}, {"Low2Value", "004"}};

// "2024-3-5 7:4:9" (the driver's text) or "2024-03-05 07:04:09" (a record's).
bool parse_local(const std::string& text, RoundState* s)
{
    int* fields[] = {&s->year, &s->month, &s->day, &s->hour, &s->minute, &s->second};
    const char separators[] = {'-', '-', ' ', ':', ':', '\0'};
    const char* p = text.c_str();
    for (size_t i = 0; i < 6; ++i) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p || *end != separators[i] || v < 0 || v > 9999)
            return false;
        *fields[i] = static_cast<int>(v);
        p = end + 1;
    }
    return true;
}

constexpr size_t kStatePayloadBytes = 192; // without the text
constexpr long kSecondsPerDay = 86400;
// How long a zone offset found is trusted before the zone is read again.
constexpr std::chrono::seconds kZoneRecheck(60);

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int m, int d)
{
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The zone offset of a local wall-clock time. mktime reads the zone again on
// every call (a stat of its file); the offset found last is tried first and
// kept while that wall-clock time maps back to itself with it.
long zone_offset(const std::tm& wall)
{
    thread_local long cached = 0;
    thread_local bool known = false;
    thread_local std::chrono::steady_clock::time_point checked{};
    const auto now = std::chrono::steady_clock::now();
    if (known && now - checked < kZoneRecheck) {
        const int64_t utc = days_from_civil(wall.tm_year + 1900, wall.tm_mon + 1, wall.tm_mday) *
                                kSecondsPerDay +
                            int64_t{wall.tm_hour} * 3600 + int64_t{wall.tm_min} * 60 + wall.tm_sec;
        const auto t = static_cast<std::time_t>(utc - cached);
        std::tm local{};
        if (localtime_r(&t, &local) && local.tm_gmtoff == cached && local.tm_year == wall.tm_year &&
            local.tm_mon == wall.tm_mon && local.tm_mday == wall.tm_mday &&
            local.tm_hour == wall.tm_hour && local.tm_min == wall.tm_min && local.tm_sec == wall.tm_sec)
            return cached;
    }
    std::tm tm = wall;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm); // fills the zone of that local time
    long offset = 0;
    if (t != static_cast<std::time_t>(-1)) {
        std::tm local{};
        localtime_r(&t, &local);
        offset = local.tm_gmtoff;
    }
    cached = offset;
    known = true;
    checked = now;
    return offset;
}

// "25.3", "-0.5", "25.0": tenths as the JSON writer gives tenths / 10.0.
void append_tenths(std::string& out, int tenths)
{
    const long long v = tenths;
    const unsigned long long a = static_cast<unsigned long long>(v < 0 ? -v : v);
    if (v < 0)
        out += '-';
    out += std::to_string(a / 10);
    out += '.';
    out += static_cast<char>('0' + a % 10);
}

// A JSON string as the events' writer quotes it: UTF-8 kept as it is.
void append_quoted(std::string& out, const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += hex[u >> 4];
                out += hex[u & 15];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

int tenths(const Json::Value& v)
{
    return static_cast<int>(std::lround(v.asDouble() * 10.0));
}

// What every discovery config tells of the software that sent it.
Json::Value origin()
{
    Json::Value o(Json::objectValue);
    o["name"] = kSoftware;
    o["sw_version"] = FENTRA_VERSION;
    return o;
}

Json::Value gateway_device(const std::string& gateway)
{
    Json::Value device(Json::objectValue);
    device["identifiers"].append(DiscoveryId(gateway));
    device["name"] = "Fentra gateway " + gateway;
    device["manufacturer"] = kManufacturer;
    device["model"] = kSoftware;
    device["sw_version"] = FENTRA_VERSION;
    return device;
}

Json::Value availability_of(const std::vector<std::string>& topics)
{
    Json::Value availability(Json::arrayValue);
    for (const std::string& topic : topics) {
        Json::Value a(Json::objectValue);
        a["topic"] = topic;
        availability.append(a);
    }
    return availability;
}

Json::Value sensor_config(const Topics& topics, const std::string& gateway, uint32_t data_id,
                          const std::string& device_type)
{
    const std::string id = std::to_string(data_id);
    Json::Value c(Json::objectValue);
    c["state_topic"] = topics.Device(data_id, "state");
    c["availability"] = availability_of({topics.Status(), topics.Device(data_id, "availability")});
    c["availability_mode"] = "all";
    c["payload_available"] = kOnlineText;
    c["payload_not_available"] = kOfflineText;
    Json::Value device(Json::objectValue);
    device["identifiers"].append(DiscoveryId(gateway) + "_" + id);
    device["name"] = device_type + " " + id;
    device["model"] = device_type;
    device["manufacturer"] = kManufacturer;
    device["via_device"] = DiscoveryId(gateway); // the gateway's own device, published with it
    c["device"] = device;
    c["origin"] = origin();
    return c;
}

// A number in a text ("36.2", " 36.2 "); false for anything else.
bool number_of(const std::string& text, double* out)
{
    const char* p = text.c_str();
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p || !std::isfinite(v))
        return false;
    while (*end == ' ')
        ++end;
    if (*end)
        return false;
    *out = v;
    return true;
}

} // namespace

std::string Topics::Alarm(uint32_t data_id, const std::string& alarm_id) const
{
    return Device(data_id, "alarm") + "/" + DiscoveryId(alarm_id);
}

bool Topics::ParseSet(const std::string& topic, uint32_t* data_id) const
{
    const std::string head = base + "/";
    const std::string tail = "/set";
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string id = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long v = std::stoull(id);
    if (v > 0xFFFFFFFFULL)
        return false;
    *data_id = static_cast<uint32_t>(v);
    return true;
}

bool StateFromValuesEvent(const Json::Value& event, RoundState* out)
{
    const Json::Value& v = event["values"];
    if (!v.isObject() || !v[kSignalTemperature].isNumeric() || !v[kSignalHumidity].isNumeric() ||
        !v["更新时间"].isString())
        return false;
    RoundState s;
    s.data_id = event["data_id"].asUInt();
    s.temperature_tenths = tenths(v[kSignalTemperature]);
    s.humidity_tenths = tenths(v[kSignalHumidity]);
    if (!parse_local(v["更新时间"].asString(), &s))
        return false;
    s.text = event["text"].asString();
    s.restored = event["restored"].asBool();
    s.history_id = event.isMember("history_id") ? event["history_id"].asInt64() : -1;
    *out = s;
    return true;
}

bool StateFromRecord(const std::vector<unsigned char>& record, RoundState* out)
{
    TempHumRecord r;
    if (!DecodeTempHum(record.data(), static_cast<unsigned>(record.size()), &r))
        return false;
    RoundState s;
    s.data_id = r.data_id;
    s.temperature_tenths = r.temperature;
    s.humidity_tenths = r.humidity;
    if (!parse_local(r.update_time, &s))
        return false;
    *out = s;
    return true;
}

std::string IsoLocalTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const long offset = zone_offset(tm);
    const char sign = offset < 0 ? '-' : '+';
    const long abs_offset = offset < 0 ? -offset : offset;
    char out[64];
    (void)std::snprintf(out, sizeof(out), "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", year, month, day,
                  hour, minute, second, sign, abs_offset / 3600, (abs_offset / 60) % 60);
    return out;
}

std::string Compact(const Json::Value& v)
{
    thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        b["precision"] = 15; // as the events: 25.3 stays 25.3
        return std::unique_ptr<Json::StreamWriter>(b.newStreamWriter());
    }();
    std::ostringstream out;
    writer->write(v, &out);
    return out.str();
}

// Written directly, not through a Json::Value: every round comes here. The
// members in the order, and the texts, that Compact gives them.
std::string StatePayload(const RoundState& s)
{
    std::string p;
    p.reserve(kStatePayloadBytes + s.text.size());
    p += "{\"backlog\":";
    p += s.backlog ? "true" : "false";
    p += ",\"comm_state\":";
    p += std::to_string(s.comm_state);
    p += ",\"data_id\":";
    p += std::to_string(s.data_id);
    if (s.history_id >= 0) {
        p += ",\"history_id\":";
        p += std::to_string(s.history_id);
    }
    p += ",\"humidity\":";
    append_tenths(p, s.humidity_tenths);
    p += ",\"restored\":";
    p += s.restored ? "true" : "false";
    if (s.history_id >= 0) {
        p += ",\"seq\":";
        p += std::to_string(s.history_id);
    }
    if (s.simulated)
        p += ",\"simulated\":true";
    p += ",\"temperature\":";
    append_tenths(p, s.temperature_tenths);
    if (!s.text.empty()) {
        p += ",\"text\":";
        append_quoted(p, s.text);
    }
    p += ",\"update_time\":\"";
    p += IsoLocalTime(s.year, s.month, s.day, s.hour, s.minute, s.second);
    p += "\"}";
    return p;
}

std::string DefaultClientId(const std::string& host_name, const std::string& gateway_file)
{
    uint32_t h = 2166136261u; // FNV-1a: stable across runs and builds
    for (unsigned char c : gateway_file) {
        h ^= c;
        h *= 16777619u;
    }
    char hex[9];
    (void)std::snprintf(hex, sizeof(hex), "%08x", h);
    return "fentra-" + TopicSafe(host_name) + "-" + hex;
}

std::string TopicSafe(const std::string& name)
{
    std::string out;
    for (char c : name)
        out += (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    // A level beginning with "$" names the broker's own topics, which "#" does not match.
    if (!out.empty() && out[0] == '$')
        out[0] = '_';
    return out.empty() ? "gateway" : out;
}

std::string DiscoveryId(const std::string& id)
{
    std::string out;
    for (size_t i = 0; i < id.size(); ++i) {
        const auto c = static_cast<unsigned char>(id[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-') {
            out += static_cast<char>(c);
            continue;
        }
        out += '_';
        // The continuation bytes of a UTF-8 sequence go with its lead byte.
        while (c >= 0xC0 && i + 1 < id.size() && (static_cast<unsigned char>(id[i + 1]) & 0xC0) == 0x80)
            ++i;
    }
    return out.empty() ? "_" : out;
}

Json::Value AlarmPayload(const Json::Value& event, bool simulated)
{
    Json::Value p(Json::objectValue);
    for (const char* key : {"ts", "data_id", "source", "alarm_id", "state", "signal", "level", "limit",
                            "above", "message"})
        if (event.isMember(key))
            p[key] = event[key];
    const Json::Value& v = event["value"];
    double number = 0;
    if (v.isNumeric())
        p["value"] = v;
    else if (v.isString() && number_of(v.asString(), &number))
        p["value"] = number;
    else
        p["value"] = Json::Value(); // one type: a number, or null when the device gave none
    if (simulated)
        p["simulated"] = true;
    return p;
}

std::vector<ConfiguredAlarm> ConfiguredAlarms(const DeviceConfig& device)
{
    std::vector<ConfiguredAlarm> out;
    const Json::Value& settings = device.settings;
    const Json::Value& mode = settings["appSetting"]["b_mode"];
    const Json::Value& rows = settings["thresholdSetting"];
    if (mode.isNumeric() && mode.asInt() == kMode5 && rows.isObject())
        for (const auto& name : rows.getMemberNames()) {
            const Json::Value& row = rows[name];
            if (!row.isObject() || !row["ID"].isString() || row["ID"].asString().empty())
                continue;
            for (const auto& g : kThresholdGroups)
                if (row.isMember(g.value_key))
                    out.push_back({row["ID"].asString() + g.suffix, row["SignalName"].asString()});
        }
    for (const auto& [id, limit] : device.limits)
        out.push_back({id, ""});
    for (const auto& rule : device.rules)
        out.push_back({rule.id, rule.name});
    return out;
}

std::vector<DiscoveryConfig> DiscoveryConfigs(const MqttConfig& config, const Topics& topics,
                                              const std::string& gateway, const LinkDevice& device)
{
    const std::string& device_type = device.device_type;
    const uint32_t data_id = device.data_id;
    const std::string id = std::to_string(data_id);
    const std::string object = DiscoveryId(gateway) + "_" + id;
    std::vector<DiscoveryConfig> out;
    const struct {
        const char* key;
        const char* name;
        const char* unit;
    } sensors[] = {{"temperature", "Temperature", "°C"}, {"humidity", "Humidity", "%"}};
    for (const auto& s : sensors) {
        Json::Value c = sensor_config(topics, gateway, data_id, device_type);
        c["name"] = s.name;
        c["unique_id"] = object + "_" + s.key;
        c["device_class"] = s.key;
        c["unit_of_measurement"] = s.unit;
        c["state_class"] = "measurement";
        c["value_template"] = std::string("{{ value_json.") + s.key + " }}";
        out.push_back({config.discovery_prefix + "/sensor/" + object + "/" + s.key + "/config",
                       Compact(c)});
    }
    for (const ConfiguredAlarm& a : device.alarms) {
        const std::string alarm = "alarm_" + DiscoveryId(a.id);
        Json::Value c = sensor_config(topics, gateway, data_id, device_type);
        // Each alarm's own retained topic: its state survives a restart of
        // either side.
        c["state_topic"] = topics.Alarm(data_id, a.id);
        c["name"] = "Alarm " + a.id; // readable, as the configuration names it
        c["unique_id"] = object + "_" + alarm;
        c["device_class"] = "problem";
        c["value_template"] = "{{ value_json.state }}";
        c["payload_on"] = "raised";
        c["payload_off"] = "cleared";
        out.push_back({config.discovery_prefix + "/binary_sensor/" + object + "/" + alarm + "/config",
                       Compact(c)});
    }
    return out;
}

std::vector<DiscoveryConfig> GatewayDiscoveryConfigs(const MqttConfig& config, const Topics& topics,
                                                     const std::string& gateway,
                                                     const std::vector<uint32_t>& data_ids)
{
    const std::string object = DiscoveryId(gateway);
    std::vector<DiscoveryConfig> out;
    Json::Value status(Json::objectValue);
    status["name"] = "Status";
    status["unique_id"] = object + "_status";
    status["state_topic"] = topics.Status();
    status["device_class"] = "connectivity";
    status["entity_category"] = "diagnostic";
    status["payload_on"] = kOnlineText;
    status["payload_off"] = kOfflineText;
    status["device"] = gateway_device(gateway);
    status["origin"] = origin();
    out.push_back({config.discovery_prefix + "/binary_sensor/" + object + "/status/config",
                   Compact(status)});
    if (!config.stats_interval_s)
        return out; // no stats message to read counters from
    for (const uint32_t data_id : data_ids) {
        const std::string id = std::to_string(data_id);
        for (const auto& counter : kDiagnosticCounters) {
            Json::Value c(Json::objectValue);
            c["name"] = "Device " + id + " " + counter.name;
            c["unique_id"] = object + "_" + id + "_" + counter.key;
            c["state_topic"] = topics.Stats();
            c["value_template"] =
                "{{ value_json.devices['" + id + "']." + counter.key + " | default(0) }}";
            c["entity_category"] = "diagnostic";
            c["state_class"] = "total_increasing";
            c["availability_topic"] = topics.Status();
            c["device"] = gateway_device(gateway);
            c["origin"] = origin();
            out.push_back({config.discovery_prefix + "/sensor/" + object + "/" + id + "_" +
                               counter.key + "/config",
                           Compact(c)});
        }
    }
    return out;
}

} // namespace gateway::north
