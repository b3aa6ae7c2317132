// libmodbus is called qualified (::modbus_...) throughout: SPModbus has
// members of the same names.
#include "gateway/rtu/RtuMaster.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <modbus/modbus.h>

namespace gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int kReadChunk = 512;
constexpr size_t kInputReserve = 2 * static_cast<size_t>(kRtuMaxAdu); // a frame and the start of the next
// The end of a silence closer than this is spun rather than slept: a sleep
// would overshoot it by a wake-up latency.
constexpr auto kFinalSpin = std::chrono::microseconds(20);
// The wake-up lead follows late wake-ups slowly and early ones fast: it
// settles near the earliest, so that most waits end a few microseconds past
// their target, with no spin and no second look at the line.
constexpr int kLeadUpShift = 6;   // 1/64 of the excess
constexpr int kLeadDownShift = 1; // 1/2 of the shortfall
constexpr int kFnRead = SPModbus::TAB_INPUT_REGISTERS;
constexpr int kFnWrite = SPModbus::TAB_WRITE_REGISTER;
constexpr int kFnWriteMany = SPModbus::TAB_WRITE_REGISTERS;
// ADU offsets: slave, function, then the function's fields.
constexpr int kOffSlave = 0;
constexpr int kOffFunction = 1;
constexpr int kOffByteCount = 2; // function 4 reply
constexpr int kOffAddress = 2;   // function 6 and 16 replies
constexpr int kOffValue = 4;     // function 6: value; 16: quantity
constexpr int kWriteReplyLen = 6; // slave, function, address, value or quantity
constexpr int kExceptionLen = 3;  // slave, function | 0x80, code

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// A failure in place: the words keep their capacity for the next reply.
void fail(RtuReply& out, RtuStatus s, int error = 0)
{
    out.status = s;
    out.exception_code = 0;
    out.words.clear();
    out.error = error;
}

void reset(RtuReply& out)
{
    fail(out, RtuStatus::kNotOpen);
    out.rtt_ms = 0.0;
    out.foreign = 0;
    out.late = 0;
}

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

} // namespace

RtuTiming rtu_timing(const ModbusLink& link)
{
    RtuTiming t;
    t.format = {link.baud > 0 ? link.baud : 9600, link.data_bits, link.parity, link.stop_bits};
    t.char_ns = rtu_char_ns(t.format);
    t.frame_gap_ns = rtu_frame_gap_ns(t.format);
    const int ten_chars_ms = static_cast<int>((10 * t.char_ns + kNsPerMs - 1) / kNsPerMs);
    t.byte_timeout_ms = ten_chars_ms > kMinByteTimeoutMs ? ten_chars_ms : kMinByteTimeoutMs;
    t.quiet_ms = t.byte_timeout_ms;
    return t;
}

const char* rtu_status_name(RtuStatus s)
{
    switch (s) {
    case RtuStatus::kOk: return "ok";
    case RtuStatus::kTimeout: return "timeout";
    case RtuStatus::kBadCrc: return "crc";
    case RtuStatus::kException: return "exception";
    case RtuStatus::kMalformed: return "malformed";
    case RtuStatus::kLinkLost: return "link lost";
    case RtuStatus::kNotOpen: return "not open";
    }
    return "?";
}

bool rtu_request_valid(const ModbusRequest& r)
{
    const long last = static_cast<long>(r.address) + r.count - 1;
    switch (r.function) {
    case kFnRead:
        return r.count >= 1 && r.count <= kModbusMaxReadRegisters && last <= kModbusMaxAddress;
    case kFnWrite:
        return r.count == 1 && r.values.size() == 1;
    case kFnWriteMany:
        return r.count >= 1 && r.count <= kModbusMaxWriteRegisters &&
               r.values.size() == r.count && last <= kModbusMaxAddress;
    default:
        return false;
    }
}

bool rtu_build_request(int slave, const ModbusRequest& r, std::vector<uint8_t>& out)
{
    out.clear();
    if (slave < kRtuMinSlave || slave > kRtuMaxSlave || !rtu_request_valid(r))
        return false;
    out.push_back(static_cast<uint8_t>(slave));
    out.push_back(r.function);
    put16(out, r.address);
    if (r.function == kFnWrite) {
        put16(out, r.values[0]);
        return true;
    }
    put16(out, r.count);
    if (r.function == kFnWriteMany) {
        out.push_back(static_cast<uint8_t>(2 * r.count));
        for (uint16_t v : r.values)
            put16(out, v);
    }
    return true;
}

std::vector<uint8_t> rtu_build_request(int slave, const ModbusRequest& r)
{
    std::vector<uint8_t> out;
    rtu_build_request(slave, r, out);
    return out;
}

