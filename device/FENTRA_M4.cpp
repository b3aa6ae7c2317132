// Driver of the FENTRA_M4 temperature and relative-humidity sensor.
//
// The sensor answers Modbus RTU function 4 with two signed input registers in
// tenths: temperature (register 0) and humidity (register 1). The host's
// master delivers each register as a native 16-bit number, so the words go
// into the record as they stand and nothing is byte-swapped here.

#include "device/FENTRA_M4.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <json/reader.h>

#include "unidata/CompactJson.h"
#include "unidata/DeviceClock.h"
#include "unidata/Log.h"
#include "unidata/NumberText.h"

namespace fentra_m4 {

const char* const kKeyTemperature = "温度值";
const char* const kKeyHumidity = "湿度值";
const char* const kKeyUpdateTime = "更新时间";

namespace {

// Reads a native 16-bit word from a byte buffer that may be unaligned.
uint16_t read_word(const unsigned char* p)
{
    uint16_t w;
    std::memcpy(&w, p, sizeof(w));
    return w;
}

// Tenths to units: the quotient is taken in single precision, then widened,
// so a raw 253 publishes 25.299999237060546875, not 25.3.
double tenths(int16_t raw) { return static_cast<double>(static_cast<float>(raw) / 10.0f); }

// Room for the time text with every field given the room of any number.
constexpr std::size_t kTimeTextSize = 48;

// "2024-3-5 7:4:9": plain decimal, no padding. Returns the length.
std::size_t time_text(const ttime& t, char (&out)[kTimeTextSize])
{
    const unsigned fields[] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
    const char separators[] = {'-', '-', ' ', ':', ':'};
    std::size_t n = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0)
            out[n++] = separators[i - 1];
        n += unidata::unsigned_text(fields[i], out + n);
    }
    return n;
}

// Sets a member to a text, unless it already holds that very text.
void set_text(Json::Value& member, const char* text, std::size_t len)
{
    const char* begin = nullptr;
    const char* end = nullptr;
    if (member.isString() && member.getString(&begin, &end) &&
        static_cast<std::size_t>(end - begin) == len && std::memcmp(begin, text, len) == 0)
        return;
    member = Json::Value(text, text + len);
}

// Index just past the string, comment or other token that starts at i.
// Strings and comments are skipped whole the way the reader skips them, so
// neither brackets nor quotes inside them count.
int skip_token(const char* text, int len, int i)
{
    if (text[i] == '"') {
        for (++i; i < len && text[i] != '"'; ++i)
            if (text[i] == '\\')
                ++i;
        return i + 1;
    }
    if (text[i] == '/' && i + 1 < len && text[i + 1] == '/') {
        while (i < len && text[i] != '\n' && text[i] != '\r')
            ++i;
        return i;
    }
    if (text[i] == '/' && i + 1 < len && text[i + 1] == '*') {
        for (i += 2; i + 1 < len && !(text[i] == '*' && text[i + 1] == '/'); ++i) {
        }
        return i + 2;
    }
    return i + 1;
}


// Parses a request text; false when it does not parse.
bool parse_request(const void* in, int in_len, Json::Value& root)
{
    const char* text = static_cast<const char*>(in);
    if (in_len == 0)
        text = "";
    if (nests_too_deep(text, in_len))
        return false;
    Json::Reader reader;
    return reader.parse(text, text + in_len, root, true);
}

} // namespace

