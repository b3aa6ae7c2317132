/*
 * Gives every host service a default answer that ignores its arguments and keeps no state.
 * SMDVDevice::Services falls back on a plain instance, and a real back-end inherits these answers
 * for services it does not override.
 */
#include "host/HostServices.h"

HostServices::~HostServices() = default;

int HostServices::SendSP(SMDVDevice&, int, const unsigned char*, unsigned int, bool) { return 0; }
int HostServices::SaveDeviceHistory(SMDVDevice&, const unsigned char*, unsigned int) { return 0; }
int HostServices::CheckThreshold(SMDVDevice&, const std::string&, const std::string&, float, int)
{
    return 0;
}
int HostServices::CheckThresholdBool(SMDVDevice&, int, const std::string&, const std::string&,
                                     const std::string&, const std::string&, bool, unsigned short)
{
    return 0;
}
unsigned char HostServices::DoBatchCheckThreshold(SMDVDevice&, const std::vector<rule_value>&)
{
    return 0;
}
int HostServices::CheckAOReport(SMDVDevice&, const std::string&, float) { return 0; }
int HostServices::Reset(SMDSPDevice&) { return 0; }
int HostServices::OpenPort(SMDSPDevice&) { return 0; }
int HostServices::RefreshStatus(SMDSPDevice&) { return 0; }
// Fails, unlike the other defaults, so a caller can tell an unserved code from a handled one.
int HostServices::DeviceIoControl(SMDVDevice&, int, const void*, int, void*, int, int&)
{
    return -1;
}

ModbusTransport::~ModbusTransport() = default;
