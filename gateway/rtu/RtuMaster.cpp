// libmodbus is called qualified (::modbus_...) throughout: SPModbus has
// members of the same names.
#include "gateway/rtu/RtuMaster.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include <modbus/modbus.h>

namespace gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUsPerSecond = 1000000;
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

RtuReply failed(RtuStatus s, int error = 0)
{
    RtuReply r;
    r.status = s;
    r.error = error;
    return r;
}

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

} // namespace

RtuTiming rtu_timing(int baud)
{
    RtuTiming t;
    const int b = baud > 0 ? baud : 9600;
    t.char_us = (kRtuBitsPerChar * kUsPerSecond + b - 1) / b;
    t.frame_gap_us = b > kRtuFastBaud ? kRtuFastGapUs : (t.char_us * 7 + 1) / 2;
    const int ten_chars_ms = (10 * t.char_us + 999) / 1000;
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

std::vector<uint8_t> rtu_build_request(int slave, const ModbusRequest& r)
{
    std::vector<uint8_t> out;
    if (slave < kRtuMinSlave || slave > kRtuMaxSlave || !rtu_request_valid(r))
        return out;
    out.push_back(static_cast<uint8_t>(slave));
    out.push_back(r.function);
    put16(out, r.address);
    if (r.function == kFnWrite) {
        put16(out, r.values[0]);
        return out;
    }
    put16(out, r.count);
    if (r.function == kFnWriteMany) {
        out.push_back(static_cast<uint8_t>(2 * r.count));
        for (uint16_t v : r.values)
            put16(out, v);
    }
    return out;
}

RtuReply rtu_parse_reply(int slave, const ModbusRequest& r, const uint8_t* adu, int len)
{
    if (!adu || len < kExceptionLen || adu[kOffSlave] != slave)
        return failed(RtuStatus::kMalformed);
    const int fn = adu[kOffFunction];
    if (fn == (r.function | kRtuExceptionFlag)) {
        RtuReply e = failed(RtuStatus::kException);
        e.exception_code = adu[kOffFunction + 1];
        return e;
    }
    if (fn != r.function)
        return failed(RtuStatus::kMalformed);

    RtuReply ok;
    ok.status = RtuStatus::kOk;
    if (fn == kFnRead) {
        const int bytes = adu[kOffByteCount];
        if (bytes != 2 * r.count || len < kOffByteCount + 1 + bytes)
            return failed(RtuStatus::kMalformed);
        for (int i = 0; i < r.count; ++i)
            ok.words.push_back(be16(adu + kOffByteCount + 1 + static_cast<size_t>(2 * i)));
        return ok;
    }
    if (len < kWriteReplyLen || be16(adu + kOffAddress) != r.address)
        return failed(RtuStatus::kMalformed);
    if (fn == kFnWrite) {
        ok.words.push_back(be16(adu + kOffValue));
    } else {
        ok.words.push_back(static_cast<uint16_t>(kFnWriteMany));
        ok.words.push_back(be16(adu + kOffValue));
    }
    return ok;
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

RtuMaster::RtuMaster(ModbusLink link) : link_(std::move(link)), timing_(rtu_timing(link_.baud)) {}

RtuMaster::~RtuMaster() { Close(); }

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
    const int rt = link_.response_timeout_ms;
    ::modbus_set_response_timeout(ctx, static_cast<uint32_t>(rt / 1000),
                                  static_cast<uint32_t>(rt % 1000) * 1000);
    ::modbus_set_byte_timeout(ctx, static_cast<uint32_t>(timing_.byte_timeout_ms / 1000),
                              static_cast<uint32_t>(timing_.byte_timeout_ms % 1000) * 1000);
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

RtuReply RtuMaster::Transact(int slave, const ModbusRequest& r)
{
    if (!ctx_)
        return failed(RtuStatus::kNotOpen);
    const std::vector<uint8_t> raw = rtu_build_request(slave, r);
    if (raw.empty())
        return failed(RtuStatus::kMalformed, EINVAL);

    ::modbus_set_slave(ctx_, slave);
    ::modbus_flush(ctx_);
    const auto t0 = Clock::now();
    if (::modbus_send_raw_request(ctx_, raw.data(), static_cast<int>(raw.size())) < 0) {
        const int e = errno;
        return failed(rtu_link_errno(e) ? RtuStatus::kLinkLost : RtuStatus::kTimeout, e);
    }
    uint8_t rsp[kRtuMaxAdu];
    const int n = ::modbus_receive_confirmation(ctx_, rsp);
    if (n < 0) {
        const int e = errno;
        if (e == ETIMEDOUT)
            return failed(RtuStatus::kTimeout, e);
        if (e == EMBBADCRC)
            return failed(RtuStatus::kBadCrc, e);
        if (rtu_link_errno(e))
            return failed(RtuStatus::kLinkLost, e);
        return failed(RtuStatus::kMalformed, e); // too long, bad header
    }
    // 0: libmodbus dropped a frame of another slave before its CRC check.
    RtuReply reply = rtu_parse_reply(slave, r, rsp, n);
    reply.rtt_ms = ms_since(t0);
    return reply;
}

void RtuMaster::Resync()
{
    if (!ctx_)
        return;
    ::modbus_flush(ctx_);
    const int fd = ::modbus_get_socket(ctx_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(link_.response_timeout_ms);
    uint8_t sink[kRtuMaxAdu];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, timing_.quiet_ms);
        if (rc <= 0 || !(p.revents & POLLIN))
            break; // quiet (or an error the next request will report)
        if (::read(fd, sink, sizeof sink) <= 0)
            break;
    }
    ::modbus_flush(ctx_);
}

} // namespace gateway
