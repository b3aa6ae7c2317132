#pragma once

#include <memory>
#include <vector>

#include "host/Provider.h"

class SMDSPDevice;

// Makes one FENTRA_M4 device per create() call; keeps nothing of its own.
class FENTRA_M4Provider : public SMDSPDeviceProvider {
public:
    ~FENTRA_M4Provider() override;
    SMDSPDevice* create() const override;
};

// The plug-in's entry point: a new, independent provider list on every call.
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();
