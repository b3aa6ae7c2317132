#include "gateway/rtu/RtuWire.h"

#include <cmath>

namespace gateway {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int kDefaultBaud = 9600;
constexpr int kOffFunction = 1;
constexpr int kOffByteCount = 2; // read reply
constexpr int kFnReadCoils = 1;
constexpr int kFnReadInput = 4;
constexpr int kFnWriteCoil = 5;
constexpr int kFnWriteSingle = 6;
constexpr int kFnWriteCoils = 15;
constexpr int kFnWriteMultiple = 16;

int baud_of(const RtuCharFormat& f) { return f.baud > 0 ? f.baud : kDefaultBaud; }

} // namespace

int rtu_char_bits(const RtuCharFormat& f)
{
    return kRtuStartBits + f.data_bits + (f.parity == 'N' ? 0 : 1) + f.stop_bits;
}

int64_t rtu_char_ns(const RtuCharFormat& f)
{
    const int64_t b = baud_of(f);
    return (rtu_char_bits(f) * kNsPerSecond + b - 1) / b;
}

int64_t rtu_chars_ns(const RtuCharFormat& f, int chars) { return chars * rtu_char_ns(f); }

int64_t rtu_frame_gap_ns(const RtuCharFormat& f)
{
    if (baud_of(f) > kRtuFastBaud)
        return kRtuFastGapNs;
    return static_cast<int64_t>(std::ceil(kRtuFrameGapChars * static_cast<double>(rtu_char_ns(f))));
}

double rtu_poll_limit_hz(const RtuCharFormat& f, int registers, int64_t extra_ns)
{
    const int chars = kRtuFixedFrameLen + rtu_read_reply_len(registers);
    const double bits = static_cast<double>(chars) * rtu_char_bits(f);
    const double line_s = bits / baud_of(f);
    const double gaps_s = 2.0 * static_cast<double>(rtu_frame_gap_ns(f) + extra_ns) / kNsPerSecond;
    return 1.0 / (line_s + gaps_s);
}

uint16_t rtu_crc16(const uint8_t* p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

bool rtu_crc_ok(const uint8_t* p, size_t n)
{
    if (n < static_cast<size_t>(kRtuCrcLen) + 2)
        return false;
    const uint16_t c = rtu_crc16(p, n - kRtuCrcLen);
    return p[n - 2] == (c & 0xFF) && p[n - 1] == (c >> 8);
}

void rtu_seal(uint8_t* p, size_t n_without_crc)
{
    const uint16_t c = rtu_crc16(p, n_without_crc);
    p[n_without_crc] = static_cast<uint8_t>(c & 0xFF);
    p[n_without_crc + 1] = static_cast<uint8_t>(c >> 8);
}

RtuFrameFind rtu_find_frame(const uint8_t* buf, size_t n, RtuFrameShape expect, bool final)
{
    RtuFrameFind out;
    if (n < 2) {
        out.length = final && n > 0 ? -1 : 0;
        return out;
    }
    struct Candidate {
        int length; // 0: not known yet
        RtuFrameShape shape;
    } cands[2] = {{0, RtuFrameShape::kReply}, {0, RtuFrameShape::kRequest}};
    int count = 0;
    const int fn = buf[kOffFunction];
    if (fn >= kFnReadCoils && fn <= kFnReadInput) {
        cands[0].length = n > kOffByteCount ? kRtuReadReplyOverhead + buf[kOffByteCount] : 0;
        cands[1].length = kRtuFixedFrameLen;
        count = 2;
    } else if (fn == kFnWriteCoil || fn == kFnWriteSingle) {
        cands[0] = {kRtuFixedFrameLen, RtuFrameShape::kEither};
        count = 1;
    } else if (fn == kFnWriteCoils || fn == kFnWriteMultiple) {
        cands[0].length = kRtuFixedFrameLen;
        cands[1].length = n >= static_cast<size_t>(kRtuMultipleHeaderLen)
                              ? kRtuMultipleHeaderLen + buf[kRtuMultipleHeaderLen - 1] + kRtuCrcLen
                              : 0;
        count = 2;
    } else if ((fn & kRtuExceptionFlag) && (fn & ~kRtuExceptionFlag) != 0) {
        cands[0].length = kRtuExceptionFrameLen;
        count = 1;
    } else {
        out.length = -1;
        return out;
    }
    const Candidate* valid = nullptr;
    bool pending = false, expected_pending = false;
    for (int i = 0; i < count; ++i) {
        const Candidate& c = cands[i];
        const bool expected = c.shape == expect || c.shape == RtuFrameShape::kEither;
        if (c.length == 0 || n < static_cast<size_t>(c.length)) {
            pending = true;
            expected_pending = expected_pending || expected;
            continue;
        }
        if (!rtu_crc_ok(buf, static_cast<size_t>(c.length)))
            continue;
        if (expected || !valid)
            valid = &c;
        if (expected)
            break;
    }
    const bool expected_valid =
        valid && (valid->shape == expect || valid->shape == RtuFrameShape::kEither);
    if (valid && (expected_valid || !expected_pending || final)) {
        out.length = valid->length;
        out.shape = valid->shape;
        return out;
    }
    out.length = pending && !final ? 0 : -1;
    return out;
}

} // namespace gateway
