/*
 * Feeds register replies to the sensor driver and checks what comes out on its three sides: its
 * own fields, the log of calls made to the host, and the JSON it publishes. The fixture's device,
 * host log, transport and clock are shared by the steps of a test, so loops clear the logs before
 * the action they check. A poll stamps its round from TestClock::local(), which is why tests set
 * that clock before polling. Control requests go in through DeviceIoControl, and the matching
 * reply is then handed over with FakeTransport::Reply.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/JsonText.h"
#include "support/SensorFixture.h"
#include "support/TempWorkDir.h"

using namespace fentra_m4;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using Calls = std::vector<std::string>;

namespace {

// What a value query answers: the message of its std::out_of_range.
std::string Answer(const VDeviceInterface& dev, unsigned int index, const std::string& name)
{
    // The value itself is dropped. A query that returns normally gives "a value", which matches no
    // expected message, and an exception of another type escapes and fails the test.
    try {
        dev.Get_Value(index, name);
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "a value";
}

TEST(Sensor, NewDeviceHasTheSensorDefaults)
{
    FENTRA_M4 dev;
    EXPECT_EQ(dev.DeviceType(), "fentra_m4");
    EXPECT_EQ(dev.baud_rate_, 9600);
    EXPECT_EQ(dev.serial_flag_, 1);
    EXPECT_EQ(dev.ctrl_result_, -1);
    EXPECT_EQ(dev.ctrl_expect_, -1);
}

using SensorSettings = InTempDir<SensorTest>;

TEST_F(SensorSettings, InitSettingStoresTheDataIdAndReturnsTheHostResult)
{
    dev.data_id_ = 0x01020304;
    EXPECT_EQ(dev.InitSetting(ParseJson(R"({"serial":{"baud":19200}})")), 0);
    EXPECT_EQ(dev.data_.data_id, 0x01020304u);
    EXPECT_EQ(dev.baud_rate_, 19200);
    // A text where the baud rate should be a number makes the call return -1.
    EXPECT_EQ(dev.InitSetting(ParseJson(R"({"serial":{"baud":"fast"}})")), -1);
}

TEST_F(SensorTest, RefreshStatusAsksForBothInputRegistersAndReturns1)
{
    // The driver returns 1 whether the transport accepted the request or not, so both results run
    // the same checks. The logs are cleared for each pass, or the second would count two requests.
    for (int transport_result : {0, -1}) {
        SCOPED_TRACE(transport_result);
        host.calls.clear();
        wire.requests.clear();
        wire.result = transport_result;
        EXPECT_EQ(dev.RefreshStatus(), 1);
        EXPECT_EQ(host.calls, (Calls{"RefreshStatus", "Submit 4"}));
        // The kind is set before the request leaves: a reply may come at once.
        EXPECT_EQ(wire.kind_at_submit, 11);
        EXPECT_EQ(dev.request_kind_, 11);
        ASSERT_EQ(wire.requests.size(), 1u);
        EXPECT_EQ(wire.requests[0].request.address, 0);
        EXPECT_EQ(wire.requests[0].request.count, 2);
    }
}

TEST_F(SensorTest, PollReplyFillsTheRecordAndCompletesOneRound)
{
    dev.data_id_ = 0x01020304;
    // InitSetting is not called here, so the id it would copy into the record is put there by
    // hand.
    dev.data_.data_id = dev.data_id_;
    EXPECT_EQ(Poll(-100, 600), 0);

    EXPECT_EQ(dev.data_.temperature, -100);
    EXPECT_EQ(dev.data_.humidity, 600);
    EXPECT_EQ(dev.RoundsDone(), 1u);
    EXPECT_EQ(host.Named("SendSP"), (Calls{"SendSP 5156 15 0"}));
    EXPECT_EQ(host.Named("SaveDeviceHistory"), (Calls{"SaveDeviceHistory 15"}));
    // Native order throughout, stamped 2025-01-01 00:00:00.
    const std::vector<unsigned char> record = {0x04, 0x03, 0x02, 0x01, 0x9C, 0xFF, 0x58, 0x02,
                                               0xE9, 0x07, 1,    1,    0,    0,    0};
    // On a little-endian machine the low byte comes first: -100 is 0xFF9C and gives 9C FF, 600 is
    // 0x0258 and gives 58 02, 2025 is 0x07E9 and gives E9 07. The sizes 4 + 2 + 2 + 7 add up to
    // the 15 in the host calls above.
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0], record);
    EXPECT_EQ(Published(kKeyTemperature), -10.0);
    EXPECT_EQ(Published(kKeyHumidity), 60.0);
}

TEST_F(SensorTest, PublishesTheSinglePrecisionQuotientWidened)
{
    // The raw tenths are divided in float and only then widened to double. 253 gives
    // 25.299999237060546875, where a division in double would give 25.3 and fail the exact
    // comparison; -105 gives -10.5, which both types hold exactly.
    const struct {
        int16_t raw;
        double published;
    } cases[] = {
        {-32768, -3276.800048828125}, {32767, 3276.699951171875}, {253, 25.299999237060546875},
        {-105, -10.5},                {0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // Each case gets a stamp of its own; rounds that share a second have their own test below.
        TestClock::local() += seconds(1);
        Poll(c.raw, c.raw);
        EXPECT_EQ(Published(kKeyTemperature), c.published);
        EXPECT_EQ(Published(kKeyHumidity), c.published);
    }
}

TEST_F(SensorTest, UpdateTimeIsPlainDecimalWithoutPadding)
{
    const struct {
        const char* at;
        const char* text;
    } cases[] = {
        {"2025-01-01 00:00:00", "2025-1-1 0:0:0"},
        {"2024-03-05 07:04:09", "2024-3-5 7:4:9"},
        {"2099-12-31 23:59:59", "2099-12-31 23:59:59"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        // Set before the poll, because the published text shows the time of the round.
        TestClock::local() = time_from_string(c.at);
        Poll(1, 1);
        EXPECT_EQ(dev.json_[kKeyUpdateTime].asString(), c.text);
    }
}

TEST_F(SensorTest, SingleWriteIsConfirmedOnlyByTheValueWritten)
{
    Poll(-100, 600);
    // The request below carries 5 as its second word. A reply repeating 5 gives result 1, any
    // other value, here 6, gives 3.
    const struct {
        uint16_t reply;
        int result;
    } cases[] = {{5, 1}, {6, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const uint16_t in[2] = {0x0010, 5};
        int used = 0;
        ASSERT_EQ(dev.DeviceIoControl(206, in, sizeof(in), nullptr, 0, used), 0);
        // Taken after the request and before the reply, so the comparison below isolates what the
        // reply does to the record.
        const std::vector<unsigned char> record = Record();
        host.calls.clear();
        EXPECT_EQ(FakeTransport::Reply(dev, SPModbus::TAB_WRITE_REGISTER, {c.reply}), 0);
        EXPECT_EQ(dev.ctrl_result_, c.result);
        EXPECT_EQ(host.calls, (Calls{"Reset"})); // once, and no round
        EXPECT_EQ(Record(), record);
    }
}

TEST_F(SensorTest, MultipleWriteIsConfirmedByFunction16AndTheCount)
{
    Poll(-100, 600);
    // The request is four words, the first followed by three values, so only function 16 with
    // count 3 gives result 1. A wrong function and a wrong count are tried one at a time, and each
    // gives 3.
    const struct {
        uint16_t function;
        uint16_t count;
        int result;
    } cases[] = {{16, 3, 1}, {17, 3, 3}, {16, 2, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.function << "/" << c.count);
        const uint16_t in[4] = {0x0020, 1, 2, 3};
        int used = 0;
        ASSERT_EQ(dev.DeviceIoControl(210, in, sizeof(in), nullptr, 0, used), 0);
        const std::vector<unsigned char> record = Record();
        host.calls.clear();
        EXPECT_EQ(
            FakeTransport::Reply(dev, SPModbus::TAB_WRITE_REGISTERS, {c.function, c.count}), 0);
        EXPECT_EQ(dev.ctrl_result_, c.result);
        EXPECT_EQ(host.calls, (Calls{"Reset"}));
        EXPECT_EQ(Record(), record);
    }
}

TEST_F(SensorTest, RepliesToRequestsPassedToTheHostChangeNothing)
{
    Poll(-100, 600);
    // For these kinds the reply handler returns 1 instead of the 0 of a handled reply. The words
    // 16 and 1 differ from the polled -100 and 600, so a reply wrongly taken for a poll would show
    // in the record.
    for (int kind : {310, 320, 0}) {
        SCOPED_TRACE(kind);
        dev.request_kind_ = kind;
        dev.ctrl_result_ = 1;
        const std::vector<unsigned char> record = Record();
        host.calls.clear();
        EXPECT_EQ(FakeTransport::Reply(dev, SPModbus::TAB_INPUT_REGISTERS, {16, 1}), 1);
        EXPECT_EQ(Record(), record);
        EXPECT_EQ(dev.ctrl_result_, 1);
        EXPECT_EQ(dev.RoundsDone(), 1u);
        EXPECT_TRUE(host.calls.empty());
    }
}

TEST_F(SensorTest, ValueQueryAnswersWithTheStateOfTheData)
{
    EXPECT_EQ(Answer(dev, 0, kKeyTemperature), "数据未就绪");
    EXPECT_EQ(Answer(dev, 7, "anything"), "数据未就绪");

    Poll(-100, 600);
    const boost::posix_time::ptime polled = TestClock::local();
    // Ages in seconds since the poll. Data stays fresh up to and including 60 and has timed out at
    // 61; a clock set back by 5 still counts as fresh. 86400 is a whole day, which a comparison of
    // the time of day alone would take for age 0. Fresh data still ends in an exception, the one
    // for an unsupported variable.
    const struct {
        long age;
        const char* answer;
    } cases[] = {
        {0, "不支持变量"},  {60, "不支持变量"},    {61, "数据已超时"},
        {-5, "不支持变量"}, {86400, "数据已超时"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        // Counted from the poll each time, so the ages do not add up over the cases.
        TestClock::local() = polled + seconds(c.age);
        EXPECT_EQ(Answer(dev, 0, kKeyTemperature), c.answer);
    }
}

TEST_F(SensorTest, EveryRoundIsPublishedAlsoWithinOneSecond)
{
    // Both rounds carry the same stamp. If rendering were skipped whenever the stamp had not
    // moved, 10.0 and 20.0 would stay published.
    Poll(100, 200);
    Poll(300, 400); // same one-second stamp as the first
    EXPECT_EQ(Published(kKeyTemperature), 30.0);
    EXPECT_EQ(Published(kKeyHumidity), 40.0);
    EXPECT_EQ(dev.json_time_, dev.data_time_);
}

TEST_F(SensorTest, FourLevelChecksSeeTheSecondRoundOfASecond)
{
    dev.b_mode_ = 5;
    dev.up_thresholds_[kKeyTemperature] = ThresholdEntry("T001", 50.0f, 45.0f, false, 2);
    Poll(100, 0);
    // 100 is 10.0, under the limit of 50, and 600 is 60.0, over it. The last check logged must
    // therefore report 60.
    Poll(600, 0); // a spike within the same second
    EXPECT_EQ(host.Named("CheckThresholdBool").back(),
              "CheckThresholdBool 2 温度值 T001 60 [当前值60高于阈值:50] 1 1");
}

TEST_F(SensorTest, RenderingWithoutANewRoundChangesNothing)
{
    Poll(-100, 600);
    const Json::Value published = dev.json_;
    const boost::posix_time::ptime stamp = dev.json_time_;
    // Both the record and the clock move without a reply, so a render that looked at either
    // instead of at completed rounds would change the JSON or its stamp.
    dev.data_.temperature = 999; // not a round
    TestClock::local() += seconds(5);
    dev.GenJsonData();
    EXPECT_EQ(dev.json_, published);
    EXPECT_EQ(dev.json_time_, stamp);
}

TEST_F(SensorTest, RenderingOutsideRoundsPublishesOnlyCompletedRounds)
{
    dev.b_mode_ = 2; // rounds do not render in this mode
    // No round has completed, so the JSON stays null instead of showing a record that was never
    // filled.
    dev.GenJsonData();
    EXPECT_TRUE(dev.json_.isNull());
    Poll(-100, 600);
    EXPECT_TRUE(dev.json_.isNull());
    dev.GenJsonData();
    EXPECT_EQ(Published(kKeyTemperature), -10.0);
    EXPECT_EQ(dev.json_[kKeyUpdateTime].asString(), "2025-1-1 0:0:0");
}

TEST(DoMemcpy, SwapsTheTwo16BitHalves)
{
    const unsigned char src[5] = {0xEE, 1, 2, 3, 4};
    // The 0xAA bytes on both sides show a write outside the four bytes, and the 0xEE before the
    // source shows a read that starts too early. 1 2 3 4 becomes 3 4 1 2: the halves trade places
    // while the bytes inside each keep their order.
    unsigned char dst[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    do_memcpy(src + 1, dst + 1); // unaligned on purpose
    EXPECT_EQ(std::vector<unsigned char>(dst, dst + 6),
              (std::vector<unsigned char>{0xAA, 3, 4, 1, 2, 0xAA}));
}

} // namespace
