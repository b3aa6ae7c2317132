#pragma once

#include "support/TestDevice.h"

// A bare data device as the host hands it over for configuration: data id
// 42 and the driver's device type, which name the threshold-file candidates.
class ConfiguredDevice : public TestDevice {
public:
    static constexpr unsigned kDataId = 42;

    explicit ConfiguredDevice(RecordingHost* host = nullptr) : TestDevice(host)
    {
        data_id_ = kDataId;
        device_type_ = "fentra_m4";
    }

    // The data id as the record holds it (a packed field, so by value).
    unsigned RecordId() const { return data_.data_id; }
};
