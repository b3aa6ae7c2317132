// The simulated sensor's server loop. It frames requests itself on the pty's
// master side (by function code, with the RTU silence as the fallback), so
// that it can serve several slave addresses on one line, drop garbage and
// stop at once; libmodbus's server side (modbus_reply and
// modbus_reply_exception on an RTU context whose socket is set to a pipe)
// then applies each request to the slave's register map and builds the
// reply, which is sent as it is or altered by the fault drawn for it.
#include "gateway/sim/SimulatedSensor.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <modbus/modbus.h>

#include "gateway/ThreadName.h"
#include "gateway/rtu/RtuWire.h"

namespace gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInputRegisters = 2; // temperature, humidity
constexpr int kRegTemperature = 0;
constexpr int kRegHumidity = 1;
constexpr int kMaxFrame = kRtuMaxAdu;
constexpr int kMinGapMs = 2;      // the pty has no line timing: a floor for the frame gap
constexpr int kFnReadInput = 4;
constexpr int kFnWriteSingle = 6;
constexpr int kFnWriteMultiple = 16;
constexpr int kOffEcho = 4; // value (6) or quantity (16) in a write reply
constexpr size_t kMaxSilences = 200000;
constexpr auto kSpin = std::chrono::microseconds(200);
constexpr int kForeignRegisters = 2;
constexpr uint16_t kBroadcastRegister = 0; // what the injected broadcast writes
constexpr uint16_t kBroadcastValue = 0x5A5A;

std::vector<uint8_t> foreign_reply(int slave)
{
    std::vector<uint8_t> f = {static_cast<uint8_t>(slave), kFnReadInput, 2 * kForeignRegisters,
                              0x7F, 0xFF, 0x80, 0x00, 0, 0};
    rtu_seal(f.data(), f.size() - kRtuCrcLen);
    return f;
}

std::vector<uint8_t> broadcast_write()
{
    std::vector<uint8_t> f = {kRtuBroadcast, kFnWriteSingle, 0, kBroadcastRegister,
                              kBroadcastValue >> 8, kBroadcastValue & 0xFF, 0, 0};
    rtu_seal(f.data(), f.size() - kRtuCrcLen);
    return f;
}

bool set_raw(int fd)
{
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return false;
    ::cfmakeraw(&t);
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

struct SlaveMap {
    int slave = 1;
    modbus_mapping_t* map = nullptr;
    bool pinned = false;
    int16_t temperature = 0;
    int16_t humidity = 0;
};

// True when request number n is one of those chosen.
bool chosen(const std::vector<uint64_t>& requests, uint64_t n)
{
    return std::find(requests.begin(), requests.end(), n) != requests.end();
}

enum class Fault { kNone, kNoReply, kBadCrc, kLate, kException, kWrongEcho, kForeign, kBroadcast };

} // namespace

struct SimulatedSensor::Impl {
    explicit Impl(SimOptions o) : options(std::move(o)), rng(options.seed) {}

    SimOptions options;
    mutable std::mutex mu; // maps, values, faults, counters, rng
    std::vector<SlaveMap> slaves;
    std::mt19937 rng;
    SimCounters counters;

    int master_fd = -1;
    int slave_fd = -1; // held so the master side never sees a hang-up
    int stop_pipe[2] = {-1, -1};
    int capture_pipe[2] = {-1, -1};
    modbus_t* ctx = nullptr;
    std::vector<uint8_t> rx; // bytes read and not yet framed
    std::string pts_path;
    std::string port_path;
    std::thread thread;
    Clock::time_point t0;
    bool running = false;
    // Line timing: when the line last fell silent, the silences measured,
    // and when the frame being read started.
    Clock::time_point line_idle;
    Clock::time_point frame_start;
    // Input came, unread, before a frame went out (the master gave up on a
    // late reply and went on): the request it starts began before that
    // frame, so the silence before it is unknown, not short. (Bytes already
    // read, as a second request in one burst, are measured as before.)
    bool request_waiting = false;
    std::vector<int64_t> silences; // guarded by mu

    bool Open(std::string* error);
    void Close();
    void Serve();
    bool ReadFrame(std::vector<uint8_t>& frame);
    bool WaitReadable(int timeout_ms); // false on stop or time-out
    void Handle(const std::vector<uint8_t>& frame);
    Fault Draw(int function);
    bool DrawStray();
    std::vector<uint8_t> Capture(const std::vector<uint8_t>& req, SlaveMap& s, bool exception);
    bool Send(const std::vector<uint8_t>& frame, Clock::time_point start);
    bool Write(const uint8_t* bytes, size_t n);
    bool Sleep(int ms);
    bool SleepUntil(Clock::time_point t);
    bool Missed(const std::vector<uint8_t>& frame);
    SlaveMap* Find(int slave);
    void Refresh(SlaveMap& s) const;
    int GapMs() const;
    RtuCharFormat Format() const;
    Clock::duration Chars(size_t n) const;
};

