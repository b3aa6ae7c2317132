#pragma once

#include <vector>

#include "host/HostServices.h"

// A scripted Modbus transport: keeps each request for the test, which then
// answers it (or fails it) as the real master would, later and on its own.
class FakeTransport : public ModbusTransport {
public:
    struct Sent {
        SPModbus* dev;
        ModbusRequest request;
    };
    std::vector<Sent> requests;
    int result = 0; // what Submit answers

    int Submit(SPModbus& dev, const ModbusRequest& request) override
    {
        requests.push_back({&dev, request});
        return result;
    }

    static int Reply(SPModbus& dev, SPModbus::tab_type type, std::vector<uint16_t> regs)
    {
        return dev.deliver_reply(type, regs.data(), static_cast<unsigned>(regs.size()));
    }
};
