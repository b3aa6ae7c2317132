#pragma once

// A simulated FENTRA_M4 sensor: a Modbus RTU server (libmodbus server side)
// on a pseudo-terminal, serving input registers 0 and 1 (temperature and
// humidity, signed tenths) and a block of holding registers that writes land
// in. Its values follow a profile that crosses typical alarm thresholds, and
// it can inject faults at set rates.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gateway {

// Fault rates, each a probability in [0, 1] per request.
struct SimFaults {
    double no_reply = 0.0;   // swallow the request
    double bad_crc = 0.0;    // reply with a corrupted checksum
    double late_reply = 0.0; // reply after late_ms (past a master's time-out)
    double exception = 0.0;  // reply with a Modbus exception (slave device failure)
    double wrong_echo = 0.0; // write replies echo a different value or count
    double foreign = 0.0;    // a valid reply of another slave just before the right reply
    double broadcast = 0.0;  // a broadcast write just before the right reply
    double stray = 0.0;      // the reply again stray_ms after it: a stray frame between polls
    int late_ms = 1500;
    int foreign_slave = 0;   // address of the foreign reply; 0: the next one up
    int stray_ms = 20;
    // Chosen requests, by number (1: the first this server got, as
    // SimCounters::requests counts them), answered late or followed by a
    // stray frame whatever the rates draw.
    std::vector<uint64_t> late_requests;
    std::vector<uint64_t> stray_requests;
};

struct SimOptions {
    int slave = 1;
    int baud = 9600;
    int data_bits = 8;            // character format of the line timing
    char parity = 'N';
    int stop_bits = 1;
    // Model the line at that format: a request takes its characters' time,
    // a reply starts t3.5 (plus turnaround_us) after it and is delivered once
    // its characters are through. A request that starts inside t3.5 of the
    // previous frame is missed, as a real slave would miss it, and counted.
    bool line_timing = false;
    int turnaround_us = 0;        // the slave's own time before answering
    // Line timing: a frame reaches the master in pieces of this many
    // characters, each once it is through (1: every character on its own, as
    // a UART without a receive FIFO hands them on); 0: the whole frame at once.
    int chunk_chars = 0;
    // Serve the monotonic clock (steady_clock, ms) at each request instead of
    // the profile: temperature the high word, humidity the low word, so that
    // a master in the same process can tell how old each value is.
    bool clock_values = false;
    int period_s = 120;           // one full cycle of the value profile
    double temp_min = 15.0;       // profile range, degrees
    double temp_max = 40.0;
    double hum_min = 30.0;        // percent
    double hum_max = 80.0;
    int holding_registers = 64;   // holding registers 0 .. n-1
    unsigned seed = 1;            // fault draws are reproducible
    SimFaults faults;
    std::vector<int> more_slaves; // further addresses on the same line, own registers each
    std::string link;             // when set: a symlink to the pty, made at Start, removed at Stop
};

// What the server did, counted per request addressed to it.
struct SimCounters {
    uint64_t requests = 0;   // well-formed requests for one of its slaves
    uint64_t replies = 0;    // correct replies sent (late ones included)
    uint64_t no_reply = 0;
    uint64_t bad_crc = 0;
    uint64_t late = 0;
    uint64_t exceptions = 0; // injected ones only
    uint64_t wrong_echo = 0;
    uint64_t garbage = 0;    // bytes dropped as no valid request
    uint64_t foreign = 0;    // foreign replies put before a reply
    uint64_t broadcast = 0;  // broadcasts put before a reply
    uint64_t stray = 0;      // replies sent again as a stray frame
    // Line timing only: requests (to any address) that started inside t3.5
    // of the previous frame and were missed; the shortest silence seen before
    // a request (-1 before the first).
    uint64_t early = 0;
    int64_t min_silence_ns = -1;
    // Line timing only: frames sent, and how late in all they went out
    // against the model (the simulator's own wake-up latency).
    uint64_t frames_sent = 0;
    int64_t send_late_ns = 0;
};

class SimulatedSensor {
public:
    explicit SimulatedSensor(SimOptions options);
    ~SimulatedSensor(); // stops

    // Opens a pseudo-terminal pair and serves on it from a thread of its own.
    // Returns false with a message when the pty cannot be made.
    bool Start(std::string* error);
    void Stop();

    // The path a master opens: the link when one was asked for, else the
    // pty's slave side (e.g. /dev/pts/N).
    const std::string& PortPath() const;

    // Test hooks: pin the served values (tenths) instead of the profile, and
    // read back what writes left in the holding registers.
    void SetValues(int16_t temperature_tenths, int16_t humidity_tenths);
    void SetValues(int slave, int16_t temperature_tenths, int16_t humidity_tenths);
    void FollowProfile();
    std::vector<uint16_t> HoldingRegisters() const;
    std::vector<uint16_t> HoldingRegisters(int slave) const;
    void SetFaults(const SimFaults& faults);
    uint64_t RequestsServed() const;
    SimCounters Counters() const;
    // Line timing only: the silence before each checksummed request seen, in
    // order (the first few hundred thousand).
    std::vector<int64_t> SilencesNs() const;

    // The clock a clock_values reply carries, as a master reads it back.
    static uint32_t ClockValueMs(uint16_t temperature_word, uint16_t humidity_word);
    static uint32_t ClockNowMs();

    // The profile's values (tenths) at t seconds after Start.
    static void ProfileAt(const SimOptions& options, double t, int16_t* temperature_tenths,
                          int16_t* humidity_tenths);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace gateway
