#pragma once

// One worker thread per serial port: it owns the port, runs one Modbus
// transaction at a time from its queue, schedules the polls of the devices on
// that port, and delivers every reply or failure to the device on the
// worker's own thread, so calls into one device never overlap.
//
// Rules of the worker:
// - A poll is due poll_interval_ms after the previous one started; 0 polls
//   again as soon as the line is free. After
//   backoff_after failed polls in a row the interval doubles with each further
//   failure, up to backoff_max_ms; the first answer resets it. The device
//   that is due first goes next, so a backed-off device does not hold up the
//   others.
// - A failed poll is a time-out (after the retries), a bad checksum or
//   garbage, a malformed reply, or a closed or lost port. An exception
//   response is an answer: it reaches on_error but is never resent and does
//   not count as a failed poll.
// - comm_state_ of a device is set to 0 when its failed polls in a row reach
//   backoff_after; the next completed round (RoundDone) sets it back to 1.
//   It is written on the worker thread: read it there too (Post).
// - Before every request the line has been silent for t3.5 of its character
//   format, plus gap_ms for slow slaves; input meanwhile, and what came while
//   nobody read, is dropped and counted as late frames. Frames for other
//   addresses, broadcasts included, are skipped while the reply is awaited.
//   After a time-out the line must be quiet for late_guard_ms before the
//   next request. So a late reply is never taken for a later one unless it
//   comes after that request went out, where nothing on an RTU line tells
//   it from the reply: late_guard_ms must cover the slave's worst lateness.
//   After a bad checksum or garbage the master waits for a quiet line,
//   without reopening the port.
// - A vanished device (read or write fails with EIO, ENXIO, ENODEV, EBADF,
//   ECONNRESET ...) closes the port; reopen attempts follow after
//   reopen_min_ms, doubling up to reopen_max_ms. Requests while the port is
//   closed fail at once through on_error. Nothing here ends the process.
// - Work posted with Post runs once no request is queued, so a job posted
//   after another sees the replies to the requests the earlier job made.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "host/HostServices.h"
#include "host/SPModbus.h"

namespace gateway {

// Per-device link counters, reported with the events.
struct DeviceStats {
    uint64_t polls = 0;       // poll requests sent
    uint64_t good = 0;        // replies delivered to the device
    uint64_t timeouts = 0;    // no reply within the response time-out
    uint64_t crc_errors = 0;  // replies with a bad checksum or garbage
    uint64_t exceptions = 0;  // Modbus exception responses
    int last_exception = 0;   // code of the newest exception response
    uint64_t malformed = 0;   // replies of the wrong shape (echo, count)
    uint64_t link_errors = 0; // port closed or lost while the request was due
    uint64_t requests = 0;    // every request that went to the port, polls included
    uint64_t retries = 0;     // resends after a time-out
    uint64_t refused = 0;     // requests outside the Modbus limits, never sent
    uint64_t foreign_frames = 0; // frames of other addresses skipped while awaiting a reply
    uint64_t late_frames = 0;    // replies after their time-out, frames before a request, dropped
    uint32_t consecutive_failures = 0; // failed polls in a row (exceptions do not count)
    double last_rtt_ms = 0.0; // round trip of the last answered request
};

struct PortOptions {
    ModbusLink link;                // port path and line settings (slave is per device)
    int gap_ms = 0;                 // extra silence on top of t3.5 before each request
    int late_guard_ms = -1;         // quiet line after a time-out; below 0: the response time-out
    int retries = 1;                // resends when no reply came (never on exceptions)
    int backoff_after = 3;          // failed polls before a device is polled less often
    int backoff_max_ms = 30000;     // longest interval of a backed-off device
    int reopen_min_ms = 250;        // first delay before reopening a vanished port
    int reopen_max_ms = 10000;      // longest delay between reopen attempts
};

// How a device on the port is polled.
struct DeviceSlot {
    SPModbus* device = nullptr; // not owned; outlives the worker's use of it
    int slave = 1;
    int poll_interval_ms = 1000; // 0: again as soon as the line is free
    std::string name;           // for events: e.g. the data id
    uint64_t max_polls = 0;     // no poll after this many (0: no limit)
};

class PortWorker : public ModbusTransport {
public:
    explicit PortWorker(PortOptions options);
    ~PortWorker() override; // stops the thread

    // Before Start: registers a device and sets this worker as its transport.
    void AddDevice(const DeviceSlot& slot);
    // Optional, before Start: opens the port on the calling thread so a caller
    // can report a port that cannot be opened. Without it (or when it fails)
    // the worker opens the port itself and keeps retrying with back-off.
    bool Open(std::string* error);
    void Start();
    // Finishes the transaction in flight, then stops; pending work is dropped
    // (a dropped Post resolves to -1, dropped requests get no callback). The
    // devices keep this worker as their transport: detach or destroy them
    // before the worker goes.
    void Stop();

    // Runs fn on the worker thread between transactions (control requests,
    // JSON reads, restores) and returns its result through the future.
    std::future<int> Post(std::function<int()> fn);

    // ModbusTransport: called on the worker thread from inside a device call
    // (RefreshStatus, DeviceIoControl); queues the request for this device.
    int Submit(SPModbus& dev, const ModbusRequest& request) override;

    DeviceStats Stats(const SPModbus* dev) const;
    const std::string& PortPath() const;
    bool PortOpen() const;
    std::string PortError() const; // last open or link failure, empty when none
    uint64_t ReopenAttempts() const; // opens tried after a failed open or a lost port

    // Set both before Start.
    // Called on the worker thread after each poll transaction ends.
    std::function<void(const DeviceSlot&, const DeviceStats&, bool ok)> on_poll_done;
    // Called on the worker thread when the port state changes: "open",
    // "unavailable" (an open failed; retried with back-off), "lost" (the
    // device vanished under an open port; reopened with back-off), "closed"
    // (Stop, when the port was open).
    std::function<void(const std::string& port, const std::string& state)> on_port_state;
    // Called on the worker thread when a device call or a callback threw; the
    // worker goes on. Without it the fault is written to standard error.
    std::function<void(const DeviceSlot&, const std::string& what)> on_fault;
    // Called on the worker thread after each piece of work, before it waits
    // or starts the next poll, with the time of the next piece of work (the
    // next due poll, a reopen; not later than now when a poll is due): output
    // held back while the line was busy is written then.
    std::function<void(std::chrono::steady_clock::time_point wake)> on_idle;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace gateway
