/*
 * Adds a serial-port layer to the host's data device. Reset, OpenPort and RefreshStatus go to the
 * host services, while the other operations are defaults for derived devices to override.
 */
#pragma once

#include "HostApi.h"
#include "SMDVDevice.h"

// The host's serial-port device.
class SMD_HOST_API SMDSPDevice : public SMDVDevice {
public:
    SMDSPDevice();
    ~SMDSPDevice() override;

    int Reset() override;
    virtual int RefreshStatus();
    virtual int process(unsigned char* data, unsigned int len);
    virtual bool IsProcessing() const;
    virtual bool IsStalled() const;
    virtual int SendData(const unsigned char* data, unsigned int len);
    virtual int SendParityData(const unsigned char* data, unsigned int len);
    virtual int OpenPort();
    virtual int ClosePort();
};
