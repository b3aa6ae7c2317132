/*
 * Checks what DeviceIoControl answers, changes and passes on for each kind of code. Codes 206 and
 * 210 turn raw words into register writes, 310 and 320 take JSON text and hand it to the host's
 * handler, and 801 and 803 give out the polled values as text and as an address. Other codes
 * report the result of the last write and then run the handler. The tests preload output buffers
 * and device state with marker values, make the call, and compare the results with the ordered
 * record in host.calls and the requests in wire.requests. Tests that loop over cases clear these
 * records between calls, because entries add up.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "support/SensorFixture.h"

using namespace fentra_m4;
using Bytes = std::vector<unsigned char>;
using Calls = std::vector<std::string>;

namespace {

constexpr unsigned char kFill = 0x5A; // output bytes nobody wrote
constexpr int kUntouched = 1234;      // out_used nobody wrote

// The values of a poll of -100 and 600 at 2025-01-01 00:00:00, as 801 gives
// them: the writer escapes the keys "更新时间", "温度值" and "湿度值".
const std::string kValuesText = R"({"\u66f4\u65b0\u65f6\u95f4":"2025-1-1 0:0:0",)"
                                R"("\u6e29\u5ea6\u503c":-10.0,"\u6e7f\u5ea6\u503c":60.0})"
                                "\n";

// The expected log entry for a call; it comes first in host.calls, ahead of any port, transport or
// handler entry.
std::string LogLine(int code) { return "out: FENTRA_M4::DeviceIoControl " + std::to_string(code); }

// A request object whose member "v" nests arrays so that the text nests
// `depth` levels in all.
std::string Nested(int depth)
{
    // The object itself is the first level, so Nested(3) holds "v":[[]]. A depth below 1 would
    // turn negative here and convert to a huge length.
    const auto inner = static_cast<std::size_t>(depth - 1);
    return R"({"signal_id":"x","v":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
}

// Words laid out at an odd address inside a byte buffer of exactly
// 1 + len bytes, so an over-read or an aligned load would show.
Bytes OddWords(const std::vector<uint16_t>& words, std::size_t len)
{
    // A len beyond the words leaves zeros at the end, and a shorter one may cut a word in half:
    // four words with len 7 lose the last byte of the fourth. The words keep the machine's own
    // byte order.
    Bytes buf(1 + len, 0);
    std::memcpy(buf.data() + 1, words.data(), std::min(len, words.size() * sizeof(uint16_t)));
    return buf;
}

// Holds the output side of a call: four marked bytes and a marked out_used. A test that expects no
// answer checks that both still carry their marks.
class Control : public SensorTest {
protected:
    // The length passed leaves out the terminating zero, so the device has to work from the length
    // alone.
    int Call(int code, const std::string& text)
    {
        return dev.DeviceIoControl(code, text.data(), static_cast<int>(text.size()), reply.data(),
                                   static_cast<int>(reply.size()), used);
    }

    bool OutputUntouched() const
    {
        return std::all_of(reply.begin(), reply.end(), [](unsigned char b) { return b == kFill; });
    }

    Bytes reply = Bytes(4, kFill);
    int used = kUntouched;
};

TEST_F(Control, ValuesTextIsCopiedOnlyWhenItFits)
{
    Poll(-100, 600);
    const int len = static_cast<int>(kValuesText.size());
    const struct {
        int out_len;
        int result;
    } cases[] = {{len, 0}, {len - 1, -1}, {0, -1}};
    // An exact fit is enough, and one byte less is refused outright instead of giving a shortened
    // text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out_len);
        // The buffer is one byte larger than the text whatever out_len claims, so a write past the
        // claimed length lands in memory that the checks below can read.
        Bytes buf(static_cast<std::size_t>(len) + 1, kFill);
        int n = kUntouched;
        EXPECT_EQ(dev.DeviceIoControl(801, nullptr, 0, buf.data(), c.out_len, n), c.result);
        EXPECT_EQ(n, len); // what the caller needs, either way
        if (c.result == 0)
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + len), kValuesText);
        else
            EXPECT_EQ(buf[0], kFill);
        EXPECT_EQ(buf[static_cast<std::size_t>(len) - 1], c.result == 0 ? '\n' : kFill);
        EXPECT_EQ(buf[static_cast<std::size_t>(len)], kFill); // no terminating zero
    }
}

TEST_F(Control, ValuesAddressNeedsAPointerSizedOutput)
{
    Poll(-100, 600);
    const int ptr = static_cast<int>(sizeof(void*)); // 4 on the gateway, 8 natively
    {
        Bytes buf(sizeof(void*) + 1, kFill);
        int n = kUntouched;
        // One byte short is refused without a partial pointer, yet out_used still tells the caller
        // the size to bring.
        EXPECT_EQ(dev.DeviceIoControl(803, nullptr, 0, buf.data(), ptr - 1, n), -1);
        EXPECT_EQ(n, ptr);
        EXPECT_EQ(buf, Bytes(buf.size(), kFill));
    }
    {
        Bytes buf(sizeof(void*) + 1, kFill);
        int n = kUntouched;
        EXPECT_EQ(dev.DeviceIoControl(803, nullptr, 0, buf.data(), ptr, n), 0);
        EXPECT_EQ(n, ptr);
        const Json::Value* values = nullptr;
        // 803 answers the pointer itself, as many bytes as a pointer has.
        std::memcpy(&values, buf.data(), sizeof(values)); // NOLINT(bugprone-sizeof-expression)
        // The answer is the address of the device's own member, not of a copy, so it is of use
        // only while the device exists.
        EXPECT_EQ(values, &dev.json_);
        EXPECT_EQ(buf[sizeof(void*)], kFill);
        ASSERT_NE(values, nullptr);
        EXPECT_EQ((*values)[kKeyHumidity].asDouble(), 60.0);
    }
}

TEST_F(Control, ValueReadsRenderRoundsThatWereNotRendered)
{
    dev.b_mode_ = 2; // rounds do not render in this mode
    Poll(-100, 600);
    Bytes buf(kValuesText.size(), kFill);
    int n = 0;
    ASSERT_EQ(dev.DeviceIoControl(801, nullptr, 0, buf.data(), static_cast<int>(buf.size()), n), 0);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), kValuesText);

    // This round is read through 803 alone, with no 801 call in between, so 803 has to render by
    // itself. The raw 253 becomes the float 25.3, which reads as 25.299999237060546875 when
    // widened to double.
    Poll(253, 0);
    Bytes address(sizeof(void*));
    ASSERT_EQ(dev.DeviceIoControl(803, nullptr, 0, address.data(), static_cast<int>(address.size()),
                                  n),
              0);
    EXPECT_EQ(Published(kKeyTemperature), 25.299999237060546875);
}

TEST_F(Control, SingleWriteReadsUnalignedWordsAndStartsTheRequest)
{
    // The call returns 0 for both transport results, so a return of 0 says that the request was
    // started, not that the write succeeded.
    for (int transport_result : {0, -1}) {
        SCOPED_TRACE(transport_result);
        host.calls.clear();
        wire.requests.clear();
        wire.result = transport_result;
        // Leftovers of an earlier round and a finished write; the checks below show that the new
        // request replaces both.
        dev.request_kind_ = 11;
        dev.ctrl_result_ = 1;
        const Bytes in = OddWords({0x0102, 0xBEEF}, 4);
        EXPECT_EQ(dev.DeviceIoControl(206, in.data() + 1, 4, reply.data(), 4, used), 0);

        // The port is opened before the request is submitted. 6 is the Modbus function that writes
        // a single register.
        EXPECT_EQ(host.calls, (Calls{LogLine(206), "OpenPort", "Submit 6"}));
        // The kind has to be in place by the time of the submit, not set afterwards.
        EXPECT_EQ(wire.kind_at_submit, 206);
        EXPECT_EQ(dev.ctrl_result_, -1);
        // The expected value is the unsigned word, 48879; read as a signed 16-bit number it would
        // be negative and fail this check.
        EXPECT_EQ(dev.ctrl_expect_, 0xBEEF);
        ASSERT_EQ(wire.requests.size(), 1u);
        EXPECT_EQ(wire.requests[0].request.address, 0x0102);
        EXPECT_EQ(wire.requests[0].request.values, (std::vector<uint16_t>{0xBEEF}));
        EXPECT_TRUE(OutputUntouched());
        EXPECT_EQ(used, kUntouched);
    }
}

TEST_F(Control, MultipleWriteTakesTheWholeWordsAfterTheStartAddress)
{
    const struct {
        int in_len;
        std::vector<uint16_t> values;
    } cases[] = {
        {7, {0x1111, 0x2222}}, // the odd seventh byte is ignored
        {4, {0x1111}},
        {8, {0x1111, 0x2222, 0x3333}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_len);
        host.calls.clear();
        wire.requests.clear();
        const Bytes in = OddWords({0x0040, 0x1111, 0x2222, 0x3333}, static_cast<std::size_t>(c.in_len));
        EXPECT_EQ(dev.DeviceIoControl(210, in.data() + 1, c.in_len, reply.data(), 4, used), 0);

        // 16 is the Modbus function for several registers; it is used even when there is just one
        // value.
        EXPECT_EQ(host.calls, (Calls{LogLine(210), "OpenPort", "Submit 16"}));
        EXPECT_EQ(dev.request_kind_, 210);
        // For 210 the expectation is the number of registers written, not a value as for 206.
        EXPECT_EQ(dev.ctrl_expect_, static_cast<int>(c.values.size()));
        ASSERT_EQ(wire.requests.size(), 1u);
        EXPECT_EQ(wire.requests[0].request.address, 0x0040);
        EXPECT_EQ(wire.requests[0].request.count, c.values.size());
        EXPECT_EQ(wire.requests[0].request.values, c.values);
        EXPECT_TRUE(OutputUntouched());
    }
}

TEST_F(Control, RequestTextThatDoesNotParseIsRefusedAfterTheRequestStarts)
{
    const struct {
        int code;
        int mode;
    } cases[] = {{310, 1}, {310, 5}, {320, 5}, {320, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " in mode " << c.mode);
        host.calls.clear();
        dev.b_mode_ = c.mode;
        dev.request_kind_ = 11;
        dev.ctrl_result_ = 1;
        EXPECT_EQ(Call(c.code, "not json {"), -1);
        EXPECT_EQ(host.calls, (Calls{LogLine(c.code), "OpenPort"})); // no handler
        // The refusal does not roll back: the kind and the cleared result of the new request stay
        // in place.
        EXPECT_EQ(dev.request_kind_, c.code);
        EXPECT_EQ(dev.ctrl_result_, -1);
        EXPECT_TRUE(OutputUntouched());
        EXPECT_EQ(used, kUntouched);
    }
}

TEST_F(Control, RequestTextThatParsesGoesToTheHostUnchanged)
{
    // 7 is neither success nor refusal by the device itself, so seeing it returned shows that the
    // handler's result is passed through.
    host.ioctl_result = 7;
    for (int code : {310, 320}) {
        SCOPED_TRACE(code);
        host.calls.clear();
        dev.b_mode_ = 5;
        // The reader accepts the trailing comment, and the handler's entry shows the full size of
        // the text, so neither the comment nor the newline is trimmed.
        const std::string text = "{\"signal_id\":\"0123456789\"} // from the console\n";
        EXPECT_EQ(Call(code, text), 7);
        EXPECT_EQ(host.calls,
                  (Calls{LogLine(code), "OpenPort",
                         "DeviceIoControl " + std::to_string(code) + " " +
                             std::to_string(text.size()) + " 4 1234"}));
        EXPECT_EQ(dev.request_kind_, code);
    }
}

TEST_F(Control, Request320InMode1IsPassedOnUnparsed)
{
    host.ioctl_result = 7;
    dev.ctrl_result_ = 1;
    // The same text that 310 refuses in mode 1. The 10 in the expected entry is its length in
    // bytes, and 4 and 1234 are the output size and the out_used the caller passed.
    EXPECT_EQ(Call(320, "not json {"), 7);
    EXPECT_EQ(host.calls, (Calls{LogLine(320), "OpenPort", "DeviceIoControl 320 10 4 1234"}));
    EXPECT_EQ(dev.request_kind_, 320);
    EXPECT_EQ(dev.ctrl_result_, -1);
}

TEST_F(Control, RequestTextNestingPastTheLimitDoesNotParse)
{
    const std::string deep(2000, '['); // past the JSON library's own limit, which throws
    const struct {
        const char* what;
        std::string text;
        bool parses;
    } cases[] = {
        {"at the limit", Nested(kMaxJsonDepth), true},
        {"one past", Nested(kMaxJsonDepth + 1), false},
        {"far past", Nested(100000), false},
        {"brackets in a string", R"({"signal_id":")" + deep + R"("})", true},
        {"quote in a block comment", R"({"signal_id":"x" /* " */,"v":)" + deep +
                                         std::string(deep.size(), ']') + "/* \" */}",
         false},
        {"quote in a line comment", "// \"\n" + Nested(kMaxJsonDepth + 1) + "\n// \"", false},
        // Closing brackets without their opening ones buy no depth, even
        // where the reader would stop before them.
        {"closers first buy no depth",
         "1" + std::string(40, ']') + std::string(kMaxJsonDepth + 1, '['), false},
        {"closers after the root", Nested(kMaxJsonDepth) + "]]]]", true},
    };
    host.ioctl_result = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.calls.clear();
        int result = 0;
        // Text that is too deep has to come back as -1. The library's own limit would throw
        // instead, so the check must act before the reader gets that far.
        EXPECT_NO_THROW(result = Call(310, c.text));
        EXPECT_EQ(result, c.parses ? 7 : -1);
        EXPECT_EQ(host.Named("DeviceIoControl").size(), c.parses ? 1u : 0u);
    }
}

