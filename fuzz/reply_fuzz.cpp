// Reply handling: arbitrary reply bytes checked by rtu_parse_reply against
// each request kind the driver makes (poll, single write, multiple write),
// then handed to the driver's process_payload as the master would; and
// arbitrary reply words for every pending request kind.
//
// Input: kind byte (0 poll, 1 single write, 2 multiple write; bit 2 hands
// the words to a device that waits for another kind), slave byte, address
// word, count byte, value word, reply bytes (the rest, from the slave
// address on; CRC already checked).
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/FENTRA_M4.h"
#include "fuzz/FuzzSupport.h"
#include "gateway/rtu/RtuMaster.h"

namespace {

constexpr int kPendingKinds[] = {11, 206, 210, 310, 320, 0};

ModbusRequest request_of(int kind, uint16_t address, uint8_t count, uint16_t value)
{
    ModbusRequest r;
    r.address = address;
    switch (kind) {
    case 0:
        r.function = 4;
        r.count = static_cast<uint16_t>(1 + count % kModbusMaxReadRegisters);
        break;
    case 1:
        r.function = 6;
        r.count = 1;
        r.values.push_back(value);
        break;
    default:
        r.function = 16;
        r.count = static_cast<uint16_t>(1 + count % kModbusMaxWriteRegisters);
        for (int i = 0; i < r.count; ++i)
            r.values.push_back(static_cast<uint16_t>(value + i));
        break;
    }
    return r;
}

// Starts the request on the driver the way the gateway does.
void start(FENTRA_M4& dev, const ModbusRequest& r)
{
    if (r.function == 4) {
        dev.RefreshStatus();
        return;
    }
    std::vector<uint16_t> in{r.address};
    in.insert(in.end(), r.values.begin(), r.values.end());
    int used = 0;
    dev.DeviceIoControl(r.function == 6 ? 206 : 210, in.data(), static_cast<int>(2 * in.size()),
                        nullptr, 0, used);
}

void check_words(const ModbusRequest& r, const gateway::RtuReply& reply)
{
    if (reply.status != gateway::RtuStatus::kOk) {
        FUZZ_CHECK(reply.words.empty());
        return;
    }
    if (r.function == 4)
        FUZZ_CHECK(reply.words.size() == r.count);
    else if (r.function == 6)
        FUZZ_CHECK(reply.words.size() == 1);
    else
        FUZZ_CHECK(reply.words.size() == 2 && reply.words[0] == 16);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::SilenceStdout();
    fuzz::EnterPrivateDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t kind_byte = input.U8();
    const int slave = input.U8();
    const uint16_t address = input.U16();
    const uint8_t count = input.U8();
    const uint16_t value = input.U16();
    const std::vector<uint8_t> adu = input.Rest();

    const int kind = kind_byte % 3;
    const ModbusRequest r = request_of(kind, address, count, value);
    const gateway::RtuReply reply =
        gateway::rtu_parse_reply(slave, r, adu.empty() ? nullptr : adu.data(), static_cast<int>(adu.size()));
    check_words(r, reply);

    fuzz::LastRequest wire;
    FENTRA_M4 dev;
    dev.SetTransport(&wire);
    start(dev, request_of((kind + ((kind_byte & 4) ? 1 : 0)) % 3, address, count, value));
    if (reply.status == gateway::RtuStatus::kOk) {
        const int before = dev.ctrl_result_;
        const int rc = dev.deliver_reply(static_cast<SPModbus::tab_type>(r.function),
                                         reply.words.data(), static_cast<unsigned>(reply.words.size()));
        FUZZ_CHECK(rc == 0);
        if (dev.request_kind_ == 206)
            FUZZ_CHECK(dev.ctrl_result_ == (reply.words[0] == dev.ctrl_expect_ ? 1 : 3));
        else if (dev.request_kind_ == 210)
            FUZZ_CHECK(dev.ctrl_result_ ==
                       (reply.words[0] == 16 && reply.words.size() > 1 &&
                                reply.words[1] == dev.ctrl_expect_
                            ? 1
                            : 3));
        else
            FUZZ_CHECK(dev.ctrl_result_ == before);
    } else {
        dev.deliver_error();
    }

    // The same bytes as raw reply words, for every pending kind.
    std::vector<uint16_t> words(adu.size() / 2);
    if (!words.empty())
        std::memcpy(words.data(), adu.data(), 2 * words.size());
    dev.request_kind_ = kPendingKinds[kind_byte % 6];
    const int rc = dev.deliver_reply(static_cast<SPModbus::tab_type>(r.function), words.data(),
                                     static_cast<unsigned>(words.size()));
    FUZZ_CHECK(rc == (dev.request_kind_ == 11 || dev.request_kind_ == 206 || dev.request_kind_ == 210 ? 0 : 1));
    return 0;
}