void rtu_parse_reply(int slave, const ModbusRequest& r, const uint8_t* adu, int len, RtuReply& out)
{
    fail(out, RtuStatus::kMalformed);
    if (!adu || len < kExceptionLen || adu[kOffSlave] != slave)
        return;
    const int fn = adu[kOffFunction];
    if (fn == (r.function | kRtuExceptionFlag)) {
        out.status = RtuStatus::kException;
        out.exception_code = adu[kOffFunction + 1];
        return;
    }
    if (fn != r.function)
        return;
    if (fn == kFnRead) {
        const int bytes = adu[kOffByteCount];
        if (bytes != 2 * r.count || len < kOffByteCount + 1 + bytes)
            return;
        for (int i = 0; i < r.count; ++i)
            out.words.push_back(be16(adu + kOffByteCount + 1 + static_cast<size_t>(2 * i)));
    } else {
        if (len < kWriteReplyLen || be16(adu + kOffAddress) != r.address)
            return;
        if (fn != kFnWrite)
            out.words.push_back(static_cast<uint16_t>(kFnWriteMany));
        out.words.push_back(be16(adu + kOffValue));
    }
    out.status = RtuStatus::kOk;
}

RtuReply rtu_parse_reply(int slave, const ModbusRequest& r, const uint8_t* adu, int len)
{
    RtuReply out;
    rtu_parse_reply(slave, r, adu, len, out);
    return out;
}

bool rtu_link_errno(int e)
{
    switch (e) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case ENOENT:
    case EBADF:
    case EPIPE:
    case ECONNRESET:
    case EACCES:
    case EBUSY:
        return true;
    default:
        return false;
    }
}

RtuMaster::RtuMaster(ModbusLink link, RtuMasterOptions options)
    : link_(std::move(link)), options_(options), timing_(rtu_timing(link_))
{
    // Sized once for the longest frames: a transaction in steady state
    // allocates nothing.
    tx_.reserve(kRtuMaxAdu);
    rx_.reserve(kInputReserve);
    junk_.reserve(kInputReserve);
}

RtuMaster::~RtuMaster() { Close(); }

int RtuMaster::LateGuardMs() const
{
    return options_.late_guard_ms < 0 ? link_.response_timeout_ms : options_.late_guard_ms;
}

bool RtuMaster::Open(std::string* error)
{
    Close();
    modbus_t* ctx = ::modbus_new_rtu(link_.port.c_str(), link_.baud, link_.parity,
                                     link_.data_bits, link_.stop_bits);
    if (!ctx) {
        if (error)
            *error = link_.port + ": " + std::strerror(errno);
        return false;
    }
    // Recovery is ours: libmodbus must neither reconnect nor sleep on errors.
    ::modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
    if (::modbus_connect(ctx) < 0) {
        const int e = errno;
        ::modbus_free(ctx);
        if (error)
            *error = link_.port + ": " + std::strerror(e);
        errno = e;
        return false;
    }
    ctx_ = ctx;
    last_activity_ = Clock::now(); // the line's past is unknown: a full silence first
    return true;
}

void RtuMaster::Close()
{
    if (!ctx_)
        return;
    ::modbus_close(ctx_);
    ::modbus_free(ctx_);
    ctx_ = nullptr;
}

// Waits for input until `until` and appends what came. 1: bytes read; 0:
// nothing came; below 0: minus the errno of a link failure. `now` is the
// caller's clock reading: an earlier one only lengthens the wait.
int RtuMaster::ReadUntil(Clock::time_point until, std::vector<uint8_t>& buf, Clock::time_point now)
{
    const int fd = ::modbus_get_socket(ctx_);
    for (;; now = Clock::now()) {
        const auto left = std::max(until - now, Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
        pollfd p{fd, POLLIN, 0};
        if (ns > 0)
            ++counters_.waits;
        const int rc = ::ppoll(&p, 1, &ts, nullptr);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -errno;
        if (rc == 0)
            return 0;
        if (p.revents & (POLLERR | POLLNVAL))
            return -EIO;
        if (const int got = ReadReady(buf))
            return got;
    }
}

// Sleeps until `at` without watching the line: what comes meanwhile waits in
// the port's buffer.
void RtuMaster::SleepUntil(Clock::time_point at)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const timespec ts{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
    ++counters_.waits;
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Appends what the port holds once ppoll said it is readable. 1: bytes read;
// 0: none after all; below 0: minus the errno of a link failure (a readable
// port that gives nothing has hung up).
int RtuMaster::ReadReady(std::vector<uint8_t>& buf)
{
    uint8_t chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(::modbus_get_socket(ctx_), chunk, sizeof chunk);
        if (n > 0) {
            ++counters_.reads;
            last_activity_ = Clock::now();
            buf.insert(buf.end(), chunk, chunk + n);
            return 1;
        }
        if (n == 0)
            return -EIO; // hung up
        if (errno == EAGAIN)
            return 0;
        if (errno != EINTR)
            return -errno;
    }
}

// Inside a frame that needs `need` more characters: when that is more than
// one, sleeps until they can have come at the line's speed (a wake-up lead
// early, never past the byte time-out) and reads them in one go, rather than
// waking for every character. Waits for input as ReadUntil when nothing came.
int RtuMaster::ReadRest(size_t need, std::vector<uint8_t>& buf)
{
    const auto gap_end = last_activity_ + std::chrono::milliseconds(timing_.byte_timeout_ms);
    if (need > 1) {
        const auto rest = last_activity_ + std::chrono::nanoseconds(static_cast<int64_t>(need) * timing_.char_ns -
                                                                    wake_lead_.Ns());
        const auto aimed = std::min(rest, gap_end);
        auto now = Clock::now();
        if (aimed > now) {
            SleepUntil(aimed);
            now = Clock::now();
            wake_lead_.Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(now - aimed).count());
        }
        if (const int rc = ReadUntil(now, buf, now))
            return rc;
    }
    return ReadUntil(gap_end, buf, Clock::now());
}