TEST_F(Control, RequestTextThatIsNoObjectThrowsBeforeTheHandler)
{
    const struct {
        int code;
        const char* text;
    } cases[] = {{310, "[1]"}, {310, "5"}, {320, R"({"signal_id":{"a":1}})"}};
    // Mode 5, because 320 is passed on unparsed in mode 1 and would not throw.
    dev.b_mode_ = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        host.calls.clear();
        // The library's exception leaves DeviceIoControl, so a caller has to be ready to catch it.
        // As with unparsable text, the request has already been started by then.
        EXPECT_THROW(Call(c.code, c.text), Json::LogicError);
        EXPECT_EQ(host.calls, (Calls{LogLine(c.code), "OpenPort"}));
        EXPECT_EQ(dev.request_kind_, c.code);
    }
}

TEST_F(Control, OtherCodesReportTheLastWriteBeforeTheHandlerRuns)
{
    host.ioctl_result = 9;
    EXPECT_EQ(dev.DeviceIoControl(999, nullptr, 0, reply.data(), 4, used), 9);
    EXPECT_EQ(host.ioctl_seen_result, -1); // no write yet

    const uint16_t write[2] = {0x0010, 5};
    // Writes 5 to register 0x0010. The reply then carries the same 5, which matches the expected
    // value and sets ctrl_result_ to 1.
    ASSERT_EQ(dev.DeviceIoControl(206, write, sizeof(write), nullptr, 0, used), 0);
    FakeTransport::Reply(dev, SPModbus::TAB_WRITE_REGISTER, {5});
    ASSERT_EQ(dev.ctrl_result_, 1);

    const struct {
        int out_len;
        int used;
    } cases[] = {{4, 4}, {8, 4}, {2, 0}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out_len);
        host.calls.clear();
        // A value the device does not report here, so a result left over from an earlier case
        // cannot pass the check.
        host.ioctl_seen_result = -99;
        Bytes buf(8, kFill);
        int n = kUntouched;
        EXPECT_EQ(dev.DeviceIoControl(999, nullptr, 0, buf.data(), c.out_len, n), 9);
        // The handler saw the report and out_used already in place.
        EXPECT_EQ(host.calls, (Calls{LogLine(999), "DeviceIoControl 999 0 " +
                                                       std::to_string(c.out_len) + " " +
                                                       std::to_string(c.used)}));
        EXPECT_EQ(n, c.used);
        if (c.used == 4) {
            EXPECT_EQ(host.ioctl_seen_result, 1);
            int32_t reported = 0;
            std::memcpy(&reported, buf.data(), sizeof(reported));
            EXPECT_EQ(reported, 1);
        }
        EXPECT_EQ(Bytes(buf.begin() + c.used, buf.end()), Bytes(8 - c.used, kFill));
    }
}

