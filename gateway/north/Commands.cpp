#include "gateway/north/Commands.h"

#include <memory>

#include <json/reader.h>

#include "host/SPModbus.h"

namespace gateway::north {

namespace {

constexpr int kCtrlWriteRegister = 206;
constexpr int kCtrlWriteRegisters = 210;
constexpr Json::ArrayIndex kMaxPayloadDepth = 8;

// A register address or value: 0 to 65535, or a negative 16-bit number.
bool word(const Json::Value& v, bool is_address, uint16_t* out)
{
    if (!v.isIntegral() || !v.isInt64())
        return false;
    const long long n = v.asInt64();
    if (n > 65535 || n < (is_address ? 0 : -32768))
        return false;
    *out = static_cast<uint16_t>(n);
    return true;
}

bool parse_json(const std::string& text, Json::Value* v)
{
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    b["stackLimit"] = kMaxPayloadDepth;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    return r->parse(text.data(), text.data() + text.size(), v, &errs);
}

} // namespace

Json::Value Refusal(const Json::Value& id, const std::string& why)
{
    Json::Value r(Json::objectValue);
    if (!id.isNull())
        r["id"] = id;
    r["ok"] = false;
    r["refused"] = why;
    return r;
}

bool ParseWriteCommand(const std::string& payload, const MqttConfig& config, WriteCommand* out,
                       std::string* refusal)
{
    Json::Value v;
    if (!parse_json(payload, &v) || !v.isObject()) {
        *refusal = "not a JSON object";
        return false;
    }
    out->id = v["id"];
    const bool many = v.isMember("write_many");
    if (many == v.isMember("write")) {
        *refusal = "give either \"write\" or \"write_many\"";
        return false;
    }
    const Json::Value& w = v[many ? "write_many" : "write"];
    uint16_t address = 0;
    if (!w.isObject() || !word(w["address"], true, &address)) {
        *refusal = "\"address\" must be a register address from 0 to 65535";
        return false;
    }
    out->words = {address};
    if (many) {
        const Json::Value& values = w["values"];
        if (!values.isArray() || values.empty() || values.size() > kModbusMaxWriteRegisters) {
            *refusal = "\"values\" must hold 1 to " + std::to_string(kModbusMaxWriteRegisters) + " values";
            return false;
        }
        for (const Json::Value& x : values) {
            uint16_t n = 0;
            if (!word(x, false, &n)) {
                *refusal = "values must be 16-bit numbers";
                return false;
            }
            out->words.push_back(n);
        }
    } else {
        uint16_t n = 0;
        if (!word(w["value"], false, &n)) {
            *refusal = "\"value\" must be a 16-bit number";
            return false;
        }
        out->words.push_back(n);
    }
    const int count = static_cast<int>(out->words.size()) - 1;
    if (!config.Writable(address, count)) {
        *refusal = "registers " + std::to_string(address) + " to " +
                   std::to_string(address + count - 1) + " are not writable";
        return false;
    }
    out->code = many ? kCtrlWriteRegisters : kCtrlWriteRegister;
    return true;
}

} // namespace gateway::north
