#pragma once

#include <string>
#include <vector>

#include "HostApi.h"
#include "SPModbus.h"

// Back-end of the host services that a device calls. The reference host
// routes every service here, so the gateway and the tests can see and answer
// each call. The defaults do nothing and report success (0).
class SMD_HOST_API HostServices {
public:
    virtual ~HostServices();

    virtual int SendSP(SMDVDevice& dev, int data_type, const unsigned char* data,
                       unsigned int len, bool delayed);
    virtual int SaveDeviceHistory(SMDVDevice& dev, const unsigned char* data, unsigned int len);
    virtual int CheckThreshold(SMDVDevice& dev, const std::string& id, const std::string& name,
                               float value, int flag);
    virtual int CheckThresholdBool(SMDVDevice& dev, int level, const std::string& key,
                                   const std::string& alarm_id, const std::string& value_text,
                                   const std::string& message, bool active, unsigned short flag);
    virtual unsigned char DoBatchCheckThreshold(SMDVDevice& dev,
                                                const std::vector<rule_value>& rules);
    virtual int CheckAOReport(SMDVDevice& dev, const std::string& id, float value);
    virtual int Reset(SMDSPDevice& dev);
    virtual int OpenPort(SMDSPDevice& dev);
    virtual int RefreshStatus(SMDSPDevice& dev);
    // The host's generic control handler; the default serves no code (-1).
    virtual int DeviceIoControl(SMDVDevice& dev, int code, const void* in, int in_len, void* out,
                                int out_len, int& out_used);
};

// Carries a device's Modbus requests to the wire. Submit must not block on
// the reply: it queues or sends the request and returns; the reply is handed
// back through SPModbus::deliver_reply or SPModbus::deliver_error.
class SMD_HOST_API ModbusTransport {
public:
    virtual ~ModbusTransport();
    // 0 when accepted, -1 when refused.
    virtual int Submit(SPModbus& dev, const ModbusRequest& request) = 0;
};
