#pragma once

#include "HostApi.h"

// The host's controller object (the gateway itself). Devices do not use it;
// it is declared so the contract is complete.
class SMD_HOST_API SMDController {
public:
    SMDController();
    virtual ~SMDController();
};