RtuCharFormat SimulatedSensor::Impl::Format() const
{
    return {options.baud > 0 ? options.baud : 9600, options.data_bits, options.parity,
            options.stop_bits};
}

Clock::duration SimulatedSensor::Impl::Chars(size_t n) const
{
    return std::chrono::nanoseconds(rtu_chars_ns(Format(), static_cast<int>(n)));
}

// The silence that ends a request when reading it off the pty.
int SimulatedSensor::Impl::GapMs() const
{
    const int64_t ns = rtu_frame_gap_ns(Format());
    return std::max(static_cast<int>((ns + 999999) / 1000000), kMinGapMs);
}

SlaveMap* SimulatedSensor::Impl::Find(int slave)
{
    for (auto& s : slaves)
        if (s.slave == slave)
            return &s;
    return nullptr;
}

bool SimulatedSensor::Impl::Open(std::string* error)
{
    auto fail = [&](const char* what) {
        if (error)
            *error = std::string(what) + ": " + std::strerror(errno);
        Close();
        return false;
    };
    master_fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_fd < 0 || ::grantpt(master_fd) != 0 || ::unlockpt(master_fd) != 0)
        return fail("posix_openpt");
    char name[128];
    if (::ptsname_r(master_fd, name, sizeof name) != 0)
        return fail("ptsname_r");
    pts_path = name;
    slave_fd = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_fd < 0 || !set_raw(slave_fd) || !set_raw(master_fd))
        return fail(name);
    ::fcntl(master_fd, F_SETFL, ::fcntl(master_fd, F_GETFL) | O_NONBLOCK);
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0 || ::pipe2(capture_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("pipe");
    // The device name is never opened: the socket is the capture pipe.
    ctx = ::modbus_new_rtu(name, options.baud > 0 ? options.baud : 9600, 'N', 8, 1);
    if (!ctx)
        return fail("modbus_new_rtu");
    ::modbus_set_socket(ctx, capture_pipe[1]);
    // libmodbus sleeps this long before an "illegal quantity" exception.
    ::modbus_set_response_timeout(ctx, 0, static_cast<uint32_t>(GapMs()) * 1000);
    rx.clear();
    port_path = pts_path;
    if (!options.link.empty()) {
        const std::string tmp = options.link + ".new";
        ::unlink(tmp.c_str());
        if (::symlink(pts_path.c_str(), tmp.c_str()) != 0 ||
            ::rename(tmp.c_str(), options.link.c_str()) != 0)
            return fail(options.link.c_str());
        port_path = options.link;
    }
    return true;
}

void SimulatedSensor::Impl::Close()
{
    if (ctx) {
        ::modbus_free(ctx); // not modbus_close: the pipe is closed below
        ctx = nullptr;
    }
    if (!options.link.empty() && port_path == options.link)
        ::unlink(options.link.c_str());
    close_fd(master_fd);
    close_fd(slave_fd);
    for (int* p : {stop_pipe, capture_pipe}) {
        close_fd(p[0]);
        close_fd(p[1]);
    }
}

