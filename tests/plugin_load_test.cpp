// Loads the built plug-in the way a host does: nothing of the plug-in is
// linked in, its code comes only through dlopen and get_providers.

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "host/Provider.h"
#include "host/SPModbus.h"
#include "support/CoutCapture.h"
#include "support/FakeTransport.h"
#include "support/RecordingHost.h"

namespace {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

// The plug-in's dynamic library, open for the test's lifetime.
class PluginLoad : public ::testing::Test {
protected:
    // A failed ASSERT here leaves SetUp and googletest then skips the test body, so each body may
    // call get_providers_ without a null check. TearDown still runs in that case.
    void SetUp() override
    {
        const char* path = std::getenv("FENTRA_PLUGIN");
        ASSERT_NE(path, nullptr) << "FENTRA_PLUGIN names the built plug-in";
        // RTLD_NOW resolves undefined functions at load time, so a plug-in with an unresolved
        // symbol fails here with a dlerror text instead of in the middle of a test. RTLD_LOCAL
        // keeps its symbols from satisfying those of libraries loaded later.
        lib_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << ::dlerror();
        void* entry = ::dlsym(lib_, "get_providers");
        ASSERT_NE(entry, nullptr) << ::dlerror();
        get_providers_ = reinterpret_cast<GetProviders>(entry);
    }

    // lib_ is null when SetUp failed before or in dlopen, hence the check. The locals of the test
    // body are gone by now, which matters because the code behind providers and devices is
    // unmapped with the library.
    void TearDown() override
    {
        if (lib_) {
            EXPECT_EQ(::dlclose(lib_), 0) << ::dlerror();
        }
    }

    // Points into the loaded library, so it is valid from the end of SetUp until dlclose.
    GetProviders get_providers_ = nullptr;

private:
    void* lib_ = nullptr;
};

// The packed stamp of a forwarded record as a time.
boost::posix_time::ptime Stamp(const std::vector<unsigned char>& record)
{
    // The year takes bytes 8 and 9 in the machine's byte order and is copied out, as the byte
    // buffer promises no alignment. Month, day, hour, minute and second follow with one byte each,
    // which ends the record at byte 14.
    uint16_t year = 0;
    std::memcpy(&year, &record[8], sizeof(year));
    return {boost::gregorian::date(year, record[10], record[11]),
            boost::posix_time::time_duration(record[12], record[13], record[14])};
}

TEST_F(PluginLoad, EachCallGivesOneNewProvider)
{
    const std::vector<std::shared_ptr<Provider>> first = get_providers_();
    const std::vector<std::shared_ptr<Provider>> second = get_providers_();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0], second[0]);
    EXPECT_EQ(first[0].use_count(), 1); // the library keeps no reference
    EXPECT_NE(std::dynamic_pointer_cast<SMDSPDeviceProvider>(first[0]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<SMDSPDeviceProvider>(second[0]), nullptr);
}

TEST_F(PluginLoad, DevicesOutliveTheirProviderAndPollThroughTheHost)
{
    std::vector<std::shared_ptr<Provider>> providers = get_providers_();
    ASSERT_EQ(providers.size(), 1u);
    std::shared_ptr<SMDSPDeviceProvider> provider =
        std::dynamic_pointer_cast<SMDSPDeviceProvider>(providers[0]);
    ASSERT_NE(provider, nullptr);
    SMDSPDevice* a = provider->create();
    SMDSPDevice* b = provider->create();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Two calls, two devices: cppcheck takes both calls for one value.
    // cppcheck-suppress knownConditionTrueFalse
    EXPECT_NE(a, b);
    // The vector and the cast pointer each hold a reference, so both must go before the devices
    // are used without their provider. The raw pointers from create() belong to the test, which
    // deletes them at the end.
    providers.clear();
    provider.reset(); // the devices stay in use

    for (SMDSPDevice* dev : {a, b}) {
        EXPECT_EQ(dev->DeviceType(), "fentra_m4");
        ASSERT_NE(dynamic_cast<SPModbus*>(dev), nullptr);
        EXPECT_EQ(dynamic_cast<SPModbus*>(dev)->baud_rate_, 9600);
    }

    CoutCapture out;
    RecordingHost host(&out);
    FakeTransport wire;
    SPModbus& modbus = *dynamic_cast<SPModbus*>(a);
    a->SetHostServices(&host);
    modbus.SetTransport(&wire);
    // Four different bytes make the byte order visible: the record below must start with 04 03 02
    // 01.
    a->data_id_ = 0x01020304;
    ASSERT_EQ(a->InitSetting(Json::Value(Json::objectValue)), 0);

    // No write yet: the write-result report gives -1.
    int32_t reported = 0;
    int used = 0;
    // reported starts at 0, so reading -1 proves that the call wrote it; used must be the size of
    // an int32_t.
    a->DeviceIoControl(999, nullptr, 0, &reported, sizeof(reported), used);
    EXPECT_EQ(reported, -1);
    EXPECT_EQ(used, 4);

    // The clock ticks in whole seconds, like the stamp in the record. Reading it before and after
    // the poll lets the comparison hold even if a second passes in between.
    const boost::posix_time::ptime before = boost::posix_time::second_clock::local_time();
    EXPECT_EQ(a->RefreshStatus(), 1);
    ASSERT_EQ(wire.requests.size(), 1u);
    EXPECT_EQ(wire.requests[0].dev, &modbus);
    EXPECT_EQ(wire.requests[0].request.function, 4);
    EXPECT_EQ(wire.requests[0].request.address, 0);
    EXPECT_EQ(wire.requests[0].request.count, 2);
    // As a signed 16-bit word 0xFF9C is -100, which in tenths is the -10.0 expected from the JSON
    // below; 600 gives 60.0. In the record they appear low byte first, as 9C FF and 58 02.
    EXPECT_EQ(FakeTransport::Reply(modbus, SPModbus::TAB_INPUT_REGISTERS, {0xFF9C, 600}), 0);
    const boost::posix_time::ptime after = boost::posix_time::second_clock::local_time();

    EXPECT_EQ(host.Named("SendSP"), (std::vector<std::string>{"SendSP 5156 15 0"}));
    ASSERT_EQ(host.sent.size(), 1u);
    const std::vector<unsigned char>& record = host.sent[0];
    ASSERT_EQ(record.size(), 15u);
    EXPECT_EQ(std::vector<unsigned char>(record.begin(), record.begin() + 8),
              (std::vector<unsigned char>{0x04, 0x03, 0x02, 0x01, 0x9C, 0xFF, 0x58, 0x02}));
    EXPECT_LE(before, Stamp(record));
    EXPECT_LE(Stamp(record), after);
    EXPECT_EQ(host.history, host.sent);

    char text[256] = {};
    // The size passed is one less than the zeroed buffer, so a terminator remains whatever is
    // written. The parser is given exactly the used bytes.
    ASSERT_EQ(a->DeviceIoControl(801, nullptr, 0, text, sizeof(text) - 1, used), 0);
    Json::Value values;
    ASSERT_TRUE(Json::Reader().parse(std::string(text, static_cast<std::size_t>(used)), values));
    EXPECT_EQ(values["温度值"].asDouble(), -10.0);
    EXPECT_EQ(values["湿度值"].asDouble(), 60.0);
    EXPECT_EQ(dynamic_cast<SPModbus*>(b)->request_kind_, 0); // the other device is apart

    // Both devices must go before TearDown closes the library that holds their destructors. host
    // and wire, which the first device was given, are still alive here.
    delete a; // through the host's virtual destructor
    delete b;
}

} // namespace
