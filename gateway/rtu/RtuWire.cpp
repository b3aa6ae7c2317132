/*
 * Derives Modbus RTU line timing from the character format, computes and checks the CRC, and finds
 * where a frame ends in a raw byte stream. The function code narrows a frame to at most two
 * candidate lengths, and the checksum decides between them. When rtu_find_frame needs more bytes,
 * rtu_frame_wait_len works from the same candidates to say how long the buffer must grow. No state
 * is kept between calls: the caller holds the bytes and passes them again from the frame's first
 * one.
 */
#include "gateway/rtu/RtuWire.h"

#include <algorithm>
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

// A baud of zero or below falls back to the default, so the divisions below never divide by zero.
int baud_of(const RtuCharFormat& f) { return f.baud > 0 ? f.baud : kDefaultBaud; }

} // namespace

int rtu_char_bits(const RtuCharFormat& f)
{
    return kRtuStartBits + f.data_bits + (f.parity == 'N' ? 0 : 1) + f.stop_bits;
}

int64_t rtu_char_ns(const RtuCharFormat& f)
{
    const int64_t b = baud_of(f);
    // Rounded up, so a wait built from it is never shorter than the characters: 10 bits at 9600
    // baud give 1041667 ns, not 1041666.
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
    // The gap and extra_ns are charged twice per poll, once for the request and once for the
    // reply.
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
    // Also keeps n - kRtuCrcLen from wrapping around, as n is unsigned.
    if (n < static_cast<size_t>(kRtuCrcLen) + 2)
        return false;
    const uint16_t c = rtu_crc16(p, n - kRtuCrcLen);
    return p[n - 2] == (c & 0xFF) && p[n - 1] == (c >> 8);
}

// The CRC goes out low byte first; p must have room for two bytes past n_without_crc.
void rtu_seal(uint8_t* p, size_t n_without_crc)
{
    const uint16_t c = rtu_crc16(p, n_without_crc);
    p[n_without_crc] = static_cast<uint8_t>(c & 0xFF);
    p[n_without_crc + 1] = static_cast<uint8_t>(c >> 8);
}

namespace {

// The frames a stream starting with buf[0..n) can be, by its function code;
// a length of 0 is not known yet.
struct Candidate {
    int length;
    RtuFrameShape shape;
};
struct Candidates {
    // Slot 0 starts as a reply and slot 1 as a request; only functions 5 and 6 change a shape,
    // because both directions have the same length there.
    Candidate c[2] = {{0, RtuFrameShape::kReply}, {0, RtuFrameShape::kRequest}};
    int count = 0; // 0: no frame starts with this function code
};

// Needs n of at least 2, since the function code is read unchecked. Byte counts are taken as they
// come; the CRC exposes a wrong one.
Candidates candidates(const uint8_t* buf, size_t n)
{
    Candidates out;
    const int fn = buf[kOffFunction];
    if (fn >= kFnReadCoils && fn <= kFnReadInput) {
        out.c[0].length = n > kOffByteCount ? kRtuReadReplyOverhead + buf[kOffByteCount] : 0;
        out.c[1].length = kRtuFixedFrameLen;
        out.count = 2;
    } else if (fn == kFnWriteCoil || fn == kFnWriteSingle) {
        out.c[0] = {kRtuFixedFrameLen, RtuFrameShape::kEither};
        out.count = 1;
    } else if (fn == kFnWriteCoils || fn == kFnWriteMultiple) {
        out.c[0].length = kRtuFixedFrameLen;
        out.c[1].length = n >= static_cast<size_t>(kRtuMultipleHeaderLen)
                              ? kRtuMultipleHeaderLen + buf[kRtuMultipleHeaderLen - 1] + kRtuCrcLen
                              : 0;
        // The flag with no function code under it (0x80) is no exception and leaves count at 0.
        out.count = 2;
    } else if ((fn & kRtuExceptionFlag) && (fn & ~kRtuExceptionFlag) != 0) {
        out.c[0].length = kRtuExceptionFrameLen;
        out.count = 1;
    }
    return out;
}

bool expected(const Candidate& c, RtuFrameShape expect)
{
    return c.shape == expect || c.shape == RtuFrameShape::kEither;
}

// The shortest a frame of unknown length can be: no data after its header.
int least_length(const Candidate& c)
{
    if (c.length > 0)
        return c.length;
    // Only a read reply or a multiple-write request can have an unknown length, so the shape alone
    // picks the header.
    return c.shape == RtuFrameShape::kReply ? kRtuReadReplyOverhead
                                            : kRtuMultipleHeaderLen + kRtuCrcLen;
}

} // namespace

// Returns a positive length for a frame, 0 when more bytes could complete one, and -1 when none
// starts here. With final set no more bytes are expected, so an incomplete candidate no longer
// holds up the answer.
RtuFrameFind rtu_find_frame(const uint8_t* buf, size_t n, RtuFrameShape expect, bool final)
{
    RtuFrameFind out;
    if (n < 2) {
        out.length = final && n > 0 ? -1 : 0;
        return out;
    }
    const Candidates cands = candidates(buf, n);
    if (cands.count == 0) {
        out.length = -1;
        return out;
    }
    const Candidate* valid = nullptr;
    bool pending = false, expected_pending = false;
    for (int i = 0; i < cands.count; ++i) {
        const Candidate& c = cands.c[i];
        const bool is_expected = expected(c, expect);
        if (c.length == 0 || n < static_cast<size_t>(c.length)) {
            pending = true;
            expected_pending = expected_pending || is_expected;
            continue;
        }
        if (!rtu_crc_ok(buf, static_cast<size_t>(c.length)))
            continue;
        if (is_expected || !valid)
            valid = &c;
        if (is_expected)
            break;
    }
    const bool expected_valid = valid && expected(*valid, expect);
    // A valid frame of the other shape is held back while the expected one is incomplete. A
    // function 4 request for address 0x1000 reads as a reply with 16 data bytes, so its 8 bytes
    // wait until 21 have come or final is set.
    if (valid && (expected_valid || !expected_pending || final)) {
        out.length = valid->length;
        out.shape = valid->shape;
        return out;
    }
    out.length = pending && !final ? 0 : -1;
    return out;
}

size_t rtu_frame_wait_len(const uint8_t* buf, size_t n, RtuFrameShape expect)
{
    if (n < 2)
        return kRtuExceptionFrameLen; // the shortest frame there is
    const Candidates cands = candidates(buf, n);
    size_t any = 0, own = 0; // 0: none pending
    for (int i = 0; i < cands.count; ++i) {
        const Candidate& c = cands.c[i];
        const size_t len = static_cast<size_t>(least_length(c));
        if (c.length > 0 && len <= n)
            continue; // complete: checked already
        // Beyond n, so a caller that subtracts what it holds still waits for at least one byte.
        const size_t at = std::max(len, n + 1);
        any = any ? std::min(any, at) : at;
        if (expected(c, expect))
            own = own ? std::min(own, at) : at;
    }
    // The expected shape wins even if the other would end sooner; with nothing pending, n means no
    // wait.
    return own ? own : any ? any : n;
}

} // namespace gateway
