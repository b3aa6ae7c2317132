#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "device/FENTRA_M4.h"
#include "support/CoutCapture.h"
#include "support/RecordingHost.h"
#include "support/TestClock.h"
#include "support/TracingTransport.h"

// One sensor on a scripted line. Its host services, its requests and its log
// lines are recorded in one ordered list (host.calls), and it reads the
// test's clock (2025-01-01 00:00:00 unless a test moves it).
class SensorTest : public ::testing::Test {
protected:
    SensorTest()
    {
        dev.SetHostServices(&host);
        dev.SetTransport(&wire);
    }

    // Starts a poll and answers it with two raw register values.
    int Poll(int16_t temperature, int16_t humidity)
    {
        dev.RefreshStatus();
        return FakeTransport::Reply(dev, SPModbus::TAB_INPUT_REGISTERS,
                                    {static_cast<uint16_t>(temperature),
                                     static_cast<uint16_t>(humidity)});
    }

    // A published number, read without adding the member.
    double Published(const char* key) const
    {
        const Json::Value& v = static_cast<const Json::Value&>(dev.json_)[key];
        EXPECT_TRUE(v.isDouble()) << key << " is not published as a number";
        return v.asDouble();
    }

    std::vector<unsigned char> Record() const
    {
        const auto* p = reinterpret_cast<const unsigned char*>(&dev.data_);
        return {p, p + sizeof(dev.data_)};
    }

    TestClock clock;
    CoutCapture out;
    RecordingHost host{&out};
    TracingTransport wire{host};
    FENTRA_M4 dev;
};
