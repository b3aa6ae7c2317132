#pragma once

// The Modbus RTU master of one serial port, on libmodbus. Requests go out as
// raw PDUs and replies come back as raw ADUs (CRC checked by libmodbus), so
// the echoed value of a single write and the echoed quantity of a multiple
// write reach the device as the slave sent them: the driver judges them.
// Not thread-safe: the port's worker owns it.

#include <cstdint>
#include <string>
#include <vector>

#include "host/SPModbus.h"

// libmodbus context, kept out of this header; the tag name is the library's.
struct _modbus; // NOLINT(bugprone-reserved-identifier)

namespace gateway {

// RTU frame facts.
constexpr int kRtuBitsPerChar = 11;       // start, 8 data, parity or 2nd stop, stop
constexpr int kRtuMaxAdu = 256;           // slave + PDU (253) + CRC (2)
constexpr int kRtuMaxRequest = 254;       // slave + PDU, CRC not included
constexpr int kRtuExceptionFlag = 0x80;
constexpr int kRtuMinSlave = 1;   // 0 is broadcast: no reply to wait for
constexpr int kRtuMaxSlave = 247; // 248..255 are reserved
// Above 19200 baud the frame gap is fixed rather than 3.5 characters.
constexpr int kRtuFastBaud = 19200;
constexpr int kRtuFastGapUs = 1750;
// USB serial adapters deliver bytes in bursts up to ~16 ms apart: the gap
// allowed inside a reply is never shorter than this.
constexpr int kMinByteTimeoutMs = 20;

// Timing derived from the line speed.
struct RtuTiming {
    int char_us = 0;         // one character on the line
    int frame_gap_us = 0;    // silence that ends a frame (3.5 characters)
    int byte_timeout_ms = 0; // longest gap inside a reply
    int quiet_ms = 0;        // silence that resynchronises after garbage
};
RtuTiming rtu_timing(int baud);

enum class RtuStatus {
    kOk,
    kTimeout,   // no reply within the response time-out
    kBadCrc,    // a frame came but its checksum is wrong
    kException, // the slave answered with an exception
    kMalformed, // wrong slave, function, length or echo of the address
    kLinkLost,  // the device vanished (read or write failed)
    kNotOpen,
};
const char* rtu_status_name(RtuStatus s);

struct RtuReply {
    RtuStatus status = RtuStatus::kNotOpen;
    int exception_code = 0;
    // As the device reads reply_regs_: function 4 the registers; 6 the value
    // echoed; 16 the function code (16) and the quantity echoed.
    std::vector<uint16_t> words;
    double rtt_ms = 0.0;
    int error = 0; // errno of a link failure
};

// True when the request is one this master sends: function 4, 6 or 16
// within the Modbus quantity and address limits.
bool rtu_request_valid(const ModbusRequest& r);
// Slave address plus PDU of a valid request; empty when it is not valid.
std::vector<uint8_t> rtu_build_request(int slave, const ModbusRequest& r);
// Checks a CRC-checked reply ADU (slave .. last data byte; CRC may follow)
// against its request and fills words.
RtuReply rtu_parse_reply(int slave, const ModbusRequest& r, const uint8_t* adu, int len);
// errno values that mean the serial device is gone rather than one bad frame.
bool rtu_link_errno(int e);

class RtuMaster {
public:
    explicit RtuMaster(ModbusLink link);
    ~RtuMaster();
    RtuMaster(const RtuMaster&) = delete;
    RtuMaster& operator=(const RtuMaster&) = delete;

    bool Open(std::string* error);
    void Close();
    bool IsOpen() const { return ctx_ != nullptr; }
    const ModbusLink& Link() const { return link_; }
    const RtuTiming& Timing() const { return timing_; }

    // One request and its reply: flushes stale input, sends, waits.
    RtuReply Transact(int slave, const ModbusRequest& r);
    // After a CRC error or garbage: drop input until the line has been quiet
    // for timing.quiet_ms (bounded by the response time-out), then flush.
    void Resync();

private:
    ModbusLink link_;
    RtuTiming timing_;
    _modbus* ctx_ = nullptr;
};

} // namespace gateway