// A closing bracket without its opening one leaves the depth at zero: the
// count never depends on the reader stopping at such a bracket.
bool nests_too_deep(const char* text, int len)
{
    int depth = 0;
    for (int i = 0; i < len; i = skip_token(text, len, i)) {
        if (text[i] == '[' || text[i] == '{') {
            if (++depth > kMaxJsonDepth)
                return true;
        } else if ((text[i] == ']' || text[i] == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

} // namespace fentra_m4

using namespace fentra_m4;

FENTRA_M4::FENTRA_M4()
{
    device_type_ = "fentra_m4";
    baud_rate_ = kDefaultBaud;
    serial_flag_ = 1;
}

FENTRA_M4::~FENTRA_M4() = default;

int FENTRA_M4::InitSetting(const Json::Value& settings)
{
    data_.data_id = DataId();
    return UniDataDevice::InitSetting(settings);
}

// Polling ---------------------------------------------------------------------

int FENTRA_M4::RefreshStatus()
{
    SMDSPDevice::RefreshStatus();
    request_kind_ = kKindPoll;
    modbus_read_input_registers(kRegTemperature, kPollRegisters);
    return 1;
}

int FENTRA_M4::process_payload(SPModbus::tab_type, unsigned int)
{
    switch (request_kind_) {
    case kKindPoll:
        data_.temperature = static_cast<int16_t>(reply_regs_[kRegTemperature]);
        data_.humidity = static_cast<int16_t>(reply_regs_[kRegHumidity]);
        RoundDone();
        return 0;
    case kKindWriteRegister:
        ctrl_result_ = static_cast<int>(reply_regs_[0]) == ctrl_expect_ ? kWriteConfirmed
                                                                         : kWriteRefused;
        Reset();
        return 0;
    case kKindWriteRegisters:
        ctrl_result_ = (reply_regs_[0] == SPModbus::TAB_WRITE_REGISTERS &&
                        static_cast<int>(reply_regs_[1]) == ctrl_expect_)
                           ? kWriteConfirmed
                           : kWriteRefused;
        Reset();
        return 0;
    default:
        return 1; // not a reply this driver waits for
    }
}

// Publication -----------------------------------------------------------------

void FENTRA_M4::GenJsonData()
{
    std::lock_guard<std::mutex> lock(json_mutex_);
    // Render once per completed round: two rounds within one second share a
    // stamp, and the second must still be published.
    if (json_round_ == RoundsDone())
        return;
    json_round_ = RoundsDone();
    json_time_ = data_time_;
    json_[kKeyTemperature] = tenths(data_.temperature);
    json_[kKeyHumidity] = tenths(data_.humidity);
    const ttime stamp = data_.update_time;
    char text[kTimeTextSize];
    set_text(json_[kKeyUpdateTime], text, time_text(stamp, text));
}

double FENTRA_M4::Get_Value(unsigned int, const std::string&) const
{
    if (!data_ready_)
        throw std::out_of_range("数据未就绪");
    if (data_time_.is_special())
        throw std::out_of_range("数据已超时");
    const long age = (unidata::device_clock().local_now() - data_time_).total_seconds();
    if (age > kMaxDataAgeSeconds)
        throw std::out_of_range("数据已超时");
    throw std::out_of_range("不支持变量");
}

void FENTRA_M4::RunCheckThreshold() {}

// Control requests ------------------------------------------------------------

int FENTRA_M4::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                               int& out_used)
{
    unidata::log_count("FENTRA_M4::DeviceIoControl ", code);

    // A malformed call changes nothing: no request starts, no buffer is touched.
    if (in_len < 0 || out_len < 0 || (in == nullptr && in_len > 0) ||
        (out == nullptr && out_len > 0))
        return -1;

    switch (code) {
    case kCtrlWriteRegister:
        if (in_len < 4)
            return -1;
        StartRequest(kKindWriteRegister);
        return WriteRegister(static_cast<const unsigned char*>(in));
    case kCtrlWriteRegisters:
        if (in_len < 4)
            return -1;
        StartRequest(kKindWriteRegisters);
        return WriteRegisters(static_cast<const unsigned char*>(in), in_len);
    case kCtrlJson310:
    case kCtrlJson320:
        StartRequest(code);
        return PassJson(code, in, in_len, out, out_len, out_used);
    case kCtrlValuesText:
        return ValuesText(out, out_len, out_used);
    case kCtrlValuesAddress:
        return ValuesAddress(out, out_len, out_used);
    default:
        return ReportWriteResult(code, in, in_len, out, out_len, out_used);
    }
}

void FENTRA_M4::StartRequest(int kind)
{
    request_kind_ = kind;
    ctrl_result_ = kWritePending;
    OpenPort();
}

// Input: word 0 the register address, word 1 the value.
int FENTRA_M4::WriteRegister(const unsigned char* in)
{
    const uint16_t address = read_word(in);
    const uint16_t value = read_word(in + 2);
    ctrl_expect_ = value;
    modbus_write_register(address, value);
    return 0;
}

// Input: word 0 the start address, words 1..n the values; an odd byte is ignored.
int FENTRA_M4::WriteRegisters(const unsigned char* in, int in_len)
{
    const uint16_t start = read_word(in);
    const int n = in_len / 2 - 1;
    ctrl_expect_ = n;
    // The host copies the words byte-wise, so their alignment does not matter.
    modbus_write_registers(start, n, reinterpret_cast<const unsigned short*>(in + 2));
    return 0;
}

// 310 and 320 are served by the host; the driver only checks that the text
// parses (320 in mode 1 is passed on unparsed).
int FENTRA_M4::PassJson(int code, const void* in, int in_len, void* out, int out_len,
                        int& out_used)
{
    if (code == kCtrlJson310 || b_mode_ != unidata::kModeIniSignals) {
        Json::Value root;
        if (!parse_request(in, in_len, root))
            return -1;
        const Json::Value& signal = static_cast<const Json::Value&>(root)["signal_id"];
        if (code == kCtrlJson320)
            signal.asString();
    }
    return SMDVDevice::DeviceIoControl(code, in, in_len, out, out_len, out_used);
}

int FENTRA_M4::ValuesText(void* out, int out_len, int& out_used)
{
    GenJsonData();
    std::lock_guard<std::mutex> lock(json_mutex_);
    unidata::write_compact_json(json_, values_text_);
    out_used = static_cast<int>(values_text_.size());
    if (values_text_.size() > static_cast<size_t>(out_len))
        return -1;
    std::memcpy(out, values_text_.data(), values_text_.size());
    return 0;
}

int FENTRA_M4::ValuesAddress(void* out, int out_len, int& out_used)
{
    GenJsonData();
    const Json::Value* address = &json_;
    // The reply is the address itself, as many bytes as a pointer has.
    // NOLINTBEGIN(bugprone-sizeof-expression)
    out_used = static_cast<int>(sizeof(address));
    if (static_cast<size_t>(out_len) < sizeof(address))
        return -1;
    std::memcpy(out, &address, sizeof(address));
    // NOLINTEND(bugprone-sizeof-expression)
    return 0;
}

// Every other code reports the last write's outcome, then goes to the host.
int FENTRA_M4::ReportWriteResult(int code, const void* in, int in_len, void* out, int out_len,
                                 int& out_used)
{
    const int32_t result = ctrl_result_;
    if (out_len >= static_cast<int>(sizeof(result))) {
        std::memcpy(out, &result, sizeof(result));
        out_used = static_cast<int>(sizeof(result));
    } else {
        out_used = 0;
    }
    return SMDVDevice::DeviceIoControl(code, in, in_len, out, out_len, out_used);
}

// -----------------------------------------------------------------------------

void do_memcpy(const void* src, void* dst)
{
    const unsigned char* s = static_cast<const unsigned char*>(src);
    unsigned char* d = static_cast<unsigned char*>(dst);
    unsigned char tmp[4] = {s[2], s[3], s[0], s[1]};
    std::memcpy(d, tmp, sizeof(tmp));
}
