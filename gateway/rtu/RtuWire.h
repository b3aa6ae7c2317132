#pragma once

// Facts of the Modbus RTU wire shared by the master and the simulated slave:
// character format and its timing, the checksum, and how long a frame is.
// No I/O here.

#include <cstddef>
#include <cstdint>

namespace gateway {

constexpr int kRtuStartBits = 1;
constexpr int kRtuCrcLen = 2;
constexpr int kRtuMaxAdu = 256;      // slave + PDU (253) + CRC (2)
constexpr int kRtuMaxRequest = 254;  // slave + PDU, CRC not included
constexpr int kRtuExceptionFlag = 0x80;
constexpr int kRtuBroadcast = 0;
constexpr int kRtuMinSlave = 1;   // 0 is broadcast: no reply to wait for
constexpr int kRtuMaxSlave = 247; // 248..255 are reserved
// The silence that ends a frame: 3.5 characters, fixed above 19200 baud.
constexpr double kRtuFrameGapChars = 3.5;
constexpr int kRtuFastBaud = 19200;
constexpr int64_t kRtuFastGapNs = 1750000;
// Read requests and write replies have a fixed size: slave, function, two
// 16-bit fields, CRC.
constexpr int kRtuFixedFrameLen = 8;
constexpr int kRtuExceptionFrameLen = 5;   // slave, function | 0x80, code, CRC
constexpr int kRtuReadReplyOverhead = 5;   // slave, function, byte count, CRC
constexpr int kRtuMultipleHeaderLen = 7;   // slave, fn, address, count, byte count

// Line speed and character format.
struct RtuCharFormat {
    int baud = 9600;
    int data_bits = 8;
    char parity = 'N'; // 'N', 'E' or 'O'
    int stop_bits = 1;
};

// Bits of one character: start, data, parity (unless 'N'), stop.
int rtu_char_bits(const RtuCharFormat& f);
// One character on the line, rounded up to whole nanoseconds.
int64_t rtu_char_ns(const RtuCharFormat& f);
// The frame gap t3.5.
int64_t rtu_frame_gap_ns(const RtuCharFormat& f);
// Time on the line of `chars` characters.
int64_t rtu_chars_ns(const RtuCharFormat& f, int chars);

// Size of a read reply carrying `registers` registers.
constexpr int rtu_read_reply_len(int registers) { return kRtuReadReplyOverhead + 2 * registers; }
// Polls per second the line allows for back-to-back read requests of
// `registers` registers: request, t3.5, reply, t3.5, plus any extra
// turnaround of the slave or master.
double rtu_poll_limit_hz(const RtuCharFormat& f, int registers, int64_t extra_ns = 0);

// CRC-16 of Modbus; on the wire low byte first.
uint16_t rtu_crc16(const uint8_t* p, size_t n);
// True when the last two bytes of p[0..n) are the CRC of the rest.
bool rtu_crc_ok(const uint8_t* p, size_t n);
// Appends the CRC.
void rtu_seal(uint8_t* p, size_t n_without_crc);

// A frame found at the start of a byte stream.
enum class RtuFrameShape { kReply, kRequest, kEither };
struct RtuFrameFind {
    int length = 0; // > 0: a frame with a good CRC; 0: more bytes needed; -1: garbage
    RtuFrameShape shape = RtuFrameShape::kEither;
};
// Looks for a checksummed frame at buf[0..n) by the sizes its function code
// allows (a request and a reply of functions 1-4 and 15-16 differ in size).
// Both sizes may check: a frame whose CRC ends in 0x00 has a checksummed
// prefix one byte shorter. So the shape the reader expects wins, and while
// it may still complete the search waits for more bytes; `final` says no
// more will come.
RtuFrameFind rtu_find_frame(const uint8_t* buf, size_t n, RtuFrameShape expect, bool final = false);
// While rtu_find_frame wants more bytes: the length buf must reach before its
// answer can change (the shortest frame still possible, of the expected shape
// while one of it is). A reader may let the line bring that much before it
// looks again. n when no frame can complete.
size_t rtu_frame_wait_len(const uint8_t* buf, size_t n, RtuFrameShape expect);

} // namespace gateway