TEST_F(Control, LogLineComesBeforeAnyOtherEffect)
{
    const uint16_t words[3] = {0x0010, 1, 2};
    const std::string text = R"({"signal_id":"x"})";
    const struct {
        int code;
        const void* in;
        int in_len;
    } cases[] = {
        {206, words, 4}, {210, words, 6},   {310, text.data(), static_cast<int>(text.size())},
        {320, text.data(), static_cast<int>(text.size())},   {801, nullptr, 0},
        {803, nullptr, 0}, {999, nullptr, 0}, {206, words, 2},
        {0, nullptr, 0},   {-1, nullptr, 0},  {std::numeric_limits<int>::min(), nullptr, 0},
        {std::numeric_limits<int>::max(), nullptr, 0},
    };
    Poll(-100, 600);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        host.Sync();
        host.calls.clear();
        Bytes buf(256, kFill);
        int n = 0;
        // The result is ignored because it differs from case to case; only the record matters
        // here.
        dev.DeviceIoControl(c.code, c.in, c.in_len, buf.data(), static_cast<int>(buf.size()), n);
        host.Sync();
        ASSERT_FALSE(host.calls.empty());
        EXPECT_EQ(host.calls[0], LogLine(c.code));
        EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), LogLine(c.code)), 1);
    }
}

