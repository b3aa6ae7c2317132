#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HostApi.h"
#include "SMDSPDevice.h"

class ModbusTransport;

// Modbus wire limits (Modbus application protocol, functions 4, 6 and 16).
constexpr int kModbusMaxAddress = 0xFFFF;
constexpr int kModbusMaxReadRegisters = 125;
constexpr int kModbusMaxWriteRegisters = 123;

// Serial link of one device, read from its settings object by InitSetting.
struct SMD_HOST_API ModbusLink {
    std::string port;              // serial device path
    int baud = 9600;               // line speed
    char parity = 'N';             // 'N', 'E' or 'O'
    int data_bits = 8;             // 5 to 8
    int stop_bits = 1;             // 1 or 2
    int slave = 1;                 // 1 to 247
    int response_timeout_ms = 500; // wait for a reply before it counts as lost
};

// One request as it leaves the device; the transport frames and sends it.
struct SMD_HOST_API ModbusRequest {
    uint8_t function = 0;  // 4, 6 or 16
    uint16_t address = 0;  // first register
    uint16_t count = 0;    // registers to read or write
    std::vector<uint16_t> values; // function 6: one value; 16: count values
};

// The host's Modbus master on the device's serial port.
//
// Requests are asynchronous: a request call hands the request to the
// transport and returns at once. The reply comes later, when the host calls
// deliver_reply (which fills reply_regs_ and calls process_payload once) or
// deliver_error (which calls on_error) when no usable reply came.
class SMD_HOST_API SPModbus : public SMDSPDevice {
public:
    // Function code of the reply being delivered.
    enum tab_type {
        TAB_INPUT_REGISTERS = 4,
        TAB_WRITE_REGISTER = 6,
        TAB_WRITE_REGISTERS = 16,
    };

    SPModbus();
    ~SPModbus() override;

    int InitSetting(const Json::Value& settings) override;
    int process(unsigned char* data, unsigned int len) override;
    virtual int process_payload(tab_type type, unsigned int count) = 0;
    virtual int on_error();

    // Each returns 0 when the request was handed to the transport, -1 when it
    // was refused (no transport, or a value outside the Modbus limits).
    int modbus_read_input_registers(int start, int count);
    int modbus_write_register(int address, int value);
    int modbus_write_registers(int start, int count, const unsigned short* values);

    // Host side: hand a parsed reply or a failure to the device.
    int deliver_reply(tab_type type, const uint16_t* regs, unsigned int count);
    int deliver_error();

    void SetTransport(ModbusTransport* transport) { transport_ = transport; }
    const ModbusLink& Link() const { return link_; }

    int request_kind_ = 0;
    // Data of the last parsed reply; words past reply_count_ are zero.
    unsigned short reply_regs_[kModbusMaxReadRegisters] = {};
    unsigned int reply_count_ = 0;
    int baud_rate_ = 9600;
    unsigned char serial_flag_ = 0;

private:
    int submit(const ModbusRequest& request);

    ModbusTransport* transport_ = nullptr;
    ModbusLink link_;
};
