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

// Nothing is checked here, so a test can build requests that break the rules. The count is passed
// apart from the values because some cases need the two to disagree.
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
    // The limits are tried from both sides: 125 registers for a read and 123 for a multiple write
    // pass, one more fails. The end of the address space counts as well: 0xFFFF with count 1 is
    // the last register, while count 2 would run past it. Reading holding registers, function 3,
    // is refused here.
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
        // An invalid request has to yield an empty frame, so the builder applies the same limits
        // itself and a caller can tell failure by empty().
        EXPECT_EQ(rtu_build_request(1, c.request).empty(), !c.valid) << c.what;
    }
    // The request itself is valid, so the refusal can come only from the address. Modbus gives
    // slaves the numbers 1 to 247.
    EXPECT_TRUE(rtu_build_request(0, Req(4, 0, 2)).empty()) << "broadcast address";
    EXPECT_TRUE(rtu_build_request(248, Req(4, 0, 2)).empty()) << "reserved address";
}

TEST(RtuRequest, FramesAreBigEndianPdus)
{
    // The frames hold address, function and data without the checksum. Each 16-bit value goes out
    // high byte first, so 0x0102 becomes 1, 2. The multiple write also announces its data bytes:
    // two registers make the 4 before the values.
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
    // Left empty for a malformed reply and for an exception, so a failed request hands over no
    // readings.
    std::vector<uint16_t> words;
};

TEST(RtuReplyParse, FillsWordsAsTheDeviceReadsThem)
{
    const ModbusRequest poll = Req(4, 0, 2);
    const ModbusRequest one = Req(6, 5, 1, {1234});
    const ModbusRequest many = Req(16, 10, 3, {1, 2, 3});
    // The first poll announces 4 data bytes, and 0xFF, 0xD3 become the word 0xFFD3, kept unsigned.
    // For writes the address has to match, but an echoed value or quantity that differs is passed
    // on for the device to judge. A multiple write yields its function code, then the quantity:
    // {16, 3}. An exception must carry the request's function plus 0x80, so 0x84 fits a read and
    // 0x86 does not.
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
    // The code is the third byte of an exception reply. It is checked here because the table has
    // no column for it.
    EXPECT_EQ(rtu_parse_reply(1, poll, std::vector<uint8_t>{1, 0x84, 2}.data(), 3).exception_code, 2);
}

struct FormatCase {
    int baud;
    int data_bits;
    char parity;
    int stop_bits;
    // Start bit, data bits, parity bit if there is one, and stop bits: 7E2 gives 1 + 7 + 1 + 2 =
    // 11.
    int bits;
    // Times are rounded up, so that a wait is not shorter than the line needs. Ten bits at 9600
    // baud take 1041666.7 ns, kept as 1041667; 3.5 of these are 3645834.5, kept as 3645835.
    int64_t char_ns;
    int64_t gap_ns;
};

TEST(RtuTimingTest, SilenceFollowsTheCharacterFormat)
{
    const std::vector<FormatCase> cases = {
        {9600, 8, 'N', 1, 10, 1041667, 3645835},
        {9600, 8, 'E', 1, 11, 1145834, 4010419},
        {9600, 8, 'O', 1, 11, 1145834, 4010419},
        {9600, 8, 'N', 2, 11, 1145834, 4010419},
        {9600, 7, 'E', 2, 11, 1145834, 4010419},
        {19200, 8, 'N', 1, 10, 520834, 1822919}, // still 3.5 characters
        {38400, 8, 'N', 1, 10, 260417, kRtuFastGapNs}, // fixed above 19200
        {115200, 8, 'E', 1, 11, 95487, kRtuFastGapNs},
    };
    for (const auto& c : cases) {
        ModbusLink l;
        l.baud = c.baud;
        l.data_bits = c.data_bits;
        l.parity = c.parity;
        l.stop_bits = c.stop_bits;
        const RtuTiming t = rtu_timing(l);
        const std::string what = std::to_string(c.baud) + " " + std::to_string(c.data_bits) +
                                 c.parity + std::to_string(c.stop_bits);
        EXPECT_EQ(rtu_char_bits(t.format), c.bits) << what;
        EXPECT_EQ(t.char_ns, c.char_ns) << what;
        EXPECT_EQ(t.frame_gap_ns, c.gap_ns) << what;
        // At 9600 baud ten characters take about 10 to 11 ms, and less at higher speeds, so in all
        // these rows the lower bound decides.
        EXPECT_EQ(t.byte_timeout_ms, kMinByteTimeoutMs) << what;
    }
    ModbusLink slow;
    slow.baud = 1200;
    // A default link has ten-bit characters, as the result shows: ten of them at 1200 baud last
    // 83.3 ms, rounded up to 84. Eleven bits would give 92.
    EXPECT_EQ(rtu_timing(slow).byte_timeout_ms, 84); // ten characters
}

