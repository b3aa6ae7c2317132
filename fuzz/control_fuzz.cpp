// Control requests: a code, input bytes, in_len and out_len (negative and
// zero included, null buffers included) on a device in threshold mode 0, 1,
// 3 or 5, with or without data, and the replies to the writes they start.
//
// Input: one setup byte (bits 0-1 mode, bit 2 with data), with data two
// words of a poll reply, then calls until the input ends, each:
//   op (bits 0-2 code, 3 null input, 4 null output, 5 answer the last
//   request, 6 fail it), [code i32 when bits 0-2 are 7], in_len i32,
//   out_len i32, in_len input bytes, [answer: count byte, words].
#include <cstdint>
#include <cstring>
#include <vector>

#include <json/value.h>

#include "device/FENTRA_M4.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr int kModes[] = {0, 1, 3, 5};
constexpr int kCodes[] = {206, 210, 310, 320, 801, 803, 999};
constexpr int kMaxCalls = 16;
constexpr int kMaxOut = 1 << 16;
constexpr int kHostResult = 7; // what the host's handler answers
constexpr uint8_t kFill = 0xA5;
constexpr int kUnset = 0x5A5A5A5A;

// Counts the requests passed on to the host's handler.
struct CountingHost : HostServices {
    int passed = 0;
    int DeviceIoControl(SMDVDevice&, int, const void*, int, void*, int, int&) override
    {
        ++passed;
        return kHostResult;
    }
};

bool untouched(const std::vector<uint8_t>& b)
{
    for (uint8_t c : b)
        if (c != kFill)
            return false;
    return true;
}

struct Call {
    int code = 0;
    std::vector<uint8_t> in;
    int in_len = 0;
    const void* in_ptr = nullptr;
    std::vector<uint8_t> out;
    int out_len = 0;
    void* out_ptr = nullptr;
};

Call read_call(fuzz::Input& input, uint8_t op, std::vector<uint8_t>& spare)
{
    Call c;
    c.code = (op & 7) == 7 ? input.I32() : kCodes[op & 7];
    c.in_len = input.I32();
    c.out_len = input.I32();
    if (c.in_len > 0) {
        c.in = input.Bytes(static_cast<size_t>(c.in_len));
        c.in_len = static_cast<int>(c.in.size()); // the buffer holds what it claims
    }
    if (c.out_len > kMaxOut)
        c.out_len %= kMaxOut + 1;
    c.out.assign(c.out_len > 0 ? static_cast<size_t>(c.out_len) : 0, kFill);
    c.in_ptr = (op & 8) ? nullptr : (c.in.empty() ? spare.data() : c.in.data());
    c.out_ptr = (op & 16) ? nullptr : (c.out.empty() ? spare.data() : c.out.data());
    return c;
}

