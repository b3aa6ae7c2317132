/*
 * Turns the raw temperature and humidity bytes into a TempHumRecord, then offers its readings by
 * signal name or as event members. Readings stay whole tenths after decoding and are divided by 10
 * only when handed out. The rounding helpers all go through ToResolution, so a number and its text
 * agree.
 */
#include "gateway/history/Record.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "device/FENTRA_M4_Data.h"
#include "gateway/events/EventSink.h"

namespace gateway {

const char* const kSignalTemperature = "温度值";
const char* const kSignalHumidity = "湿度值";

// The decoder copies the record byte for byte, so padding in the struct would shift fields; the
// build stops instead.
static_assert(sizeof(FENTRA_M4_Data_t) == kTempHumRecordBytes, "record size");

bool IsRecordSignal(const std::string& name)
{
    return name == kSignalTemperature || name == kSignalHumidity;
}

namespace {

// The decimal digits of v, with leading zeros to at least `width` digits.
void append_padded(unsigned v, size_t width, std::string& out)
{
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    // Digits were stored last first, so the zeros go out before them: 7 at width 2 adds one zero
    // and ends as "07".
    for (; n < width; --width)
        out += '0';
    while (n > 0)
        out += digits[--n];
}

} // namespace

bool DecodeTempHum(const unsigned char* data, unsigned len, TempHumRecord* out)
{
    if (!data || len != kTempHumRecordBytes)
        return false;
    FENTRA_M4_Data_t rec;
    // Copied rather than cast, since data may not be aligned for the struct.
    std::memcpy(&rec, data, sizeof(rec));
    out->data_id = rec.data_id;
    out->temperature = rec.temperature;
    out->humidity = rec.humidity;
    const ttime t = rec.update_time;
    // "%04u-%02u-%02u %02u:%02u:%02u" without printf's cost; the string keeps
    // its storage from record to record.
    std::string& text = out->update_time;
    text.clear();
    append_padded(t.year, 4, text);
    for (const auto& [sep, field] : {std::pair<char, unsigned>{'-', t.month}, {'-', t.day},
                                     {' ', t.hour}, {':', t.minute}, {':', t.second}}) {
        text += sep;
        append_padded(field, 2, text);
    }
    return true;
}

float RecordSignal(const TempHumRecord& r, const std::string& name)
{
    if (name == kSignalTemperature)
        return static_cast<float>(r.temperature) / 10.0f;
    if (name == kSignalHumidity)
        return static_cast<float>(r.humidity) / 10.0f;
    return std::nanf("");
}

const char* const kRecordFieldNames[kRecordFields] = {
    "record_data_id", "temperature_tenths", "humidity_tenths", "temperature", "humidity", "update_time"};

// Positions follow kRecordFieldNames, so the two must change together. Fields 1 and 2 carry the
// raw tenths, 3 and 4 the same readings in units: 253 and 25.3.
void AddRecordFields(const TempHumRecord& r, const EventMembers<kRecordFields>& fields)
{
    fields[0] = r.data_id;
    fields[1] = r.temperature;
    fields[2] = r.humidity;
    fields[3] = r.temperature / 10.0;
    fields[4] = r.humidity / 10.0;
    SetText(fields[5], r.update_time);
}

double ToResolution(double value)
{
    if (!std::isfinite(value))
        return value;
    return std::round(value * 10.0) / 10.0;
}

std::string ToResolutionText(const std::string& text)
{
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // An empty text also leaves strtod at the terminator and would pass for 0. "12abc" stops at
    // the 'a' and goes back as it came.
    if (text.empty() || *end != '\0' || !std::isfinite(v))
        return text;
    return TenthsText(v);
}

std::string TenthsText(double value)
{
    const double v = ToResolution(value);
    // Large limits from a gateway file need more than the usual few digits.
    std::vector<char> buf(32);
    int n = std::snprintf(buf.data(), buf.size(), "%.1f", v);
    // snprintf returns the length it needed without the terminator, so 32 or more means the text
    // was cut; 1e40 needs 43 characters.
    if (n >= static_cast<int>(buf.size())) {
        buf.resize(static_cast<size_t>(n) + 1);
        n = std::snprintf(buf.data(), buf.size(), "%.1f", v);
    }
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

void RoundValues(Json::Value& values)
{
    if (!values.isObject())
        return;
    // Integers too: every number becomes a double to the resolution.
    for (Json::Value& v : values)
        if (v.isDouble())
            v = ToResolution(v.asDouble());
}

} // namespace gateway
