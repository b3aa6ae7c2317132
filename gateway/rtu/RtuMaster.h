#pragma once

// The Modbus RTU master of one serial port, on libmodbus (port set-up and
// sending). It frames what it reads itself, by length and checksum, so that
// frames of other slaves and broadcasts on a shared line are skipped rather
// than taken for a broken reply. The echoed value of a single write and the
// echoed quantity of a multiple write reach the device as the slave sent
// them: the driver judges them.
// Not thread-safe: the port's worker owns it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/rtu/RtuWire.h"
#include "host/SPModbus.h"

// libmodbus context, kept out of this header; the tag name is the library's.
struct _modbus; // NOLINT(bugprone-reserved-identifier)

namespace gateway {

// USB serial adapters deliver bytes in bursts up to ~16 ms apart: the gap
// allowed inside a reply is never shorter than this.
constexpr int kMinByteTimeoutMs = 20;

// Timing derived from the line speed and character format.
struct RtuTiming {
    RtuCharFormat format;
    int64_t char_ns = 0;      // one character on the line
    int64_t frame_gap_ns = 0; // t3.5: silence before every frame the master sends
    int byte_timeout_ms = 0;  // longest gap inside a reply
    int quiet_ms = 0;         // silence that resynchronises after garbage
};
RtuTiming rtu_timing(const ModbusLink& link);

// What the master adds to the wire's own rules.
struct RtuMasterOptions {
    // Extra silence on top of t3.5 before each request, for slaves that need
    // longer to turn their line around.
    int turnaround_ms = 0;
    // After a time-out the line must be quiet this long before the next
    // request, so that a late reply is dropped rather than taken for the
    // next one. Below 0: the response time-out.
    int late_guard_ms = -1;
};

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
    int error = 0;   // errno of a link failure
    int foreign = 0; // frames for other addresses (broadcasts too) skipped
    // Frames dropped as late: this slave's after a time-out, and any that
    // came before the request, while no reply was awaited.
    int late = 0;
};

// True when the request is one this master sends: function 4, 6 or 16
// within the Modbus quantity and address limits.
bool rtu_request_valid(const ModbusRequest& r);
// Slave address plus PDU of a valid request; empty when it is not valid.
std::vector<uint8_t> rtu_build_request(int slave, const ModbusRequest& r);
// The same into out, reusing its capacity; false (and out empty) when the
// request is not valid.
bool rtu_build_request(int slave, const ModbusRequest& r, std::vector<uint8_t>& out);
// Checks a CRC-checked reply ADU (slave .. last data byte; CRC may follow)
// against its request and fills words.
RtuReply rtu_parse_reply(int slave, const ModbusRequest& r, const uint8_t* adu, int len);
// The same into out: status, exception code, error and words (capacity kept);
// rtt and the frame tallies stay as they are.
void rtu_parse_reply(int slave, const ModbusRequest& r, const uint8_t* adu, int len, RtuReply& out);
// errno values that mean the serial device is gone rather than one bad frame.
bool rtu_link_errno(int e);

// How late this thread's timed waits end, learnt from the waits themselves.
// The silence before a request is slept that much short and its last few
// microseconds are spun, so that the request leaves close to the end of
// t3.5 rather than a wake-up latency after it. The estimate leans to the
// early wake-ups: a wait that ends too early costs a spin and a second look
// at the line, one that ends a little late only that much line time.
class RtuWakeLead {
public:
    static constexpr int64_t kMaxNs = 200000; // a stalled wake-up must not shorten later sleeps much
    int64_t Ns() const { return lead_ns_; }
    // Lateness of a wait that ran out (ended by no input).
    void Observe(int64_t late_ns);

private:
    int64_t lead_ns_ = 0;
};

// What the master did on the line since it was made.
struct RtuMasterCounters {
    uint64_t waits = 0; // waits for input or for time that could block: the thread's wake-ups
    uint64_t reads = 0; // reads that returned bytes
};

class RtuMaster {
public:
    explicit RtuMaster(ModbusLink link, RtuMasterOptions options = {});
    ~RtuMaster();
    RtuMaster(const RtuMaster&) = delete;
    RtuMaster& operator=(const RtuMaster&) = delete;

    bool Open(std::string* error);
    void Close();
    bool IsOpen() const { return ctx_ != nullptr; }
    const ModbusLink& Link() const { return link_; }
    const RtuTiming& Timing() const { return timing_; }

    int LateGuardMs() const;
    const RtuMasterCounters& Counters() const { return counters_; }

    // One request and its reply. Waits until the line has been quiet for
    // t3.5 plus the turnaround (input meanwhile, and what the port queued
    // while nobody read, is dropped and counted late), sends, then
    // reads frames until its own reply, skipping frames for other addresses,
    // until the response time-out. After a time-out it drains the line until
    // it has been quiet for the late guard.
    RtuReply Transact(int slave, const ModbusRequest& r);
    // The same into out, whose words keep their capacity: in steady state a
    // transaction allocates nothing.
    void Transact(int slave, const ModbusRequest& r, RtuReply& out);
    // After a CRC error or garbage: drop input until the line has been quiet
    // for timing.quiet_ms (bounded by the response time-out).
    void Resync();

private:
    using Clock = std::chrono::steady_clock;
    int ReadUntil(Clock::time_point until, std::vector<uint8_t>& buf, Clock::time_point now);
    int ReadReady(std::vector<uint8_t>& buf);
    int ReadRest(size_t need, std::vector<uint8_t>& buf);
    void SleepUntil(Clock::time_point at);
    int ReadQueued(std::vector<uint8_t>& buf);
    int Drain(Clock::duration quiet, Clock::time_point since, Clock::time_point limit,
              Clock::time_point now);
    void Receive(int slave, const ModbusRequest& r, Clock::time_point deadline, RtuReply& out);
    int WaitQuiet(Clock::time_point target, Clock::time_point& now);

    ModbusLink link_;
    RtuMasterOptions options_;
    RtuTiming timing_;
    _modbus* ctx_ = nullptr;
    Clock::time_point last_activity_; // last byte seen or sent on the line
    RtuWakeLead wake_lead_;
    RtuMasterCounters counters_;
    // Buffers kept between transactions.
    std::vector<uint8_t> tx_;   // the request, CRC not included
    std::vector<uint8_t> rx_;   // input while a reply is awaited
    std::vector<uint8_t> junk_; // input dropped by Drain
};

} // namespace gateway