bool SimulatedSensor::Impl::WaitReadable(int timeout_ms)
{
    pollfd p[2] = {{master_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    const int rc = ::poll(p, 2, timeout_ms);
    if (rc <= 0 || (p[1].revents & POLLIN))
        return false;
    return (p[0].revents & POLLIN) != 0;
}

bool SimulatedSensor::Impl::Sleep(int ms)
{
    if (ms <= 0)
        return true;
    pollfd p{stop_pipe[0], POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
}

// Sleeps to just before t and spins the rest: the yardstick's own wake-up
// latency would lengthen every frame on the line.
bool SimulatedSensor::Impl::SleepUntil(Clock::time_point t)
{
    for (;;) {
        const auto left = t - Clock::now() - kSpin;
        if (left <= Clock::duration::zero()) {
            while (Clock::now() < t) {
            }
            return true;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p{stop_pipe[0], POLLIN, 0};
        const int rc = ::ppoll(&p, 1, &ts, nullptr);
        if (rc > 0)
            return false;
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

// Reads one request: the bytes its function code announces, or whatever came
// before a frame gap, which is dropped as garbage. False when the server is
// to stop.
bool SimulatedSensor::Impl::ReadFrame(std::vector<uint8_t>& frame)
{
    frame.clear();
    if (rx.empty() && !WaitReadable(-1)) {
        // After an interrupted or hung-up wait, look again unless told to stop.
        return Sleep(GapMs());
    }
    if (rx.empty())
        frame_start = Clock::now(); // its first byte, as far as the pty tells
    uint8_t chunk[kMaxFrame];
    bool quiet = false; // the line went quiet inside a frame
    for (;;) {
        const ssize_t n = quiet ? 0 : ::read(master_fd, chunk, sizeof chunk);
        if (n > 0)
            rx.insert(rx.end(), chunk, chunk + n);
        const RtuFrameFind f = rtu_find_frame(rx.data(), rx.size(), RtuFrameShape::kRequest, quiet);
        if (f.length > 0) {
            frame.assign(rx.begin(), rx.begin() + f.length);
            rx.erase(rx.begin(), rx.begin() + f.length);
            return true;
        }
        if (f.length < 0 || quiet || rx.size() >= static_cast<size_t>(kMaxFrame))
            break;
        quiet = !WaitReadable(GapMs());
    }
    std::lock_guard<std::mutex> lk(mu);
    counters.garbage += rx.size();
    rx.clear();
    return true;
}

Fault SimulatedSensor::Impl::Draw(int function)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double r = u(rng);
    const SimFaults& f = options.faults;
    const bool write = function == kFnWriteSingle || function == kFnWriteMultiple;
    double edge = f.no_reply;
    if (r < edge)
        return Fault::kNoReply;
    if (r < (edge += f.bad_crc))
        return Fault::kBadCrc;
    if (r < (edge += f.late_reply))
        return Fault::kLate;
    if (r < (edge += f.exception))
        return Fault::kException;
    if (write && r < (edge += f.wrong_echo))
        return Fault::kWrongEcho;
    if (r < (edge += f.foreign))
        return Fault::kForeign;
    return r < edge + f.broadcast ? Fault::kBroadcast : Fault::kNone;
}

// A draw of its own, and only when asked for: the other faults' draws stay
// what a seed gave them before.
bool SimulatedSensor::Impl::DrawStray()
{
    const SimFaults& f = options.faults;
    if (chosen(f.stray_requests, counters.requests))
        return true;
    return f.stray > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng) < f.stray;
}

void SimulatedSensor::Impl::Refresh(SlaveMap& s) const
{
    if (options.clock_values) {
        const uint32_t ms = SimulatedSensor::ClockNowMs();
        s.temperature = static_cast<int16_t>(ms >> 16);
        s.humidity = static_cast<int16_t>(ms & 0xFFFF);
    } else if (!s.pinned) {
        const double t = std::chrono::duration<double>(Clock::now() - t0).count();
        SimulatedSensor::ProfileAt(options, t, &s.temperature, &s.humidity);
    }
    s.map->tab_input_registers[kRegTemperature] = static_cast<uint16_t>(s.temperature);
    s.map->tab_input_registers[kRegHumidity] = static_cast<uint16_t>(s.humidity);
}

// The reply libmodbus builds for req (and the write it applies), caught in
// the capture pipe.
std::vector<uint8_t> SimulatedSensor::Impl::Capture(const std::vector<uint8_t>& req, SlaveMap& s,
                                                    bool exception)
{
    const int len = static_cast<int>(req.size());
    if (exception)
        ::modbus_reply_exception(ctx, req.data(), MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    else
        ::modbus_reply(ctx, req.data(), len, s.map);
    std::vector<uint8_t> out(kMaxFrame + 16);
    const ssize_t n = ::read(capture_pipe[0], out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool SimulatedSensor::Impl::Write(const uint8_t* bytes, size_t n)
{
    // Stamped before the write: the master may read the frame (and start
    // its silence) before write() returns here.
    if (options.line_timing) {
        pollfd p{master_fd, POLLIN, 0};
        request_waiting = request_waiting || ::poll(&p, 1, 0) > 0;
        line_idle = Clock::now();
    }
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(master_fd, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            pollfd p{master_fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Puts a frame on the line from `start` on: with line timing the master gets
// it once its characters are through, or piece by piece (chunk_chars). False
// when the server is to stop.
bool SimulatedSensor::Impl::Send(const std::vector<uint8_t>& frame, Clock::time_point start)
{
    if (frame.empty())
        return true;
    if (!options.line_timing)
        return SleepUntil(start) && Write(frame.data(), frame.size());
    const size_t piece = options.chunk_chars > 0 ? static_cast<size_t>(options.chunk_chars) : frame.size();
    for (size_t done = 0; done < frame.size();) {
        const size_t n = std::min(piece, frame.size() - done);
        const auto end = start + Chars(done + n);
        if (!SleepUntil(end))
            return false;
        if (done + n == frame.size()) {
            const auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - end);
            std::lock_guard<std::mutex> lk(mu);
            ++counters.frames_sent;
            counters.send_late_ns += late.count();
        }
        if (!Write(frame.data() + done, n))
            return false;
        done += n;
    }
    return true;
}

// Line timing: notes the silence before a checksummed frame; true when it
// started inside t3.5 of the previous frame, so a real slave misses it. One
// that was waiting before the previous frame went out is served, unmeasured.
bool SimulatedSensor::Impl::Missed(const std::vector<uint8_t>& frame)
{
    if (!options.line_timing)
        return false;
    if (request_waiting) {
        request_waiting = false;
        line_idle = frame_start + Chars(frame.size());
        return false;
    }
    const int64_t silence =
        std::chrono::duration_cast<std::chrono::nanoseconds>(frame_start - line_idle).count();
    line_idle = frame_start + Chars(frame.size());
    std::lock_guard<std::mutex> lk(mu);
    if (silences.size() < kMaxSilences)
        silences.push_back(silence);
    if (counters.min_silence_ns < 0 || silence < counters.min_silence_ns)
        counters.min_silence_ns = silence;
    if (silence >= rtu_frame_gap_ns(Format()))
        return false;
    ++counters.early;
    return true;
}

void SimulatedSensor::Impl::Handle(const std::vector<uint8_t>& frame)
{
    if (!rtu_crc_ok(frame.data(), frame.size())) {
        std::lock_guard<std::mutex> lk(mu);
        counters.garbage += frame.size();
        return;
    }
    if (Missed(frame))
        return;
    std::vector<uint8_t> reply, before;
    int late_ms = 0;
    bool stray = false;
    int stray_ms = 0; // the faults change under the lock: read while it is held
    {
        std::lock_guard<std::mutex> lk(mu);
        SlaveMap* s = Find(frame[0]);
        if (!s)
            return; // another device on the line
        ++counters.requests;
        Refresh(*s);
        Fault f = Draw(frame[1]);
        if (chosen(options.faults.late_requests, counters.requests))
            f = Fault::kLate;
        stray = f != Fault::kNoReply && DrawStray();
        stray_ms = options.faults.stray_ms;
        switch (f) {
        case Fault::kNoReply:
            ++counters.no_reply;
            return;
        case Fault::kException:
            ++counters.exceptions;
            reply = Capture(frame, *s, true);
            break;
        default:
            reply = Capture(frame, *s, false);
            break;
        }
        if (reply.size() < 4)
            return;
        if (stray)
            ++counters.stray;
        if (f == Fault::kBadCrc) {
            ++counters.bad_crc;
            reply[reply.size() - 1] ^= 0x5A;
        } else if (f == Fault::kWrongEcho && reply.size() >= kOffEcho + 2 + kRtuCrcLen) {
            ++counters.wrong_echo;
            reply[kOffEcho + 1] ^= 0x01; // value (6) or quantity (16) off by one bit
            rtu_seal(reply.data(), reply.size() - kRtuCrcLen);
        } else if (f == Fault::kLate) {
            ++counters.late;
            ++counters.replies;
            late_ms = options.faults.late_ms;
        } else if (f == Fault::kForeign || f == Fault::kBroadcast) {
            const int other = options.faults.foreign_slave > 0
                                  ? options.faults.foreign_slave
                                  : frame[0] % kRtuMaxSlave + 1;
            before = f == Fault::kForeign ? foreign_reply(other) : broadcast_write();
            ++(f == Fault::kForeign ? counters.foreign : counters.broadcast);
            ++counters.replies;
        } else if (f == Fault::kNone) {
            ++counters.replies;
        }
    }
    const auto gap = std::chrono::nanoseconds(rtu_frame_gap_ns(Format()) +
                                              1000LL * options.turnaround_us);
    // The reply (or the frame put before it) starts t3.5 after the request's
    // last character; without line timing at once.
    auto start = options.line_timing ? frame_start + Chars(frame.size()) + gap : Clock::now();
    start += std::chrono::milliseconds(late_ms);
    if (!before.empty()) {
        if (!Send(before, start))
            return;
        start = options.line_timing ? Clock::now() + gap : Clock::now();
    }
    if (Send(reply, start) && stray)
        Send(reply, Clock::now() + std::chrono::milliseconds(stray_ms));
}

void SimulatedSensor::Impl::Serve()
{
    SetThreadName("sim");
    // Line timing works in microseconds: no 50 us timer slack on each sleep.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<uint8_t> frame;
    while (ReadFrame(frame))
        if (!frame.empty())
            Handle(frame);
}

// ---------------------------------------------------------------------------

SimulatedSensor::SimulatedSensor(SimOptions options)
    : impl_(std::make_unique<Impl>(std::move(options)))
{
    std::vector<int> addresses{impl_->options.slave};
    for (int a : impl_->options.more_slaves)
        if (std::find(addresses.begin(), addresses.end(), a) == addresses.end())
            addresses.push_back(a);
    const int holding = std::max(impl_->options.holding_registers, 1);
    for (int a : addresses) {
        SlaveMap s;
        s.slave = a;
        s.map = ::modbus_mapping_new(0, 0, holding, kInputRegisters);
        impl_->slaves.push_back(s);
    }
}

SimulatedSensor::~SimulatedSensor()
{
    Stop();
    for (auto& s : impl_->slaves)
        ::modbus_mapping_free(s.map);
}

bool SimulatedSensor::Start(std::string* error)
{
    if (impl_->running)
        return true;
    for (const auto& s : impl_->slaves)
        if (!s.map) {
            if (error)
                *error = "out of memory";
            return false;
        }
    if (!impl_->Open(error))
        return false;
    impl_->t0 = Clock::now();
    impl_->line_idle = impl_->t0;
    impl_->running = true;
    impl_->thread = std::thread([this] { impl_->Serve(); });
    return true;
}

void SimulatedSensor::Stop()
{
    if (!impl_->running)
        return;
    const char byte = 1;
    if (::write(impl_->stop_pipe[1], &byte, 1) < 0)
        std::perror("fentra-sim: stop");
    impl_->thread.join();
    impl_->Close();
    impl_->running = false;
}

const std::string& SimulatedSensor::PortPath() const { return impl_->port_path; }

void SimulatedSensor::SetValues(int16_t temperature_tenths, int16_t humidity_tenths)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    for (auto& s : impl_->slaves) {
        s.pinned = true;
        s.temperature = temperature_tenths;
        s.humidity = humidity_tenths;
    }
}

void SimulatedSensor::SetValues(int slave, int16_t temperature_tenths, int16_t humidity_tenths)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (SlaveMap* s = impl_->Find(slave)) {
        s->pinned = true;
        s->temperature = temperature_tenths;
        s->humidity = humidity_tenths;
    }
}

void SimulatedSensor::FollowProfile()
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    for (auto& s : impl_->slaves)
        s.pinned = false;
}

std::vector<uint16_t> SimulatedSensor::HoldingRegisters() const
{
    return HoldingRegisters(impl_->options.slave);
}

std::vector<uint16_t> SimulatedSensor::HoldingRegisters(int slave) const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    for (const auto& s : impl_->slaves)
        if (s.slave == slave && s.map)
            return {s.map->tab_registers, s.map->tab_registers + s.map->nb_registers};
    return {};
}

void SimulatedSensor::SetFaults(const SimFaults& faults)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->options.faults = faults;
}

uint64_t SimulatedSensor::RequestsServed() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->counters.requests;
}

SimCounters SimulatedSensor::Counters() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->counters;
}

std::vector<int64_t> SimulatedSensor::SilencesNs() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->silences;
}

uint32_t SimulatedSensor::ClockValueMs(uint16_t temperature_word, uint16_t humidity_word)
{
    return (static_cast<uint32_t>(temperature_word) << 16) | humidity_word;
}

uint32_t SimulatedSensor::ClockNowMs()
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        Clock::now().time_since_epoch());
    return static_cast<uint32_t>(ms.count());
}

// A triangle over period_s: temperature rises from temp_min to temp_max in
// the first half and falls back in the second; humidity moves the other way.
void SimulatedSensor::ProfileAt(const SimOptions& o, double t, int16_t* temperature_tenths,
                                int16_t* humidity_tenths)
{
    const double period = o.period_s > 0 ? o.period_s : 1;
    double phase = std::fmod(t, period) / period;
    if (phase < 0)
        phase += 1.0;
    const double rise = phase < 0.5 ? 2.0 * phase : 2.0 - 2.0 * phase;
    const double temp = o.temp_min + (o.temp_max - o.temp_min) * rise;
    const double hum = o.hum_max - (o.hum_max - o.hum_min) * rise;
    if (temperature_tenths)
        *temperature_tenths = static_cast<int16_t>(std::lround(temp * 10.0));
    if (humidity_tenths)
        *humidity_tenths = static_cast<int16_t>(std::lround(hum * 10.0));
}

} // namespace gateway
