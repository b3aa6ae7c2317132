#pragma once

// Register writes asked for on a device's "set" topic, checked against the
// configured writable ranges before anything reaches the line, the queue
// they wait in for their device's worker, and the audit event of each.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "gateway/config/MqttConfig.h"

namespace gateway::north {

// The largest legal command (write_many of 123 values with a 64-byte id) is
// under 1 KB; a payload above this is refused unread.
constexpr size_t kMaxCommandBytes = 4096;
constexpr size_t kMaxCommandIdBytes = 64;
// Arrays and objects inside each other; a legal command nests 3 deep.
constexpr size_t kMaxCommandDepth = 8;
// Commands waiting for their writes at most, by count and by payload bytes;
// one more is refused at once.
constexpr size_t kMaxPendingCommands = 16;
constexpr size_t kMaxPendingCommandBytes = size_t{16} << 10;

constexpr const char* kRetainedIgnored = "retained command ignored";

struct WriteCommand {
    int code = 0;                // 206 (one register) or 210 (several)
    std::vector<uint16_t> words; // address, then the values
    Json::Value id;              // the request's "id", echoed in the result; null if none or unfit
};

// Parses {"write": {"address": A, "value": V}} or
// {"write_many": {"address": A, "values": [...]}}, with an optional "id"
// (a number, or a text of at most kMaxCommandIdBytes); false with the
// refusal. Never throws on any input. out->id is set as soon as the id is
// known to be fit, so that a refusal can echo it.
bool ParseWriteCommand(const std::string& payload, const MqttConfig& config, WriteCommand* out,
                       std::string* refusal);

// The refusal of a payload above kMaxCommandBytes, which is never read.
std::string TooLarge(size_t bytes);

// The result message of a refused command.
Json::Value Refusal(const Json::Value& id, const std::string& why);

// A message taken from a set topic.
struct CommandMessage {
    uint32_t data_id = 0;
    std::string topic;
    std::string payload;
    size_t bytes = 0;      // the payload's size as it came, also when not kept
    bool retained = false; // kept by the broker: never acted on
};

// The commands waiting for the command thread, bounded by
// kMaxPendingCommands and kMaxPendingCommandBytes.
class CommandQueue {
public:
    enum class Pushed { Taken, Full, Stopped };
    // Taken: the message was moved out of m. Otherwise m is left as it was;
    // a full queue counts it.
    Pushed Push(CommandMessage& m);
    // Waits for the next message; false once stopped.
    bool Pop(CommandMessage* m);
    void Stop();
    // Messages refused as the queue was full, since the start.
    uint64_t Refused() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<CommandMessage> queue_;
    size_t bytes_ = 0;
    uint64_t refused_ = 0;
    bool stop_ = false;
};

// The audit event of a command: where it came from, what it asked to write
// (when it got that far) and its result as it went to the result topic.
Json::Value CommandEvent(const CommandMessage& m, const WriteCommand* written,
                         const Json::Value& result);

} // namespace gateway::north
