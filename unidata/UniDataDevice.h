#pragma once

// Generic data device: turns a Modbus device whose whole measurement fits in
// one fixed binary record into a host data device. Holds the record, the
// signal and threshold tables, the published JSON values and their mutex;
// completes rounds, evaluates thresholds and change reports, and reads the
// settings and threshold files.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/value.h>

#include "host/SPModbus.h"
#include "host/ttime.h"
#include "unidata/DeviceClock.h"
#include "unidata/Log.h"
#include "unidata/NumberText.h"

// One limit of one signal: alarm id, threshold, recover value, active flag,
// alarm level.
using ThresholdEntry = std::tuple<std::string, float, float, bool, int>;
using ThresholdTable = std::map<std::string, ThresholdEntry>;

namespace unidata {

enum ThresholdField { kAlarmId = 0, kThreshold = 1, kRecover = 2, kActive = 3, kLevel = 4 };

// Threshold modes of b_mode_.
constexpr int kModeIniSignals = 1;
constexpr int kModeAlarmIds = 3;
constexpr int kModeFourLevel = 5;

// Positions patched in a signal id to form its alarm-form id.
constexpr std::size_t kAlarmFormPos1 = 3;
constexpr std::size_t kAlarmFormPos2 = 8;

// The alarm-form id: the signal id with "6" at index 3 and "1" at index 8.
// An id too short for a position keeps its length; only the positions it
// has are patched.
inline void set_alarm_form_id(const std::string& signal_id, std::string& out)
{
    out = signal_id;
    if (out.size() > kAlarmFormPos1)
        out[kAlarmFormPos1] = '6';
    if (out.size() > kAlarmFormPos2)
        out[kAlarmFormPos2] = '1';
}

inline std::string alarm_form_id(const std::string& signal_id)
{
    std::string a;
    set_alarm_form_id(signal_id, a);
    return a;
}

// Text before the first comma (all of it without a comma), and the text after
// it (all of it without a comma). Nothing is trimmed.
inline std::pair<std::string, std::string> split_first_comma(const std::string& v)
{
    const std::size_t comma = v.find(',');
    if (comma == std::string::npos)
        return {v, v};
    return {v.substr(0, comma), v.substr(comma + 1)};
}

inline bool ends_with(const std::string& s, const char* tail)
{
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A JSON member is present when it exists and is not null.
inline bool present(const Json::Value& v) { return !v.isNull(); }

// Settings numbers are read as the C library's atoi and atof read them
// (leading blanks, a sign, the digits up to the first other character; text
// that is no number gives 0), with one result on every platform: an integer
// outside int saturates at INT_MIN or INT_MAX, as atoi does where long has
// 32 bits, and a real beyond float's range becomes an infinity.
inline int settings_int(const std::string& text)
{
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(v, std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

inline float settings_float(const std::string& text)
{
    static_assert(std::numeric_limits<float>::is_iec559, "IEEE floats round as below");
    // From half a step above FLT_MAX on, round-to-nearest gives an infinity.
    constexpr double kFloatOverflow = 0x1.ffffffp+127;
    const double d = std::strtod(text.c_str(), nullptr);
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (std::fabs(d) >= kFloatOverflow)
        return d > 0 ? kInf : -kInf;
    return static_cast<float>(d);
}

// Loads one threshold group of one mode-5 row into one table.
inline void LoadThresholdRow(const Json::Value& row, const std::string& signal_name,
                             const std::string& id, const char* value_key,
                             const char* recover_key, const char* level_key, const char* suffix,
                             ThresholdTable& table)
{
    const Json::Value& value = row[value_key];
    const Json::Value& recover = row[recover_key];
    const Json::Value& level = row[level_key];
    if (!present(value) || !present(recover) || !present(level))
        return;
    const std::string value_text = value.asString();
    if (value_text.empty())
        return;
    const std::string recover_text = recover.asString();
    if (recover_text.empty())
        return;
    const std::string level_text = level.asString();
    if (level_text.empty())
        return;
    table[signal_name] = ThresholdEntry(id + suffix, settings_float(value_text),
                                        settings_float(recover_text), false,
                                        settings_int(level_text));
}

} // namespace unidata

template <typename Data, typename Protocol, int DataType>
class UniDataDevice : public Protocol {
    static_assert(std::is_trivially_copyable<Data>::value, "the record is copied as bytes");

public:
    using ThresholdEntry = ::ThresholdEntry;
    static constexpr int kRecordSize = static_cast<int>(sizeof(Data));

    UniDataDevice()
    {
        std::memset(static_cast<void*>(&data_), 0, sizeof(data_));
        b_mode_ = unidata::kModeIniSignals;
    }

    ~UniDataDevice() override = default;

    using Protocol::LoadFromCache;

    // Restores a record cached by the host and completes a round with it.
    int LoadFromCache(const unsigned char* data, int len) override
    {
        if (len != kRecordSize || data == nullptr)
            return 0;
        std::memcpy(static_cast<void*>(&data_), data, sizeof(data_));
        this->data_ready_ = true;
        this->RoundDone();
        return 1;
    }

    void RoundDone() override;
    int InitSetting(const Json::Value& settings) override;

    // Per-round check hook of the concrete driver.
    virtual void RunCheckThreshold() {}
    // Renders the record into json_; an override takes json_mutex_ itself.
    virtual void GenJsonData() {}

    void CheckSignalThresholdMap(ThresholdTable& table, bool upper);
    int CheckAOReport(const std::string& alarm_id, const std::string& signal_id, float value);

    // Rounds completed since construction; lets a renderer tell a new round
    // from an old one even when both carry the same one-second stamp.
    uint64_t RoundsDone() const { return rounds_done_; }

    Data data_;
    int b_mode_ = unidata::kModeIniSignals;
    std::map<std::string, std::string> alarm_ids_;
    std::map<std::string, std::string> signal_names_;
    std::map<std::string, std::string> ini_alarms_;
    ThresholdTable up_thresholds_;
    ThresholdTable up2_thresholds_;
    ThresholdTable low_thresholds_;
    ThresholdTable low2_thresholds_;
    boost::posix_time::ptime json_time_;
    std::mutex json_mutex_;
    Json::Value json_;
    std::map<std::string, std::pair<std::string, std::string>> ai_signals_;

private:
    const unsigned char* record_bytes() const
    {
        return reinterpret_cast<const unsigned char*>(&data_);
    }

    void CheckIniSignals();
    std::string FindThresholdFile();
    void LoadIniFile(const std::string& path);
    void DumpAiSignals();
    void LoadAlarmIds(const Json::Value& settings);
    void LoadThresholdMaps(const Json::Value& settings);

    uint64_t rounds_done_ = 0;
    // Texts built in every round, kept so that their heap blocks are reused.
    std::string alarm_id_text_;
    std::string value_text_;
    std::string message_;
    unidata::FloatTextCache float_texts_;
};

// Round completion ----------------------------------------------------------

template <typename Data, typename Protocol, int DataType>
void UniDataDevice<Data, Protocol, DataType>::RoundDone()
{
    if (!this->data_ready_)
        this->data_ready_ = true;
    this->data_time_ = unidata::device_clock().local_now();
    ++rounds_done_;

    const ttime stamp = get_ttime(this->data_time_);
    std::memcpy(static_cast<void*>(&data_.update_time), &stamp, sizeof(stamp));

    // The host's own forwarding, not an override of it.
    this->SMDVDevice::SendSP(DataType, record_bytes(), sizeof(data_), false);
    this->Reset();
    this->comm_state_ = 1;
    this->alarm_flag_ = 0;
    this->RunCheckThreshold();

    if (b_mode_ == unidata::kModeIniSignals) {
        this->GenJsonData();
        std::lock_guard<std::mutex> lock(json_mutex_);
        CheckIniSignals();
    } else if (b_mode_ == unidata::kModeFourLevel) {
        this->GenJsonData();
        std::lock_guard<std::mutex> lock(json_mutex_);
        CheckSignalThresholdMap(up_thresholds_, true);
        CheckSignalThresholdMap(up2_thresholds_, true);
        CheckSignalThresholdMap(low_thresholds_, false);
        CheckSignalThresholdMap(low2_thresholds_, false);
    }

    unidata::log_count("rvSize is ", static_cast<unsigned long long>(this->batch_rules_.size()));
    this->alarm_flag_ |= this->DoBatchCheckThreshold(this->batch_rules_);
    this->SaveDeviceHistory(record_bytes(), sizeof(data_));
    this->batch_rules_.clear();
}

// Mode 1: every AI signal that json_ holds as a number goes to the host's
// threshold check and to change reporting. Caller holds json_mutex_.
template <typename Data, typename Protocol, int DataType>
void UniDataDevice<Data, Protocol, DataType>::CheckIniSignals()
{
    for (const auto& entry : ai_signals_) {
        const std::string& signal_id = entry.second.first;
        const std::string& signal_name = entry.second.second;
        const Json::Value& member = json_[entry.first];
        // A null member has no value yet; a text or other non-number cannot
        // be compared, so it is skipped as the four-level checks skip it.
        if (!member.isNumeric())
            continue;
        unidata::set_alarm_form_id(signal_id, alarm_id_text_);
        const float v = member.asFloat();
        this->CheckThreshold(alarm_id_text_, signal_name, v, 1);
        CheckAOReport(alarm_id_text_, signal_id, member.asFloat());
    }
}

// Four-level thresholds ------------------------------------------------------

template <typename Data, typename Protocol, int DataType>
void UniDataDevice<Data, Protocol, DataType>::CheckSignalThresholdMap(ThresholdTable& table,
                                                                      bool upper)
{
    using namespace unidata;
    if (!json_.isObject())
        return;
    for (auto& entry : table) {
        const std::string& name = entry.first;
        ThresholdEntry& e = entry.second;
        const Json::Value* member = json_.find(name.data(), name.data() + name.size());
        if (member == nullptr || !member->isNumeric())
            continue;
        const float v = member->asFloat();
        const float threshold = std::get<kThreshold>(e);
        const float recover = std::get<kRecover>(e);
        bool& active = std::get<kActive>(e);
        if (!active)
            active = upper ? (v >= threshold) : (v <= threshold);
        else if (upper ? (v <= recover) : (v >= recover))
            active = false;

        // The threshold's text is needed only for the alarm text.
        value_text_.assign(float_texts_.Text(v));
        message_.clear();
        if (active) {
            message_ += "当前值";
            message_ += value_text_;
            message_ += upper ? "高于阈值:" : "低于阈值:";
            message_ += float_texts_.Text(threshold);
        }
        this->CheckThresholdBool(std::get<kLevel>(e), name, std::get<kAlarmId>(e), value_text_,
                                 message_, active, 1);
    }
}

// Change reporting -----------------------------------------------------------

template <typename Data, typename Protocol, int DataType>
int UniDataDevice<Data, Protocol, DataType>::CheckAOReport(const std::string& alarm_id,
                                                           const std::string& signal_id, float v)
{
    auto& settings = this->ao_settings_;
    auto it = settings.find(signal_id);
    if (it == settings.end()) {
        const auto borrowed = settings.find(alarm_id);
        if (borrowed == settings.end())
            return 0;
        it = settings.emplace(signal_id, borrowed->second).first;
    }
    SMDVDevice::BAOSetting& e = it->second;

    bool report = false;
    if (e.delta_on) {
        if (v > e.last_value + e.delta || v < e.last_value - e.delta)
            report = true;
    }
    if (e.percent_on) {
        float upper = e.last_value * (e.percent + 100) / 100;
        float lower = e.last_value * (100 - e.percent) / 100;
        // Below zero the scaled bounds swap places; keep the band a band.
        if (e.last_value < 0 && upper < lower)
            std::swap(upper, lower);
        if (v > upper || v < lower)
            report = true;
    }
    if (e.period_on) {
        // Whole seconds, exactly: a float cannot hold today's epoch values.
        const long long elapsed = static_cast<long long>(unidata::device_clock().epoch_now()) -
                                  static_cast<long long>(e.last_time);
        if (elapsed > 0 && static_cast<double>(elapsed) > static_cast<double>(e.period_min) * 60.0)
            report = true;
    }
    if (!report)
        return 0;

    e.last_value = v;
    e.last_time = static_cast<uint32_t>(unidata::device_clock().epoch_now());
    this->SMDVDevice::CheckAOReport(signal_id, v);
    return 1;
}

// Settings and threshold files -----------------------------------------------

template <typename Data, typename Protocol, int DataType>
int UniDataDevice<Data, Protocol, DataType>::InitSetting(const Json::Value& settings)
{
    data_.data_id = this->data_id_;

    const Json::Value& app = settings["appSetting"];
    if (app.isObject()) {
        const Json::Value& mode = app["b_mode"];
        if (unidata::present(mode)) {
            b_mode_ = unidata::settings_int(mode.asString());
            unidata::log("InitSetting ", this->data_id_, " b_mode_:", b_mode_);
        }
    }

    const std::string path = FindThresholdFile();
    unidata::log("parse ini/yaml filename:", path);
    if (!path.empty()) {
        // A ".yaml" file only ends the search: it is never read.
        if (!unidata::ends_with(path, ".yaml") && unidata::ends_with(path, ".ini"))
            LoadIniFile(path);
        DumpAiSignals();
    }

    if (b_mode_ == unidata::kModeAlarmIds)
        LoadAlarmIds(settings);
    else if (b_mode_ == unidata::kModeFourLevel)
        LoadThresholdMaps(settings);

    return Protocol::InitSetting(settings);
}

template <typename Data, typename Protocol, int DataType>
std::string UniDataDevice<Data, Protocol, DataType>::FindThresholdFile()
{
    const std::string id = boost::lexical_cast<std::string>(this->data_id_);
    const std::string& type = this->device_type_;
    const std::string candidates[] = {
        "./ini/" + id + ".yaml",          "./ini/" + id + ".ini",
        "./ini/" + type + ".yaml",        "./ini/" + type + ".ini",
        "./ini/corvan/" + id + ".yaml",   "./ini/corvan/" + id + ".ini",
        "./ini/corvan/" + type + ".yaml", "./ini/corvan/" + type + ".ini",
    };
    for (const std::string& path : candidates)
        if (::access(path.c_str(), F_OK) == 0)
            return path;
    unidata::log("data_id:", id, " model:", type, " b ini not found");
    return std::string();
}

template <typename Data, typename Protocol, int DataType>
void UniDataDevice<Data, Protocol, DataType>::LoadIniFile(const std::string& path)
{
    boost::property_tree::ptree tree;
    boost::property_tree::ini_parser::read_ini(path, tree);

    // Rounds read these tables under the same lock.
    std::lock_guard<std::mutex> lock(json_mutex_);
    if (b_mode_ == unidata::kModeIniSignals) {
        for (const auto& entry : tree.get_child("AI"))
            ai_signals_[entry.first] = unidata::split_first_comma(entry.second.data());
    }
    for (const auto& entry : tree.get_child("ALARM"))
        ini_alarms_[entry.first] = unidata::split_first_comma(entry.second.data()).first;
}

template <typename Data, typename Protocol, int DataType>
void UniDataDevice<Data, Protocol, DataType>::DumpAiSignals()
{
    unidata::log("AI ", this->data_id_);
    for (const auto& entry : ai_signals_)
        unidata::log("first:", entry.first, " second:", entry.second.first,
                     " name:", entry.second.second);
}

template <typename Data, typename Protocol, int DataType>
void UniDataDevice<Data, Protocol, DataType>::LoadAlarmIds(const Json::Value& settings)
{
    static const char* const kFields[] = {"NMAlarmID", "ID", "SignalNumber"};

    unidata::log("here 1");
    const Json::Value& rows = settings["thresholdSetting"];
    if (!unidata::present(rows))
        return;
    unidata::log("here 2");

    std::lock_guard<std::mutex> lock(json_mutex_);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        const std::string name = it.key().asString();
        unidata::log("here ", name);
        const Json::Value& row = rows[name];
        if (!row.isObject())
            continue;
        const Json::Value& signal = row["SignalName"];
        if (unidata::present(signal))
            signal_names_[name] = signal.asString();

        std::string alarm_id;
        for (const char* field : kFields) {
            const Json::Value& v = row[field];
            if (unidata::present(v))
                alarm_id += v.asString();
            else
                unidata::log(this->data_id_, " ", field, " is missing");
            alarm_id += ";";
        }
        const int level = this->threshold_levels_[name];
        const float value = this->threshold_values_[name];
        unidata::log("mobile:", name, ":", alarm_id, " level:", level, " value:", value);
        alarm_ids_[name] = alarm_id;
    }
}

template <typename Data, typename Protocol, int DataType>
void UniDataDevice<Data, Protocol, DataType>::LoadThresholdMaps(const Json::Value& settings)
{
    struct Group {
        const char* value_key;
        const char* recover_key;
        const char* level_key;
        const char* suffix;
        ThresholdTable UniDataDevice::*table;
    };
    static const Group kGroups[] = {
        {"UpValue", "UpReconverValue", "UpAlarmLevel", "001", &UniDataDevice::up_thresholds_},
        {"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002", &UniDataDevice::up2_thresholds_},
        {"LowValue", "LowReconverValue", "LowAlarmLevel", "003", &UniDataDevice::low_thresholds_},
        {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004",
         &UniDataDevice::low2_thresholds_},
    };

    std::lock_guard<std::mutex> lock(json_mutex_);
    for (const Group& g : kGroups)
        (this->*g.table).clear();

    const Json::Value& rows = settings["thresholdSetting"];
    if (!rows.isObject())
        return;
    for (const Json::Value& row : rows) {
        if (!row.isObject())
            continue;
        const Json::Value& id = row["ID"];
        if (!unidata::present(id))
            continue;
        const std::string id_text = id.asString();
        if (id_text.empty())
            continue;
        const Json::Value& signal = row["SignalName"];
        if (!unidata::present(signal))
            continue;
        const std::string signal_name = signal.asString();
        if (signal_name.empty())
            continue;
        for (const Group& g : kGroups)
            unidata::LoadThresholdRow(row, signal_name, id_text, g.value_key, g.recover_key,
                                      g.level_key, g.suffix, this->*g.table);
    }
}
