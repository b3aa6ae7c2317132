// A command from the broker, any bytes: it is either a write within the
// limits or a refusal with its reason; it never throws.
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "gateway/Utf8.h"
#include "gateway/north/Commands.h"
#include "gateway/north/Payloads.h"

// Feeds the raw input to ParseWriteCommand as one payload, then checks what it left in cmd and why
// against the result it returned.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string payload(reinterpret_cast<const char*>(data), size);
    gateway::north::MqttConfig config;
    config.writable = {{0, 65535}};
    gateway::north::WriteCommand cmd;
    std::string why;
    const bool ok = gateway::north::ParseWriteCommand(payload, config, &cmd, &why);
    const Json::Value& id = cmd.id;
    // Checked before the result is looked at, since a refusal carries the id back too.
    FUZZ_CHECK(id.isNull() || id.isIntegral() ||
               (id.isString() && id.asString().size() <= gateway::north::kMaxCommandIdBytes &&
                gateway::ValidUtf8(id.asString()) && !gateway::HasControl(id.asString())));
    if (!ok) {
        FUZZ_CHECK(!why.empty() && cmd.code == 0 && cmd.words.empty());
        FUZZ_CHECK(!gateway::north::Compact(gateway::north::Refusal(id, why)).empty());
        return 0;
    }
    FUZZ_CHECK(size <= gateway::north::kMaxCommandBytes && gateway::ValidUtf8(payload));
    // Code 206 takes an address word and a value; 210 takes an address and up to 123 values, the
    // Modbus limit for function 16, hence 124.
    FUZZ_CHECK(cmd.code == 206 ? cmd.words.size() == 2
                               : cmd.code == 210 && cmd.words.size() >= 2 && cmd.words.size() <= 124);
    return 0;
}