// Counts the checksummed frames among dropped bytes: this slave's into
// `own`, other addresses' into `others`.
static void tally_frames(const std::vector<uint8_t>& junk, int slave, int& own, int& others)
{
    size_t at = 0;
    while (at < junk.size()) {
        const RtuFrameFind f =
            rtu_find_frame(junk.data() + at, junk.size() - at, RtuFrameShape::kReply, true);
        if (f.length <= 0) {
            ++at; // no frame here: try the next byte
            continue;
        }
        ++(junk[at] == slave ? own : others);
        at += static_cast<size_t>(f.length);
    }
}

void RtuWakeLead::Observe(int64_t late_ns)
{
    late_ns = std::max<int64_t>(late_ns, 0);
    if (late_ns > lead_ns_)
        lead_ns_ += (late_ns - lead_ns_) >> kLeadUpShift;
    else
        lead_ns_ -= (lead_ns_ - late_ns) >> kLeadDownShift;
    lead_ns_ = std::min(lead_ns_, kMaxNs);
}

// One step towards a quiet line at `target`: sleeps, aimed a wake-up lead
// early, or spins the last few microseconds and then looks at the line once.
// Input that comes meanwhile is appended to junk_ (and moves the caller's
// target). `now` is read when the step starts and left at a reading taken
// after it. 0, or minus the errno of a link failure.
int RtuMaster::WaitQuiet(Clock::time_point target, Clock::time_point& now)
{
    if (target - now <= kFinalSpin) {
        while (now < target)
            now = Clock::now();
        return std::min(ReadUntil(now, junk_, now), 0);
    }
    const auto early = target - std::chrono::nanoseconds(wake_lead_.Ns());
    // Woken too early for a spin: a plain sleep to the target.
    const auto aimed = early > now ? early : target;
    const int rc = ReadUntil(aimed, junk_, now);
    now = Clock::now();
    if (rc == 0)
        wake_lead_.Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(now - aimed).count());
    return std::min(rc, 0);
}

// Reads and drops input into junk_ until the line has been quiet for `quiet`
// since its last activity (and since `since`), or `limit` has passed. A late
// end only lengthens the silence; it never ends early. The line is looked at
// at least once, so that what the port queued while nobody read (a reply
// after its guard, a stray frame between polls) is dropped too, and the
// silence then starts again from it: its bytes' own times are unknown.
// `now`: the caller's clock reading. 0, or the errno of a link failure.
int RtuMaster::Drain(Clock::duration quiet, Clock::time_point since, Clock::time_point limit,
                     Clock::time_point now)
{
    junk_.clear();
    bool looked = false;
    for (;;) {
        const auto target = std::min(std::max(last_activity_, since) + quiet, limit);
        if (now < target) {
            if (const int rc = WaitQuiet(target, now))
                return -rc;
            looked = true;
            continue;
        }
        if (looked)
            return 0;
        looked = true;
        const int rc = ReadQueued(junk_);
        if (rc <= 0)
            return -rc;
        now = Clock::now();
    }
}

// What the port holds, without waiting: FIONREAD costs less than a ppoll
// that does not wait, and a read alone cannot tell an empty tty from a hung
// up one. As ReadReady.
int RtuMaster::ReadQueued(std::vector<uint8_t>& buf)
{
    int queued = 0;
    if (::ioctl(::modbus_get_socket(ctx_), FIONREAD, &queued) != 0)
        return -errno;
    return queued > 0 ? ReadReady(buf) : 0;
}

