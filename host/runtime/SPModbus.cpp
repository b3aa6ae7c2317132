// The host's Modbus master: request checks, settings and reply delivery.
// Framing and the wire belong to the ModbusTransport.
#include <algorithm>
#include <cstring>
#include <iostream>

#include <json/value.h>

#include "host/HostServices.h"
#include "host/SPModbus.h"

namespace {

bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

// Reads an integer member into `out` when present; false when it is present
// but not an integer in [lo, hi].
bool read_int(const Json::Value& obj, const char* key, int lo, int hi, int& out)
{
    // Looking up a missing key yields null and adds nothing, so absent and explicit null both keep
    // the caller's value. The object type must be checked first, as parse_link does.
    const Json::Value& v = obj[key];
    if (v.isNull())
        return true;
    // The type test comes first because asInt throws on values it cannot convert.
    if (!v.isInt() || !in_range(v.asInt(), lo, hi))
        return false;
    out = v.asInt();
    return true;
}

// Settings keys of the serial link, all under "serial":
//   port (text), baud (int), parity ("N", "E" or "O"), data_bits (5..8),
//   stop_bits (1 or 2), slave (1..247), timeout_ms (1..60000).
bool parse_link(const Json::Value& serial, ModbusLink& link)
{
    // Fields are filled in one by one, so a false return can leave link half updated; callers must
    // pass a scratch copy.
    if (!serial.isObject())
        return false;
    const Json::Value& port = serial["port"];
    if (!port.isNull()) {
        if (!port.isString())
            return false;
        link.port = port.asString();
    }
    const Json::Value& parity = serial["parity"];
    if (!parity.isNull()) {
        if (!parity.isString())
            return false;
        const std::string p = parity.asString();
        // Comparing the whole text refuses "", "n" and "Even", and ensures that p[0] exists below.
        if (p != "N" && p != "E" && p != "O")
            return false;
        link.parity = p[0];
    }
    if (!read_int(serial, "stop_bits", 1, 2, link.stop_bits))
        return false;
    return read_int(serial, "baud", 50, 4000000, link.baud) &&
           read_int(serial, "data_bits", 5, 8, link.data_bits) &&
           read_int(serial, "slave", 1, 247, link.slave) &&
           read_int(serial, "timeout_ms", 1, 60000, link.response_timeout_ms);
}

} // namespace

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

int SPModbus::InitSetting(const Json::Value& settings)
{
    // Parse into a copy, so that refused settings leave both link_ and baud_rate_ unchanged.
    ModbusLink link = link_;
    // baud_rate_ is public and may have been set directly, so it is the default: with 19200 there
    // and no "baud" key, the link gets 19200.
    link.baud = baud_rate_;
    // Settings that are not an object count as having no "serial" part, and the call succeeds with
    // the current link.
    const Json::Value& serial = settings.isObject() ? settings["serial"] : Json::Value::nullSingleton();
    if (!serial.isNull() && !parse_link(serial, link))
        return -1;
    link_ = link;
    baud_rate_ = link.baud;
    return 0;
}

int SPModbus::process(unsigned char*, unsigned int) { return 0; }

int SPModbus::on_error()
{
    std::cout << "SPModbus get error" << std::endl;
    return 0;
}

// Every request passes through here after its range checks. The transport is not owned and must
// outlive its use.
int SPModbus::submit(const ModbusRequest& request)
{
    if (!transport_)
        return -1;
    return transport_->Submit(*this, request);
}

int SPModbus::modbus_read_input_registers(int start, int count)
{
    // The last register must fit too: start 65535 with count 1 passes, with count 2 it would reach
    // 65536 and is refused. Checking both ranges first keeps the sum from overflowing.
    if (!in_range(count, 1, kModbusMaxReadRegisters) || !in_range(start, 0, kModbusMaxAddress) ||
        start + count - 1 > kModbusMaxAddress)
        return -1;
    ModbusRequest r;
    r.function = TAB_INPUT_REGISTERS;
    r.address = static_cast<uint16_t>(start);
    r.count = static_cast<uint16_t>(count);
    return submit(r);
}

int SPModbus::modbus_write_register(int address, int value)
{
    if (!in_range(address, 0, kModbusMaxAddress) || !in_range(value, 0, 0xFFFF))
        return -1;
    ModbusRequest r;
    r.function = TAB_WRITE_REGISTER;
    r.address = static_cast<uint16_t>(address);
    r.count = 1;
    r.values.push_back(static_cast<uint16_t>(value));
    return submit(r);
}

int SPModbus::modbus_write_registers(int start, int count, const unsigned short* values)
{
    if (!values || !in_range(count, 1, kModbusMaxWriteRegisters) ||
        !in_range(start, 0, kModbusMaxAddress) || start + count - 1 > kModbusMaxAddress)
        return -1;
    ModbusRequest r;
    r.function = TAB_WRITE_REGISTERS;
    r.address = static_cast<uint16_t>(start);
    r.count = static_cast<uint16_t>(count);
    // The words may sit unaligned in a caller's byte buffer: copy bytes.
    r.values.resize(static_cast<size_t>(count));
    // Words keep their native byte order here.
    std::memcpy(r.values.data(), values, r.values.size() * sizeof(uint16_t));
    return submit(r);
}

int SPModbus::deliver_reply(tab_type type, const uint16_t* regs, unsigned int count)
{
    // Extra words are dropped to fit the buffer: a count of 130 is delivered as 125.
    const unsigned int n = std::min<unsigned int>(count, kModbusMaxReadRegisters);
    // Clearing first removes words of a longer earlier reply. It also means regs must not point
    // into reply_regs_, or the data would be wiped before the copy.
    std::fill(std::begin(reply_regs_), std::end(reply_regs_), 0);
    if (regs)
        std::copy(regs, regs + n, reply_regs_);
    // Without data the count is 0, whatever the caller passed, yet process_payload still runs.
    reply_count_ = regs ? n : 0;
    return process_payload(type, reply_count_);
}

// Leaves reply_regs_ and reply_count_ as the last reply set them, so on_error must not take them
// for new data.
int SPModbus::deliver_error() { return on_error(); }