// submitted: the call handed a request (wire.last) to the transport.
void check_call(const Call& c, FENTRA_M4& dev, int rc, int out_used, int passed_before,
                const CountingHost& host, const fuzz::LastRequest& wire, bool submitted,
                const std::vector<uint8_t>& spare)
{
    const bool malformed = c.in_len < 0 || c.out_len < 0 || (!c.in_ptr && c.in_len > 0) ||
                           (!c.out_ptr && c.out_len > 0);
    const bool passed = host.passed != passed_before;
    if (malformed) {
        FUZZ_CHECK(rc == -1 && out_used == kUnset && !passed && untouched(spare));
        return;
    }
    switch (c.code) {
    case 206:
    case 210:
        FUZZ_CHECK(rc == (c.in_len >= 4 ? 0 : -1) && !passed && out_used == kUnset);
        if (rc == 0 && c.code == 206) {
            FUZZ_CHECK(submitted && wire.last.function == 6 && wire.last.values.size() == 1);
            uint16_t value;
            std::memcpy(&value, c.in.data() + 2, 2);
            FUZZ_CHECK(wire.last.values[0] == value && dev.ctrl_expect_ == value);
        }
        if (rc == 0 && c.code == 210)
            FUZZ_CHECK(dev.ctrl_expect_ == c.in_len / 2 - 1);
        if (rc == 0 && c.code == 210 && submitted) {
            FUZZ_CHECK(wire.last.function == 16 && wire.last.count == c.in_len / 2 - 1);
            FUZZ_CHECK(std::memcmp(wire.last.values.data(), c.in.data() + 2,
                                   2 * wire.last.values.size()) == 0);
        }
        break;
    case 310:
    case 320:
        FUZZ_CHECK(passed ? rc == kHostResult : rc == -1);
        FUZZ_CHECK(dev.request_kind_ == c.code && dev.ctrl_result_ == -1);
        break;
    case 801:
        FUZZ_CHECK(!passed && out_used > 0);
        if (rc == 0)
            FUZZ_CHECK(out_used <= c.out_len && c.out[static_cast<size_t>(out_used) - 1] == '\n');
        else
            FUZZ_CHECK(rc == -1 && out_used > c.out_len && untouched(c.out));
        break;
    case 803:
        FUZZ_CHECK(!passed && out_used == static_cast<int>(sizeof(std::uintptr_t)));
        FUZZ_CHECK(rc == (c.out_len >= out_used ? 0 : -1));
        if (rc == 0) {
            std::uintptr_t address = 0;
            std::memcpy(&address, c.out.data(), sizeof(address));
            FUZZ_CHECK(address == reinterpret_cast<std::uintptr_t>(&dev.json_));
        }
        break;
    default:
        FUZZ_CHECK(passed && rc == kHostResult);
        FUZZ_CHECK(out_used == (c.out_len >= 4 ? 4 : 0));
        if (out_used == 4) {
            int32_t reported;
            std::memcpy(&reported, c.out.data(), sizeof(reported));
            FUZZ_CHECK(reported == dev.ctrl_result_);
        }
        break;
    }
}

void answer(fuzz::Input& input, FENTRA_M4& dev, const fuzz::LastRequest& wire)
{
    const unsigned n = input.U8() % 8;
    std::vector<uint16_t> words;
    for (unsigned i = 0; i < n; ++i)
        words.push_back(input.U16());
    const auto type = static_cast<SPModbus::tab_type>(wire.count > 0 ? wire.last.function : 4);
    dev.deliver_reply(type, words.data(), n);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::SilenceStdout();
    fuzz::EnterPrivateDir();
    fuzz::WriteFile("ini/fentra_m4.ini", fuzz::kModeOneIni);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t setup = input.U8();
    CountingHost host;
    fuzz::LastRequest wire;
    FENTRA_M4 dev;
    dev.data_id_ = 42;
    dev.SetHostServices(&host);
    dev.SetTransport(&wire);
    FUZZ_CHECK(dev.InitSetting(fuzz::ModeSettings(kModes[setup & 3])) == 0);
    if (setup & 4) {
        const uint16_t words[2] = {input.U16(), input.U16()};
        dev.RefreshStatus();
        dev.deliver_reply(SPModbus::TAB_INPUT_REGISTERS, words, 2);
    }

    std::vector<uint8_t> spare(8, kFill); // what a null-free empty buffer points at
    for (int i = 0; i < kMaxCalls && input.Left() > 0; ++i) {
        const uint8_t op = input.U8();
        Call c = read_call(input, op, spare);
        int out_used = kUnset;
        const int passed_before = host.passed;
        wire.TakeFresh();
        int rc;
        try {
            rc = dev.DeviceIoControl(c.code, c.in_ptr, c.in_len, c.out_ptr, c.out_len, out_used);
        } catch (const Json::LogicError&) {
            // The contract lets the JSON library's type errors out (310/320
            // on a text that is no object, or a "signal_id" of the wrong type).
            FUZZ_CHECK(c.code == 310 || c.code == 320);
            continue;
        }
        check_call(c, dev, rc, out_used, passed_before, host, wire, wire.TakeFresh(), spare);
        if (op & 32)
            answer(input, dev, wire);
        if (op & 64)
            dev.deliver_error();
    }
    return 0;
}
