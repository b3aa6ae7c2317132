#pragma once

// The records the gateway knows how to decode for its events: data type 5156,
// the 15-byte temperature and humidity record.

#include <cstdint>
#include <string>

#include <json/value.h>

#include "gateway/events/EventMembers.h"

namespace gateway {

constexpr int kDataTypeTempHum = 5156;
constexpr unsigned kTempHumRecordBytes = 15;

// Published names of the two measured signals.
extern const char* const kSignalTemperature; // "温度值"
extern const char* const kSignalHumidity;    // "湿度值"

bool IsRecordSignal(const std::string& name);

struct TempHumRecord {
    uint32_t data_id = 0;
    int16_t temperature = 0; // tenths
    int16_t humidity = 0;    // tenths
    std::string update_time; // "2026-12-18 13:20:01"
};

// False when the length is not that of the record.
bool DecodeTempHum(const unsigned char* data, unsigned len, TempHumRecord* out);

// The signal's value in units; NaN for a name the record has not.
float RecordSignal(const TempHumRecord& r, const std::string& name);

// The gateway's own events give values to the sensor's resolution (tenths):
// the single-precision 25.2999992 is 25.3.
double ToResolution(double value);
// A number as text to the resolution ("69.9000015" is "69.9"); any other
// text unchanged.
std::string ToResolutionText(const std::string& text);
// "%.1f" of the value to the resolution, however many digits it has.
std::string TenthsText(double value);
// Every number member of an object to the resolution.
void RoundValues(Json::Value& values);

// Members of a record event for the decoded record, by these names.
constexpr size_t kRecordFields = 6;
extern const char* const kRecordFieldNames[kRecordFields];
void AddRecordFields(const TempHumRecord& r, const EventMembers<kRecordFields>& fields);

} // namespace gateway
