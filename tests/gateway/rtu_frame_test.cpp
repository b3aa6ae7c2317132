// Request limits, request frames and reply checks of the RTU master, and the
// worker's handling of requests that never reach a line.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/rtu/RtuMaster.h"
#include "rtu_support.h"

using namespace gateway;

namespace {

ModbusRequest Req(uint8_t fn, uint16_t address, uint16_t count, std::vector<uint16_t> values = {})
{
    ModbusRequest r;
    r.function = fn;
    r.address = address;
    r.count = count;
    r.values = std::move(values);
    return r;
}

struct LimitCase {
    const char* what;
    ModbusRequest request;
    bool valid;
};

TEST(RtuRequest, WalksTheModbusLimits)
{
    const std::vector<LimitCase> cases = {
        {"read 1", Req(4, 0, 1), true},
        {"read 125", Req(4, 0, 125), true},
        {"read 0", Req(4, 0, 0), false},
        {"read 126", Req(4, 0, 126), false},
        {"read last register", Req(4, 0xFFFF, 1), true},
        {"read past the last register", Req(4, 0xFFFF, 2), false},
        {"write one", Req(6, 7, 1, {9}), true},
        {"write one without a value", Req(6, 7, 1), false},
        {"write one with two values", Req(6, 7, 1, {1, 2}), false},
        {"write 123", Req(16, 0, 123, std::vector<uint16_t>(123, 1)), true},
        {"write 124", Req(16, 0, 124, std::vector<uint16_t>(124, 1)), false},
        {"write 0", Req(16, 0, 0), false},
        {"write count and values differ", Req(16, 0, 3, {1, 2}), false},
        {"write past the last register", Req(16, 0xFFFE, 3, {1, 2, 3}), false},
        {"read holding registers", Req(3, 0, 1), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rtu_request_valid(c.request), c.valid) << c.what;
        EXPECT_EQ(rtu_build_request(1, c.request).empty(), !c.valid) << c.what;
    }
    EXPECT_TRUE(rtu_build_request(0, Req(4, 0, 2)).empty()) << "broadcast address";
    EXPECT_TRUE(rtu_build_request(248, Req(4, 0, 2)).empty()) << "reserved address";
}

TEST(RtuRequest, FramesAreBigEndianPdus)
{
    EXPECT_EQ(rtu_build_request(1, Req(4, 0, 2)), (std::vector<uint8_t>{1, 4, 0, 0, 0, 2}));
    EXPECT_EQ(rtu_build_request(7, Req(6, 0x0102, 1, {0xABCD})),
              (std::vector<uint8_t>{7, 6, 1, 2, 0xAB, 0xCD}));
    EXPECT_EQ(rtu_build_request(2, Req(16, 5, 2, {0x0102, 0x0304})),
              (std::vector<uint8_t>{2, 16, 0, 5, 0, 2, 4, 1, 2, 3, 4}));
}

struct ReplyCase {
    const char* what;
    ModbusRequest request;
    std::vector<uint8_t> adu; // without the CRC, which libmodbus has checked
    RtuStatus status;
    std::vector<uint16_t> words;
};

TEST(RtuReplyParse, FillsWordsAsTheDeviceReadsThem)
{
    const ModbusRequest poll = Req(4, 0, 2);
    const ModbusRequest one = Req(6, 5, 1, {1234});
    const ModbusRequest many = Req(16, 10, 3, {1, 2, 3});
    const std::vector<ReplyCase> cases = {
        {"poll", poll, {1, 4, 4, 0x00, 0xFD, 0xFF, 0xD3}, RtuStatus::kOk, {253, 0xFFD3}},
        {"poll from another slave", poll, {2, 4, 4, 0, 1, 0, 2}, RtuStatus::kMalformed, {}},
        {"poll answered by another function", poll, {1, 3, 4, 0, 1, 0, 2}, RtuStatus::kMalformed, {}},
        {"poll with a short byte count", poll, {1, 4, 2, 0, 1}, RtuStatus::kMalformed, {}},
        {"poll with bytes missing", poll, {1, 4, 4, 0, 1}, RtuStatus::kMalformed, {}},
        {"poll exception", poll, {1, 0x84, 4}, RtuStatus::kException, {}},
        {"exception of another function", poll, {1, 0x86, 4}, RtuStatus::kMalformed, {}},
        {"write echo", one, {1, 6, 0, 5, 0x04, 0xD2}, RtuStatus::kOk, {1234}},
        {"write echo of another value is the device's to judge", one, {1, 6, 0, 5, 0, 9},
         RtuStatus::kOk, {9}},
        {"write echo of another address", one, {1, 6, 0, 6, 0x04, 0xD2}, RtuStatus::kMalformed, {}},
        {"write echo cut short", one, {1, 6, 0, 5, 0x04}, RtuStatus::kMalformed, {}},
        {"multiple write", many, {1, 16, 0, 10, 0, 3}, RtuStatus::kOk, {16, 3}},
        {"multiple write, other quantity", many, {1, 16, 0, 10, 0, 2}, RtuStatus::kOk, {16, 2}},
        {"multiple write, other address", many, {1, 16, 0, 11, 0, 3}, RtuStatus::kMalformed, {}},
        {"too short for anything", poll, {1, 4}, RtuStatus::kMalformed, {}},
    };
    for (const auto& c : cases) {
        const RtuReply r = rtu_parse_reply(1, c.request, c.adu.data(), static_cast<int>(c.adu.size()));
        EXPECT_EQ(r.status, c.status) << c.what << ": " << rtu_status_name(r.status);
        EXPECT_EQ(r.words, c.words) << c.what;
    }
    EXPECT_EQ(rtu_parse_reply(1, poll, std::vector<uint8_t>{1, 0x84, 2}.data(), 3).exception_code, 2);
}

TEST(RtuTimingTest, FollowsTheLineSpeed)
{
    const RtuTiming slow = rtu_timing(9600);
    EXPECT_EQ(slow.char_us, 1146);
    EXPECT_EQ(slow.frame_gap_us, 4011);
    EXPECT_EQ(slow.byte_timeout_ms, kMinByteTimeoutMs);
    EXPECT_EQ(rtu_timing(1200).byte_timeout_ms, 92); // ten characters
    EXPECT_EQ(rtu_timing(115200).frame_gap_us, kRtuFastGapUs);
}

// A worker whose port does not exist: requests fail at once, never block.
class DeadPort : public ::testing::Test {
protected:
    DeadPort() : worker(gwtest::FastPort(dir / "missing")) {}
    void TearDown() override { worker.Stop(); }

