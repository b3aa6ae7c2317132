#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "device/FENTRA_M4_Data.h"
#include "host/SPModbus.h"
#include "unidata/UniDataDevice.h"

namespace fentra_m4 {

constexpr int kDataType = 5156;    // data type of the forwarded record
constexpr int kDefaultBaud = 9600; // the sensor's factory line speed

// Sensor register map: input registers, signed, in tenths.
constexpr int kRegTemperature = 0;
constexpr int kRegHumidity = 1;
constexpr int kPollRegisters = 2;

// Pending request kinds, written to request_kind_ before each request.
constexpr int kKindPoll = 11;
constexpr int kKindWriteRegister = 206;
constexpr int kKindWriteRegisters = 210;
constexpr int kKindJson310 = 310;
constexpr int kKindJson320 = 320;

// Control codes served by the driver itself.
constexpr int kCtrlWriteRegister = 206;
constexpr int kCtrlWriteRegisters = 210;
constexpr int kCtrlJson310 = 310;
constexpr int kCtrlJson320 = 320;
constexpr int kCtrlValuesText = 801;
constexpr int kCtrlValuesAddress = 803;

// Outcome of the last register write, in ctrl_result_.
constexpr int kWritePending = -1;
constexpr int kWriteConfirmed = 1;
constexpr int kWriteRefused = 3;

// Data older than this is reported as timed out.
constexpr long kMaxDataAgeSeconds = 60;

// Request texts nesting deeper than this count as text that does not parse.
constexpr int kMaxJsonDepth = 32;

// True when the brackets of a request text nest deeper than kMaxJsonDepth;
// brackets inside strings and comments do not count.
bool nests_too_deep(const char* text, int len);

// Published member names.
extern const char* const kKeyTemperature; // "温度值"
extern const char* const kKeyHumidity;    // "湿度值"
extern const char* const kKeyUpdateTime;  // "更新时间"

} // namespace fentra_m4

// Driver of one temperature and humidity sensor on a Modbus RTU line.
class FENTRA_M4 : public UniDataDevice<FENTRA_M4_Data_t, SPModbus, fentra_m4::kDataType> {
public:
    FENTRA_M4();
    ~FENTRA_M4() override;

    double Get_Value(unsigned int index, const std::string& name) const override;
    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                        int& out_used) override;
    int InitSetting(const Json::Value& settings) override;
    int RefreshStatus() override;
    int process_payload(SPModbus::tab_type type, unsigned int count) override;
    void RunCheckThreshold() override;
    void GenJsonData() override;

    int ctrl_result_ = fentra_m4::kWritePending;
    int ctrl_expect_ = -1;

private:
    void StartRequest(int kind);
    int WriteRegister(const unsigned char* in);
    int WriteRegisters(const unsigned char* in, int in_len);
    int PassJson(int code, const void* in, int in_len, void* out, int out_len, int& out_used);
    int ValuesText(void* out, int out_len, int& out_used);
    int ValuesAddress(void* out, int out_len, int& out_used);
    int ReportWriteResult(int code, const void* in, int in_len, void* out, int out_len,
                          int& out_used);

    // Round last rendered into json_.
    uint64_t json_round_ = 0;
    // Text of json_ for code 801, under json_mutex_; kept, so its buffer is
    // not grown again on every request.
    std::string values_text_;
};

// Copies a 4-byte value with its two 16-bit halves exchanged.
__attribute__((visibility("default"))) void do_memcpy(const void* src, void* dst);