TEST(RtuTimingTest, PollLimitOfTheLine)
{
    // Request 8 and reply 9 characters, and two silences.
    EXPECT_NEAR(rtu_poll_limit_hz({9600, 8, 'N', 1}, 2), 40.0, 0.01);
    // The same 17 characters, now of 11 bits, and two silences of 4.0104 ms. At 115200 baud below,
    // the two silences are the fixed ones, 3.5 ms together.
    EXPECT_NEAR(rtu_poll_limit_hz({9600, 8, 'E', 1}, 2), 1.0 / (17 * 11 / 9600.0 + 2 * 0.0040104), 0.01);
    EXPECT_NEAR(rtu_poll_limit_hz({115200, 8, 'N', 1}, 2), 1.0 / (170 / 115200.0 + 0.0035), 0.01);
    // The extra argument is 1000000 ns. A cycle of 25 ms has to grow to about 27 ms or more, so
    // the delay counts at least twice per poll.
    EXPECT_LT(rtu_poll_limit_hz({9600, 8, 'N', 1}, 2, 1000000), 40.0 * 25 / 27 + 0.01);
}

TEST(RtuWakeLeadTest, LeansToEarlyWakeUpsAndIgnoresStalls)
{
    RtuWakeLead lead;
    for (int i = 0; i < 200; ++i)
        lead.Observe(50000);
    EXPECT_GT(lead.Ns(), 45000) << "learns a steady latency";
    EXPECT_LE(lead.Ns(), 50000) << "never aims a sleep past the latency it saw";

    const int64_t settled = lead.Ns();
    // One reading 160000 ns above the estimate may raise it by no more than 10000, a sixteenth of
    // the difference. Larger steps would let a single late wake-up make the next sleeps end too
    // early.
    lead.Observe(settled + 160000);
    EXPECT_LE(lead.Ns(), settled + 10000) << "one late wake-up moves it little";
    for (int i = 0; i < 200; ++i)
        lead.Observe(100000000); // a stalled machine
    // Long stalls do raise the estimate when they persist, but it stops exactly at the cap.
    EXPECT_EQ(lead.Ns(), RtuWakeLead::kMaxNs);

    // Only 30 readings are given to come down from the cap, against 200 for going up. The estimate
    // has to fall faster than it rises, because one that is too high aims the sleep too early and
    // one that is too low only wakes late.
    for (int i = 0; i < 30; ++i)
        lead.Observe(10000);
    EXPECT_LT(lead.Ns(), 11000) << "early wake-ups pull it down fast";
    lead.Observe(-5000); // a clock read before the wait ended cannot make it negative
    EXPECT_GE(lead.Ns(), 0);
}

std::vector<uint8_t> Sealed(std::vector<uint8_t> f)
{
    // Room for the checksum is added first, and rtu_seal is then told the length without it, since
    // it writes the checksum behind that many bytes.
    f.resize(f.size() + kRtuCrcLen);
    rtu_seal(f.data(), f.size() - kRtuCrcLen);
    return f;
}

