#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "HostApi.h"
#include "VDeviceInterface.h"

class HostServices;

// One batched threshold rule, filled in by the host before a round.
struct SMD_HOST_API rule_value {
    std::string id;     // alarm id the rule raises
    std::string name;   // signal the rule watches
    float value = 0.0f; // the signal's value when the rule was queued
    float limit = 0.0f; // the rule's limit
    bool above = true;  // true: alarm when value > limit; false: when value < limit
};

// The host's data device: forwarding, history, thresholds and change reports.
class SMD_HOST_API SMDVDevice : public VDeviceInterface {
public:
    // Change-report setting of one signal.
    struct BAOSetting {
        bool delta_on = false;
        float delta = 0.0f;
        bool percent_on = false;
        float percent = 0.0f;
        bool period_on = false;
        float period_min = 0.0f;
        uint32_t last_time = 0;
        float last_value = 0.0f;
    };

    SMDVDevice();
    ~SMDVDevice() override;

    virtual int Reset();
    virtual int InitV();
    virtual int Init();
    virtual int InitSetting(const Json::Value& settings);
    virtual bool IsSupportDevice(const std::string& type) const;
    virtual VDeviceInterface* GetChildVDevice(unsigned int /*index*/) { return nullptr; }
    virtual std::vector<VDeviceInterface*> GetAllChildVDevices() { return {}; }
    virtual int SendSP(int data_type, const unsigned char* data, unsigned int len, bool delayed);
    virtual int SendDelayData(const unsigned char* data, unsigned int len);
    virtual int SendDoData(int index, int value);
    virtual int ReadDi(int index);
    virtual float ReadAi(int index);
    virtual float Get_SP_Value(int index);

    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                        int& out_used) override;

    int SaveDeviceHistory(const unsigned char* data, unsigned int len);
    int CheckThreshold(const std::string& id, const std::string& name, const float& value,
                       int flag);
    int CheckThresholdBool(int level, const std::string& key, const std::string& alarm_id,
                           const std::string& value_text, const std::string& message,
                           bool active, unsigned short flag);
    unsigned char DoBatchCheckThreshold(const std::vector<rule_value>& rules);
    int CheckAOReport(const std::string& id, float value);

    // Where this device's host services go; null selects services that do nothing.
    void SetHostServices(HostServices* services) { services_ = services; }
    HostServices& Services() const;

    std::map<std::string, BAOSetting> ao_settings_;
    uint16_t comm_state_ = 0;
    boost::posix_time::ptime data_time_;
    bool data_ready_ = false;
    std::vector<rule_value> batch_rules_;
    unsigned char alarm_flag_ = 0;
    std::map<std::string, int> threshold_levels_;
    std::map<std::string, float> threshold_values_;

private:
    HostServices* services_ = nullptr;
};
