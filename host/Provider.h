#pragma once

#include "HostApi.h"

class SMDSPDevice;

// Factories that cross the plug-in boundary. They have no data members and
// inline destructors, so each side carries its own copy of their type
// information and the dynamic linker merges them.
class SMD_HOST_API Provider {
public:
    virtual ~Provider() = default;
};

// Provider of serial-port devices.
class SMD_HOST_API SMDSPDeviceProvider : public Provider {
public:
    ~SMDSPDeviceProvider() override = default;
    // A new device; the caller owns it and deletes it through its virtual destructor.
    virtual SMDSPDevice* create() const = 0;
};
