// The host's device chain: every service a device calls goes to its
// HostServices back-end.
#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/HostServices.h"
#include "host/SMDController.h"
#include "host/SMDSPDevice.h"
#include "host/ttime.h"

// Copies the calendar fields as they stand, without any time zone conversion, and drops fractions
// of a second: 2024-03-05 14:07:09.8 becomes 2024, 3, 5, 14, 7, 9.
ttime get_ttime(boost::posix_time::ptime t)
{
    ttime out{};
    // Special values have no calendar fields, so the zeroed result is returned before any field is
    // read.
    if (t.is_special())
        return out;
    const auto date = t.date();
    const auto tod = t.time_of_day();
    out.year = static_cast<uint16_t>(date.year());
    out.month = static_cast<uint8_t>(date.month().as_number());
    out.day = static_cast<uint8_t>(date.day());
    out.hour = static_cast<uint8_t>(tod.hours());
    out.minute = static_cast<uint8_t>(tod.minutes());
    out.second = static_cast<uint8_t>(tod.seconds());
    return out;
}

// VDeviceInterface -----------------------------------------------------------

int VDeviceInterface::LoadFromCache(const unsigned char*, int) { return 0; }

// -1 means the code is not served. SMDVDevice overrides this to ask the host services instead.
int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int&) { return -1; }

void VDeviceInterface::RoundDone() {}

VDeviceInterface::~VDeviceInterface() = default;

// SMDVDevice -----------------------------------------------------------------

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

// Picks the back-end anew on every call, so SetHostServices takes effect from the next service
// call. The device does not own the back-end, which must stay alive as long as it is set here.
HostServices& SMDVDevice::Services() const
{
    // One do-nothing object, built on first use, is shared by all devices without a back-end, so
    // callers always get a valid reference.
    static HostServices none;
    return services_ ? *services_ : none;
}

int SMDVDevice::Reset() { return 0; }
int SMDVDevice::InitV() { return 0; }
int SMDVDevice::Init() { return 0; }
int SMDVDevice::InitSetting(const Json::Value&) { return 0; }
// Exact, case-sensitive match; an empty type matches as long as device_type_ has not been set.
bool SMDVDevice::IsSupportDevice(const std::string& type) const { return type == device_type_; }

// Like the other forwarders below, this passes the device itself, so one back-end can serve many
// devices and tell them apart.
int SMDVDevice::SendSP(int data_type, const unsigned char* data, unsigned int len, bool delayed)
{
    return Services().SendSP(*this, data_type, data, len, delayed);
}

int SMDVDevice::SendDelayData(const unsigned char*, unsigned int) { return 0; }
// These commands and digital reads fail with -1 until a derived class serves them.
int SMDVDevice::SendDoData(int, int) { return -1; }
int SMDVDevice::ReadDi(int) { return -1; }
float SMDVDevice::ReadAi(int) { return 0.0f; }
float SMDVDevice::Get_SP_Value(int) { return 0.0f; }

// out_used is written only if the back-end does so; its default leaves it untouched, so a caller
// should set it beforehand.
int SMDVDevice::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                                int& out_used)
{
    return Services().DeviceIoControl(*this, code, in, in_len, out, out_len, out_used);
}

int SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len)
{
    return Services().SaveDeviceHistory(*this, data, len);
}

int SMDVDevice::CheckThreshold(const std::string& id, const std::string& name,
                               const float& value, int flag)
{
    return Services().CheckThreshold(*this, id, name, value, flag);
}

int SMDVDevice::CheckThresholdBool(int level, const std::string& key, const std::string& alarm_id,
                                   const std::string& value_text, const std::string& message,
                                   bool active, unsigned short flag)
{
    return Services().CheckThresholdBool(*this, level, key, alarm_id, value_text, message, active,
                                         flag);
}

// Works on the list it is given, not on batch_rules_; a caller wanting the queued rules must pass
// them.
unsigned char SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules)
{
    return Services().DoBatchCheckThreshold(*this, rules);
}

int SMDVDevice::CheckAOReport(const std::string& id, float value)
{
    return Services().CheckAOReport(*this, id, value);
}

// SMDSPDevice ----------------------------------------------------------------

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

// Replaces the base no-op, so a derived class that overrides Reset must call this version to keep
// the host informed.
int SMDSPDevice::Reset() { return Services().Reset(*this); }
int SMDSPDevice::RefreshStatus() { return Services().RefreshStatus(*this); }
int SMDSPDevice::process(unsigned char*, unsigned int) { return 0; }
bool SMDSPDevice::IsProcessing() const { return false; }
bool SMDSPDevice::IsStalled() const { return false; }
int SMDSPDevice::SendData(const unsigned char*, unsigned int) { return -1; }
int SMDSPDevice::SendParityData(const unsigned char*, unsigned int) { return -1; }
int SMDSPDevice::OpenPort() { return Services().OpenPort(*this); }
// Unlike OpenPort, closing has no host service behind it, so the back-end does not see this call.
int SMDSPDevice::ClosePort() { return 0; }

// SMDController --------------------------------------------------------------

SMDController::SMDController() = default;
SMDController::~SMDController() = default;
