#pragma once

#include <string>

#include "support/FakeTransport.h"
#include "support/RecordingHost.h"

// A FakeTransport that also notes each request in the host's call list
// ("Submit 6"), so a test sees requests in order with the host services and
// the log lines around them.
class TracingTransport : public FakeTransport {
public:
    explicit TracingTransport(RecordingHost& host) : host_(host) {}

    int Submit(SPModbus& dev, const ModbusRequest& request) override
    {
        host_.Sync();
        host_.calls.push_back("Submit " + std::to_string(request.function));
        kind_at_submit = dev.request_kind_;
        return FakeTransport::Submit(dev, request);
    }

    int kind_at_submit = 0; // request_kind_ when the last request left

private:
    RecordingHost& host_;
};