struct FindCase {
    const char* what;
    std::vector<uint8_t> bytes;
    RtuFrameShape expect;
    // True says that no more bytes will come, so "wait for more" is no longer a possible answer
    // and the finder has to decide.
    bool final;
    // A positive number is the frame's length with its checksum, 0 means more bytes are needed,
    // and -1 means the bytes begin no frame.
    int length;
    RtuFrameShape shape;
};

TEST(RtuFraming, FindsFramesByFunctionSizeAndChecksum)
{
    constexpr auto kReply = RtuFrameShape::kReply;
    constexpr auto kRequest = RtuFrameShape::kRequest;
    constexpr auto kEither = RtuFrameShape::kEither;
    const auto read_reply = Sealed({1, 4, 4, 0, 0xFD, 0xFF, 0xD3});
    // Its CRC ends in 0x00, so its first 8 bytes check as a read request.
    const auto twin_reply = Sealed({3, 4, 4, 1, 0x2C, 0xFF, 0xFD});
    // These 8 bytes pass as a complete read request, but the byte count 4 announces a reply of 9.
    // A master expecting a reply has to wait for the last byte, or it would cut the reply short.
    // Once nothing more can come, the same bytes are taken as the request.
    const std::vector<uint8_t> twin_prefix(twin_reply.begin(), twin_reply.end() - 1);
    const auto read_request = Sealed({2, 4, 0, 0, 0, 2});
    const auto far_request = Sealed({2, 4, 0xFF, 0, 0, 2}); // byte 2 would announce 255+5
    const auto broadcast = Sealed({0, 6, 0, 1, 0x12, 0x34});
    const auto many_request = Sealed({3, 16, 0, 5, 0, 2, 4, 1, 2, 3, 4});
    const auto many_reply = Sealed({3, 16, 0, 5, 0, 2});
    const auto exception = Sealed({1, 0x84, 2});
    auto bad = read_reply;
    bad.back() ^= 1;
    auto cut = read_reply;
    cut.pop_back();
    auto two = read_reply;
    two.insert(two.end(), broadcast.begin(), broadcast.end());
    // The single write has shape kEither because a request and its echo have the same 8-byte
    // layout. With two frames in the buffer the length has to end at the first, 9 bytes, so the
    // reader can go on with the rest.
    const std::vector<FindCase> cases = {
        {"read reply", read_reply, kReply, false, 9, kReply},
        {"read reply to a slave", read_reply, kRequest, false, 9, kReply},
        {"reply with a checksummed prefix", twin_reply, kReply, false, 9, kReply},
        {"its prefix: wait for the reply", twin_prefix, kReply, false, 0, kEither},
        {"its prefix, nothing more came", twin_prefix, kReply, true, 8, kRequest},
        {"its prefix to a slave", twin_prefix, kRequest, false, 8, kRequest},
        {"read request", read_request, kRequest, false, 8, kRequest},
        {"read request at a high address", far_request, kRequest, false, 8, kRequest},
        {"read request at a high address, to a master", far_request, kReply, true, 8, kRequest},
        {"broadcast write", broadcast, kReply, false, 8, kEither},
        {"multiple write request", many_request, kRequest, false, 13, kRequest},
        {"multiple write reply", many_reply, kReply, false, 8, kReply},
        {"exception", exception, kReply, false, 5, kReply},
        {"first of two frames", two, kReply, false, 9, kReply},
        {"bad checksum", bad, kReply, false, -1, kEither},
        {"cut short", cut, kReply, false, 0, kEither},
        {"cut short, nothing more came", cut, kReply, true, -1, kEither},
        {"one byte", {1}, kReply, false, 0, kEither},
        {"unknown function", {1, 0x2B, 0, 0, 0}, kReply, false, -1, kEither},
        {"exception flag alone", {1, 0x80, 0, 0, 0}, kReply, false, -1, kEither},
    };
    for (const auto& c : cases) {
        const RtuFrameFind f = rtu_find_frame(c.bytes.data(), c.bytes.size(), c.expect, c.final);
        EXPECT_EQ(f.length, c.length) << c.what;
        if (c.length > 0) {
            EXPECT_EQ(f.shape, c.shape) << c.what;
        }
    }
}

