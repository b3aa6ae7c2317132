/*
 * Checks the byte layout of the 15-byte record, the packing of a time, and how a device takes a
 * record back from cached bytes. SampleRecord supplies one known record and Bytes exposes a
 * device's record as raw bytes, so state is compared byte by byte. A load with a wrong length or a
 * null buffer must return 0 and leave record, ready flag and host untouched. A good one returns 1
 * and completes a round, seen in what RecordingHost collects.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/CoutCapture.h"
#include "support/RecordingHost.h"
#include "support/TestClock.h"
#include "support/TestDevice.h"

namespace {

std::vector<unsigned char> Bytes(const FENTRA_M4_Data_t& d)
{
    const auto* p = reinterpret_cast<const unsigned char*>(&d);
    return {p, p + sizeof(d)};
}

// Multi-byte fields are stored low byte first: 0x9C, 0xFF is 0xFF9C, or -100 as a signed 16-bit
// value, and 0xE4, 0x07 is 0x07E4, or 2020.
std::vector<unsigned char> SampleRecord()
{
    // data id 0x01020304, temperature -100, humidity 600, 2020-02-29 23:59:58
    return {0x04, 0x03, 0x02, 0x01, 0x9C, 0xFF, 0x58, 0x02, 0xE4, 0x07, 2, 29, 23, 59, 58};
}

TEST(Record, FieldsSitAtTheirOffsetsInNativeOrder)
{
    FENTRA_M4_Data_t d;
    // The temporary vector lives until the end of this statement, so its data stays valid for the
    // copy.
    std::memcpy(&d, SampleRecord().data(), sizeof(d));
    EXPECT_EQ(d.data_id, 0x01020304u);
    EXPECT_EQ(d.temperature, -100);
    EXPECT_EQ(d.humidity, 600);
    EXPECT_EQ(d.update_time.year, 2020);
    EXPECT_EQ(d.update_time.month, 2);
    EXPECT_EQ(d.update_time.day, 29);
    EXPECT_EQ(d.update_time.hour, 23);
    EXPECT_EQ(d.update_time.minute, 59);
    EXPECT_EQ(d.update_time.second, 58);
}

TEST(GetTtime, PacksLocalTimeAndZeroesSpecialValues)
{
    const ttime t = get_ttime(boost::posix_time::time_from_string("2024-03-05 07:04:09"));
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 5);
    EXPECT_EQ(t.hour, 7);
    EXPECT_EQ(t.minute, 4);
    EXPECT_EQ(t.second, 9);
    // A default-constructed ptime is not-a-date-time, so it has no fields to pack.
    const ttime none = get_ttime(boost::posix_time::ptime());
    const unsigned char zero[7] = {};
    EXPECT_EQ(std::memcmp(&none, zero, 7), 0);
}

TEST(UniDataDevice, StartsEmpty)
{
    TestDevice dev;
    // Vectors of different length compare unequal, so this also fixes the record size at 15.
    EXPECT_EQ(Bytes(dev.data_), std::vector<unsigned char>(15, 0));
    EXPECT_EQ(dev.b_mode_, 1);
    EXPECT_TRUE(dev.json_.isNull());
    EXPECT_TRUE(dev.json_time_.is_not_a_date_time());
    EXPECT_TRUE(dev.alarm_ids_.empty());
    EXPECT_TRUE(dev.signal_names_.empty());
    EXPECT_TRUE(dev.ini_alarms_.empty());
    EXPECT_TRUE(dev.ai_signals_.empty());
    EXPECT_TRUE(dev.up_thresholds_.empty());
    EXPECT_TRUE(dev.up2_thresholds_.empty());
    EXPECT_TRUE(dev.low_thresholds_.empty());
    EXPECT_TRUE(dev.low2_thresholds_.empty());
    EXPECT_FALSE(dev.data_ready_);
}

TEST(UniDataDevice, LoadFromCacheRefusesOtherLengths)
{
    RecordingHost host;
    TestDevice dev(&host);
    const std::vector<unsigned char> rec = SampleRecord();
    // The buffer always holds 16 bytes, so only the stated length is wrong and even 16 stays
    // within it.
    for (int len : {0, 14, 16}) {
        std::vector<unsigned char> buf(rec);
        buf.resize(16, 0xAA);
        EXPECT_EQ(dev.LoadFromCache(buf.data(), len), 0) << len;
    }
    // The length is right here, so the null pointer alone must cause the refusal.
    EXPECT_EQ(dev.LoadFromCache(nullptr, 15), 0);
    EXPECT_EQ(dev.LoadFromCache(std::string(14, 'x')), 0);
    EXPECT_EQ(Bytes(dev.data_), std::vector<unsigned char>(15, 0));
    EXPECT_FALSE(dev.data_ready_);
    EXPECT_TRUE(host.calls.empty());
}

TEST(UniDataDevice, LoadFromCacheRestoresAndCompletesOneRound)
{
    TestClock clock;
    TestClock::local() = boost::posix_time::time_from_string("2026-12-18 10:20:30");
    CoutCapture out;
    RecordingHost host(&out);
    TestDevice dev(&host);
    const std::vector<unsigned char> rec = SampleRecord();

    EXPECT_EQ(dev.LoadFromCache(rec.data(), 15), 1);

    EXPECT_TRUE(dev.data_ready_);
    EXPECT_EQ(dev.data_.data_id, 0x01020304u);
    EXPECT_EQ(dev.data_.temperature, -100);
    EXPECT_EQ(dev.data_.humidity, 600);
    // Re-stamped with the round's time, then forwarded and stored.
    const std::vector<unsigned char> stamped = {0x04, 0x03, 0x02, 0x01, 0x9C, 0xFF, 0x58, 0x02,
                                                0xEA, 0x07, 12,   18,   10,   20,   30};
    // Only the last seven bytes differ from the sample: the year 2026 is 0x07EA, stored as 0xEA,
    // 0x07.
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0], stamped);
    ASSERT_EQ(host.history.size(), 1u);
    EXPECT_EQ(host.history[0], stamped);
    EXPECT_EQ(dev.data_time_, TestClock::local());
}

TEST(UniDataDevice, StringFormForwardsToBytes)
{
    RecordingHost host;
    TestDevice dev(&host);
    const std::vector<unsigned char> rec = SampleRecord();
    CoutCapture out;
    EXPECT_EQ(dev.LoadFromCache(std::string(rec.begin(), rec.end())), 1);
    // The single send shows that the string form completes a round too.
    EXPECT_EQ(host.Named("SendSP").size(), 1u);
}

} // namespace