TEST_F(Control, MalformedCallsReturnMinus1AndChangeNothing)
{
    const struct {
        const char* what;
        int code;
        int in_len;
        bool null_in;
        int out_len;
        bool null_out;
    } cases[] = {
        {"206 with 3 bytes", 206, 3, false, 4, false},
        {"210 with 3 bytes", 210, 3, false, 4, false},
        {"206 with no input", 206, 0, true, 4, false},
        {"206 with null input", 206, 4, true, 4, false},
        {"310 with null input", 310, 8, true, 4, false},
        {"210 with negative in_len", 210, -4, false, 4, false},
        {"310 with negative in_len", 310, -1, false, 4, false},
        {"801 with negative out_len", 801, 0, false, -1, false},
        {"other code with negative out_len", 999, 0, false, -4, false},
        {"801 with null output", 801, 0, false, 64, true},
        {"803 with null output", 803, 0, false, 8, true},
        {"other code with null output", 999, 0, false, 4, true},
    };
    Poll(-100, 600);
    // Stands for a completed write whose outcome must survive the refused calls.
    dev.ctrl_result_ = 1;
    dev.ctrl_expect_ = 5;
    // A full copy, so a change to the published values shows even though the device keeps them in
    // the same member.
    const Json::Value values = dev.json_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.calls.clear();
        wire.requests.clear();
        // Buffers of exactly the stated sizes, so any access past them shows.
        const Bytes in(static_cast<std::size_t>(std::max(c.in_len, 0)), 0x01);
        Bytes buf(static_cast<std::size_t>(std::max(c.out_len, 0)), kFill);
        int n = kUntouched;
        EXPECT_EQ(dev.DeviceIoControl(c.code, c.null_in ? nullptr : in.data(), c.in_len,
                                      c.null_out ? nullptr : buf.data(), c.out_len, n),
                  -1);
        host.Sync();
        // Only the log entry appears: these calls are refused before the port is opened, unlike
        // text that fails to parse, which is refused after the request has started.
        EXPECT_EQ(host.calls, (Calls{LogLine(c.code)}));
        EXPECT_TRUE(wire.requests.empty());
        EXPECT_EQ(dev.request_kind_, 11);
        EXPECT_EQ(dev.ctrl_result_, 1);
        EXPECT_EQ(dev.ctrl_expect_, 5);
        // out_used keeps its mark here, unlike an 801 call whose valid buffer is merely too small,
        // which does get the needed size.
        EXPECT_EQ(n, kUntouched);
        EXPECT_EQ(buf, Bytes(buf.size(), kFill));
        EXPECT_EQ(dev.json_, values);
    }
}

} // namespace