struct WaitCase {
    const char* what;
    std::vector<uint8_t> frame;
    RtuFrameShape expect;
};

// A reader may let the line bring a frame up to rtu_frame_wait_len before it
// looks again: the finder's answer must not change on the way there.
TEST(RtuFraming, WaitLengthNeverSkipsAnAnswerOfTheFinder)
{
    constexpr auto kReply = RtuFrameShape::kReply;
    constexpr auto kRequest = RtuFrameShape::kRequest;
    auto two = Sealed({1, 4, 4, 0, 0xFD, 0xFF, 0xD3});
    const auto broadcast = Sealed({0, 6, 0, 1, 0x12, 0x34});
    two.insert(two.end(), broadcast.begin(), broadcast.end());
    auto bad = Sealed({1, 4, 4, 0, 0xFD, 0xFF, 0xD3});
    bad.back() ^= 1;
    const std::vector<WaitCase> cases = {
        {"read reply", Sealed({1, 4, 4, 0, 0xFD, 0xFF, 0xD3}), kReply},
        {"reply with a checksummed prefix", Sealed({3, 4, 4, 1, 0x2C, 0xFF, 0xFD}), kReply},
        {"read request to a master", Sealed({2, 4, 0, 0, 0, 2}), kReply},
        {"read request to a slave", Sealed({2, 4, 0, 0, 0, 2}), kRequest},
        {"broadcast write", broadcast, kReply},
        {"multiple write request", Sealed({3, 16, 0, 5, 0, 2, 4, 1, 2, 3, 4}), kRequest},
        {"multiple write request to a master", Sealed({3, 16, 0, 5, 0, 2, 4, 1, 2, 3, 4}), kReply},
        {"multiple write reply", Sealed({3, 16, 0, 5, 0, 2}), kReply},
        {"exception", Sealed({1, 0x84, 2}), kReply},
        {"empty read reply", Sealed({1, 4, 0}), kReply},
        {"two frames", two, kReply},
        {"bad checksum", bad, kReply},
    };
    for (const auto& c : cases) {
        const uint8_t* b = c.frame.data();
        // Each beginning of the frame is tried as if the line had delivered just so many bytes,
        // until the finder has an answer.
        for (size_t n = 1; n < c.frame.size(); ++n) {
            if (rtu_find_frame(b, n, c.expect).length != 0)
                break; // answered: nothing to wait for
            const size_t w = rtu_frame_wait_len(b, n, c.expect);
            // The wait has to ask for at least one byte more than is there, or the reader would
            // look again at the same bytes without progress.
            ASSERT_GT(w, n) << c.what << " at " << n;
            // Every length the reader would pass over has to give 0 as well. The bound on the
            // frame size keeps the finder within the bytes that exist.
            for (size_t m = n + 1; m < w && m <= c.frame.size(); ++m)
                ASSERT_EQ(rtu_find_frame(b, m, c.expect).length, 0)
                    << c.what << ": waiting from " << n << " to " << w << " skips " << m;
        }
    }
    const auto reply = Sealed({1, 4, 4, 0, 0xFD, 0xFF, 0xD3});
    EXPECT_EQ(rtu_frame_wait_len(reply.data(), 1, kReply), 5u) << "the shortest frame";
    EXPECT_EQ(rtu_frame_wait_len(reply.data(), 2, kReply), 5u) << "an empty read reply";
    // Three bytes of header, the 4 data bytes announced by the third, and two of checksum make 9.
    // A request of this function has a fixed 8 bytes, so the next check ignores that third byte.
    EXPECT_EQ(rtu_frame_wait_len(reply.data(), 3, kReply), 9u) << "its byte count";
    EXPECT_EQ(rtu_frame_wait_len(reply.data(), 3, kRequest), 8u);
    const auto many = Sealed({3, 16, 0, 5, 0, 2, 4, 1, 2, 3, 4});
    EXPECT_EQ(rtu_frame_wait_len(many.data(), 2, kReply), 8u);
    EXPECT_EQ(rtu_frame_wait_len(many.data(), 2, kRequest), 9u) << "no data yet";
    // The seventh byte announces 4 data bytes, so the length is now known: 7 + 4 + 2 = 13.
    EXPECT_EQ(rtu_frame_wait_len(many.data(), 7, kRequest), 13u);
}