// Reads frames until this slave's reply to r: frames of other addresses
// (broadcasts, other masters' requests, other slaves' late replies) and
// request-shaped frames are skipped. The response time-out bounds the wait
// for a frame to start; a frame that has started may take byte_timeout_ms
// between its bursts.
void RtuMaster::Receive(int slave, const ModbusRequest& r, Clock::time_point deadline, RtuReply& out)
{
    std::vector<uint8_t>& buf = rx_;
    buf.clear();
    bool final = false; // the line went quiet inside a frame
    for (;;) {
        const RtuFrameFind f = rtu_find_frame(buf.data(), buf.size(), RtuFrameShape::kReply, final);
        if (f.length > 0) {
            const int fn = buf[kOffFunction];
            const bool own = buf[kOffSlave] == slave && f.shape != RtuFrameShape::kRequest &&
                             (fn == r.function || fn == (r.function | kRtuExceptionFlag));
            if (own)
                return rtu_parse_reply(slave, r, buf.data(), f.length - kRtuCrcLen, out);
            ++out.foreign;
            buf.erase(buf.begin(), buf.begin() + f.length);
            continue;
        }
        if (f.length < 0)
            return fail(out, RtuStatus::kBadCrc, EMBBADCRC);
        const int rc = buf.empty() ? ReadUntil(deadline, buf, Clock::now())
                                   : ReadRest(rtu_frame_wait_len(buf.data(), buf.size(), RtuFrameShape::kReply) -
                                                  buf.size(),
                                              buf);
        if (rc < 0)
            return fail(out, RtuStatus::kLinkLost, -rc);
        if (rc == 0 && buf.empty())
            return fail(out, RtuStatus::kTimeout, ETIMEDOUT);
        if (rc == 0 && final)
            return fail(out, RtuStatus::kBadCrc, EMBBADCRC); // cut short
        final = rc == 0;
    }
}

RtuReply RtuMaster::Transact(int slave, const ModbusRequest& r)
{
    RtuReply out;
    Transact(slave, r, out);
    return out;
}

void RtuMaster::Transact(int slave, const ModbusRequest& r, RtuReply& out)
{
    reset(out);
    if (!ctx_)
        return fail(out, RtuStatus::kNotOpen);
    if (!rtu_build_request(slave, r, tx_))
        return fail(out, RtuStatus::kMalformed, EINVAL);

    const auto response_timeout = std::chrono::milliseconds(link_.response_timeout_ms);
    const auto silence = std::chrono::nanoseconds(timing_.frame_gap_ns) +
                         std::chrono::milliseconds(options_.turnaround_ms);
    // Endless traffic of others must not hold the port: after a response
    // time-out of it the request goes out anyway.
    const auto now = Clock::now();
    const int quiet_error = Drain(silence, last_activity_, now + response_timeout, now);
    // No reply is awaited before a request: every frame dropped then is late
    // (a late reply of this slave or another, or a stray one).
    tally_frames(junk_, slave, out.late, out.late);
    if (quiet_error)
        return fail(out, RtuStatus::kLinkLost, quiet_error);

    const auto t0 = Clock::now();
    if (::modbus_send_raw_request(ctx_, tx_.data(), static_cast<int>(tx_.size())) < 0) {
        const int e = errno;
        return fail(out, rtu_link_errno(e) ? RtuStatus::kLinkLost : RtuStatus::kTimeout, e);
    }
    // write() returns once the bytes are queued: the frame ends on the line
    // only after its characters have gone out.
    const int chars = static_cast<int>(tx_.size()) + kRtuCrcLen;
    last_activity_ = std::max(Clock::now(), t0 + std::chrono::nanoseconds(chars * timing_.char_ns));
    Receive(slave, r, last_activity_ + response_timeout, out);
    out.rtt_ms = ms_since(t0);
    if (out.status != RtuStatus::kTimeout)
        return;
    // The guard runs from the time-out: a late reply comes after it.
    const auto guard = std::chrono::milliseconds(LateGuardMs());
    const auto timed_out = Clock::now();
    const int guard_error = Drain(guard, timed_out, timed_out + guard + response_timeout, timed_out);
    tally_frames(junk_, slave, out.late, out.foreign);
    if (guard_error)
        fail(out, RtuStatus::kLinkLost, guard_error);
}

void RtuMaster::Resync()
{
    if (!ctx_)
        return;
    const auto now = Clock::now();
    Drain(std::chrono::milliseconds(timing_.quiet_ms), now,
          now + std::chrono::milliseconds(link_.response_timeout_ms), now);
}

} // namespace gateway