    gwtest::TempDir dir;
    PortWorker worker;
    gwtest::ProbeSensor dev;
};

TEST_F(DeadPort, OpenReportsTheReason)
{
    std::string error;
    EXPECT_FALSE(worker.Open(&error));
    EXPECT_NE(error.find("missing: No such file or directory"), std::string::npos) << error;
    EXPECT_FALSE(worker.PortOpen());
}

TEST_F(DeadPort, RefusesQuantitiesOutsideTheLimitsWithoutSending)
{
    worker.AddDevice({&dev, 1, 3600 * 1000, "d"});
    ModbusRequest r = Req(16, 0, 124, std::vector<uint16_t>(124, 0));
    EXPECT_EQ(worker.Submit(dev, r), -1);
    r = Req(4, 0, 126);
    EXPECT_EQ(worker.Submit(dev, r), -1);
    gwtest::ProbeSensor stranger;
    EXPECT_EQ(worker.Submit(stranger, Req(4, 0, 2)), -1) << "not a device of this port";
    const DeviceStats st = worker.Stats(&dev);
    EXPECT_EQ(st.refused, 2u);
    EXPECT_EQ(st.requests, 0u);
    EXPECT_EQ(dev.errors, 0);
}

TEST_F(DeadPort, PollsFailAtOnceWithOnError)
{
    std::vector<std::string> states;
    std::mutex mu;
    worker.on_port_state = [&](const std::string&, const std::string& s) {
        std::lock_guard<std::mutex> lk(mu);
        states.push_back(s);
    };
    worker.AddDevice({&dev, 1, 5, "d"});
    dev.comm_state_ = 1;
    worker.Start();
    ASSERT_TRUE(gwtest::WaitFor([&] { return worker.Stats(&dev).polls >= 6; }));
    // comm_state_ is the worker's: read it there.
    EXPECT_EQ(worker.Post([&] { return int(dev.comm_state_); }).get(), 0);
    worker.Stop();
    const DeviceStats st = worker.Stats(&dev);
    EXPECT_EQ(st.good, 0u);
    EXPECT_EQ(st.link_errors, st.polls);
    EXPECT_EQ(st.consecutive_failures, st.polls);
    EXPECT_EQ(dev.errors, static_cast<int>(st.polls));
    EXPECT_EQ(dev.host.Rounds(), 0u);
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(states, (std::vector<std::string>{"unavailable", "closed"}));
}

TEST_F(DeadPort, WorkPostedAfterStopIsDropped)
{
    worker.Start();
    EXPECT_EQ(worker.Post([] { return 7; }).get(), 7);
    worker.Stop();
    EXPECT_EQ(worker.Post([] { return 7; }).get(), -1);
    EXPECT_EQ(worker.Submit(dev, Req(4, 0, 2)), -1);
}

} // namespace