// A worker whose port does not exist: requests fail at once, never block.
class DeadPort : public ::testing::Test {
protected:
    DeadPort() : worker(gwtest::FastPort(dir / "missing")) {}
    // The worker has to be stopped before the members go: dev is declared last and destroyed
    // first, and a running worker could still use it. Some tests stop it themselves, so Stop has
    // to bear a second call.
    void TearDown() override { worker.Stop(); }

    // Declared before the worker on purpose: members are built in this order, and the worker's
    // constructor needs the directory's path.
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
    // The hour-long period and a worker that is not started keep polls out of the counters checked
    // below.
    worker.AddDevice({&dev, 1, 3600 * 1000, "d"});
    ModbusRequest r = Req(16, 0, 124, std::vector<uint16_t>(124, 0));
    EXPECT_EQ(worker.Submit(dev, r), -1);
    r = Req(4, 0, 126);
    EXPECT_EQ(worker.Submit(dev, r), -1);
    gwtest::ProbeSensor stranger;
    EXPECT_EQ(worker.Submit(stranger, Req(4, 0, 2)), -1) << "not a device of this port";
    const DeviceStats st = worker.Stats(&dev);
    // The two oversized requests count for this device; the one from the stranger does not. None
    // was sent, and the device heard of no error, since the caller already has its -1.
    EXPECT_EQ(st.refused, 2u);
    EXPECT_EQ(st.requests, 0u);
    EXPECT_EQ(dev.errors, 0);
}

TEST_F(DeadPort, PollsFailAtOnceWithOnError)
{
    std::vector<std::string> states;
    std::mutex mu;
    // Set before Start because the worker may call it from its own thread as soon as it runs,
    // which is also why the list has a mutex.
    worker.on_port_state = [&](const std::string&, const std::string& s) {
        std::lock_guard<std::mutex> lk(mu);
        states.push_back(s);
    };
    worker.AddDevice({&dev, 1, 5, "d"});
    // Starts at 1 so that the 0 read later shows the failed polls changed it.
    dev.comm_state_ = 1;
    worker.Start();
    ASSERT_TRUE(gwtest::WaitFor([&] { return worker.Stats(&dev).polls >= 6; }));
    // comm_state_ is the worker's: read it there.
    EXPECT_EQ(worker.Post([&] { return int(dev.comm_state_); }).get(), 0);
    // Stopped here and not left to TearDown: the callback refers to states and mu, which end with
    // this test body. It also brings the counters to rest, so the comparisons below see one
    // consistent set.
    worker.Stop();
    const DeviceStats st = worker.Stats(&dev);
    EXPECT_EQ(st.good, 0u);
    EXPECT_EQ(st.link_errors, st.polls);
    EXPECT_EQ(st.consecutive_failures, st.polls);
    EXPECT_EQ(dev.errors, static_cast<int>(st.polls));
    EXPECT_EQ(dev.host.Rounds(), 0u);
    // At least six polls failed but one report was made: the callback tells of a change of state,
    // not of each failure.
    std::lock_guard<std::mutex> lk(mu);
    // A port that never opened is not "closed" at the stop.
    EXPECT_EQ(states, (std::vector<std::string>{"unavailable"}));
}

TEST_F(DeadPort, WorkPostedAfterStopIsDropped)
{
    worker.Start();
    EXPECT_EQ(worker.Post([] { return 7; }).get(), 7);
    worker.Stop();
    // The future still has to become ready after a stop, with -1 in place of the function's 7.
    // Without that, get() would wait forever.
    EXPECT_EQ(worker.Post([] { return 7; }).get(), -1);
    EXPECT_EQ(worker.Submit(dev, Req(4, 0, 2)), -1);
}

} // namespace
