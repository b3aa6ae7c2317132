/*
 * Checks register write requests that arrive as JSON, holds messages in a bounded queue until a
 * thread takes them, and builds the audit event of each. ParseWriteCommand checks in turn the
 * size, text form, JSON, id, members, numbers and last the writable ranges; the first failure
 * supplies the refusal text. An accepted command carries its address and values in one word list,
 * which CommandEvent splits again. The queue's list, byte total and stop flag are shared between
 * threads under one mutex, and stopping it drops what still waits.
 */
#include "gateway/north/Commands.h"

#include <cctype>
#include <exception>
#include <initializer_list>
#include <memory>

#include <json/reader.h>

#include "gateway/Utf8.h"
#include "gateway/events/EventSink.h"
#include "host/SPModbus.h"

namespace gateway::north {

namespace {

constexpr int kCtrlWriteRegister = 206;
constexpr int kCtrlWriteRegisters = 210;
constexpr size_t kMaxNamedMember = 32; // an unknown member longer than this is not quoted back

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The end of the string that starts with the quote at i (past its closing
// quote), or text.size() when it never closes: the reader refuses that.
size_t skip_string(const std::string& text, size_t i)
{
    for (++i; i < text.size(); ++i) {
        // An escape takes two characters, so an escaped quote does not close the string. A
        // backslash at the very end pushes i past the text, which is why the size is returned
        // below rather than i.
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return text.size();
}

// A number as JSON writes it, from i: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
// with no digit right after it. Its end in *end.
bool json_number(const std::string& text, size_t i, size_t* end)
{
    const size_t n = text.size();
    if (i < n && text[i] == '-')
        ++i;
    if (i >= n || !is_digit(text[i]))
        return false;
    // A leading zero stands alone: "012" stops after the 0, and the last test then sees the 1 and
    // refuses it.
    if (text[i] == '0')
        ++i;
    else
        while (i < n && is_digit(text[i]))
            ++i;
    if (i < n && text[i] == '.') {
        if (++i >= n || !is_digit(text[i]))
            return false;
        while (i < n && is_digit(text[i]))
            ++i;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        if (++i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (i >= n || !is_digit(text[i]))
            return false;
        while (i < n && is_digit(text[i]))
            ++i;
    }
    *end = i;
    return i >= n || !is_digit(text[i]);
}

// What the reader would take too freely or would throw on: numbers like
// "012" or "+12", and nesting past kMaxCommandDepth. Strings are skipped.
bool strict_form(const std::string& text, std::string* why)
{
    size_t depth = 0;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            i = skip_string(text, i);
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxCommandDepth) {
                *why = "nested deeper than " + std::to_string(kMaxCommandDepth) + " levels";
                return false;
            }
            ++i;
        } else if (c == ']' || c == '}') {
            // A stray closing bracket leaves the unsigned depth at 0 instead of wrapping it; the
            // reader refuses such text later.
            depth -= depth > 0 ? 1 : 0;
            ++i;
        } else if (c == '+' || c == '-' || is_digit(c)) {
            size_t end = i;
            if (c == '+' || !json_number(text, i, &end)) {
                *why = "not a JSON number (no \"+\", no leading zeros)";
                return false;
            }
            i = end;
        } else {
            ++i;
        }
    }
    return true;
}

bool parse_json(const std::string& text, Json::Value* v, std::string* why)
{
    if (!ValidUtf8(text)) {
        *why = "not UTF-8 text";
        return false;
    }
    if (!strict_form(text, why))
        return false;
    Json::CharReaderBuilder b;
    // Strict mode refuses comments, duplicate keys and anything after the root value. It also sets
    // a stackLimit of its own, so ours has to come after it.
    Json::CharReaderBuilder::strictMode(&b.settings_);
    b["stackLimit"] = static_cast<Json::UInt>(kMaxCommandDepth + 1); // the form check stops deeper ones
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    bool ok = false;
    try {
        ok = r->parse(text.data(), text.data() + text.size(), v, &errs);
    } catch (const std::exception& e) {
        *why = std::string("not JSON: ") + e.what();
        return false;
    }
    if (!ok || !v->isObject()) {
        *why = "not a JSON object";
        return false;
    }
    return true;
}

// Text fit to go back in a result and into an event line.
bool fit_text(const std::string& s, size_t max_bytes)
{
    return s.size() <= max_bytes && ValidUtf8(s) && !HasControl(s);
}

// Refuses members other than the names; at names where it is.
bool only(const Json::Value& obj, std::initializer_list<const char*> names, const char* at,
          std::string* why)
{
    for (const std::string& key : obj.getMemberNames()) {
        bool known = false;
        for (const char* n : names)
            known = known || key == n;
        if (known)
            continue;
        *why = "unknown member";
        if (fit_text(key, kMaxNamedMember))
            *why += " \"" + key + "\"";
        if (at)
            *why += std::string(" in \"") + at + "\"";
        return false;
    }
    return true;
}

// A register address or value: a whole number from 0 to 65535, written
// without a fraction or an exponent.
bool word(const Json::Value& v, uint16_t* out)
{
    // The stored type is compared because isInt() would also accept 5.0. A missing member reads as
    // null and fails here too, so callers need no separate test for it.
    if (v.type() != Json::intValue && v.type() != Json::uintValue)
        return false;
    // asUInt64 throws on a negative number, and asInt64 on one too large for it, hence the sign
    // test for intValue alone.
    if (v.type() == Json::intValue && v.asInt64() < 0)
        return false;
    const Json::UInt64 n = v.asUInt64();
    if (n > 65535)
        return false;
    *out = static_cast<uint16_t>(n);
    return true;
}

bool read_id(const Json::Value& v, WriteCommand* out, std::string* why)
{
    const Json::Value& id = v["id"];
    const bool whole = id.type() == Json::intValue || id.type() == Json::uintValue;
    // Absent and null ids look the same here and both pass; 1.5 or true does not.
    if (id.isNull() || whole || (id.isString() && fit_text(id.asString(), kMaxCommandIdBytes))) {
        out->id = id;
        return true;
    }
    *why = "\"id\" must be a whole number or a text of at most " + std::to_string(kMaxCommandIdBytes) +
           " bytes without control characters";
    return false;
}

bool read_values(const Json::Value& w, WriteCommand* out, std::string* why)
{
    const Json::Value& values = w["values"];
    if (!values.isArray() || values.empty() || values.size() > kModbusMaxWriteRegisters) {
        *why = "\"values\" must hold 1 to " + std::to_string(kModbusMaxWriteRegisters) + " values";
        return false;
    }
    for (const Json::Value& x : values) {
        uint16_t n = 0;
        if (!word(x, &n)) {
            *why = "values must be whole numbers from 0 to 65535";
            return false;
        }
        // Goes behind the address already in words. Values taken before a bad one stay there until
        // ParseWriteCommand clears them.
        out->words.push_back(n);
    }
    return true;
}

bool parse_command(const std::string& payload, const MqttConfig& config, WriteCommand* out,
                   std::string* why)
{
    Json::Value v;
    if (payload.size() > kMaxCommandBytes) {
        *why = TooLarge(payload.size());
        return false;
    }
    // The id is read before the member check, so a command refused for an unknown member still has
    // its id echoed.
    if (!parse_json(payload, &v, why) || !read_id(v, out, why) ||
        !only(v, {"id", "write", "write_many"}, nullptr, why))
        return false;
    const bool many = v.isMember("write_many");
    // Equal flags mean both members or neither.
    if (many == v.isMember("write")) {
        *why = "give either \"write\" or \"write_many\"";
        return false;
    }
    const char* request = many ? "write_many" : "write";
    const Json::Value& w = v[request];
    if (!w.isObject()) {
        *why = std::string("\"") + request + "\" must be an object";
        return false;
    }
    if (!only(w, {"address", many ? "values" : "value"}, request, why))
        return false;
    uint16_t address = 0;
    if (!word(w["address"], &address)) {
        *why = "\"address\" must be a register address from 0 to 65535";
        return false;
    }
    out->words = {address};
    if (many) {
        if (!read_values(w, out, why))
            return false;
    } else {
        uint16_t n = 0;
        if (!word(w["value"], &n)) {
            *why = "\"value\" must be a whole number from 0 to 65535";
            return false;
        }
        out->words.push_back(n);
    }
    // The list starts with the address, so {100, 1, 2, 3} has a count of 3 and asks for registers
    // 100 to 102.
    const int count = static_cast<int>(out->words.size()) - 1;
    if (!config.Writable(address, count)) {
        *why = "registers " + std::to_string(address) + " to " + std::to_string(address + count - 1) +
               " are not writable";
        return false;
    }
    out->code = many ? kCtrlWriteRegisters : kCtrlWriteRegister;
    return true;
}

} // namespace

std::string TooLarge(size_t bytes)
{
    return std::to_string(bytes) + " bytes, more than " + std::to_string(kMaxCommandBytes);
}

Json::Value Refusal(const Json::Value& id, const std::string& why)
{
    Json::Value r(Json::objectValue);
    if (!id.isNull())
        r["id"] = id;
    r["ok"] = false;
    r["refused"] = why;
    return r;
}

// Turns exceptions into a refusal and resets out at both ends: a reused command starts empty, and
// a failed one loses its code and words but keeps the id for the refusal to echo.
bool ParseWriteCommand(const std::string& payload, const MqttConfig& config, WriteCommand* out,
                       std::string* refusal)
{
    *out = WriteCommand();
    try {
        if (parse_command(payload, config, out, refusal))
            return true;
    } catch (const std::exception& e) {
        *refusal = std::string("cannot read the command: ") + e.what();
    }
    out->code = 0;
    out->words.clear();
    return false;
}

CommandQueue::Pushed CommandQueue::Push(CommandMessage& m)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Measured before the move below, which may leave the payload empty.
        const size_t bytes = m.payload.size();
        // Tested first, so a message that comes after the stop is not counted as refused.
        if (stop_)
            return Pushed::Stopped;
        // Either limit is enough: four payloads of 4096 bytes reach the 16384 exactly, and one
        // more byte is refused though 12 places are free.
        if (queue_.size() >= kMaxPendingCommands || bytes_ + bytes > kMaxPendingCommandBytes) {
            ++refused_;
            return Pushed::Full;
        }
        bytes_ += bytes;
        queue_.push_back(std::move(m));
    }
    // Outside the lock, so the woken thread need not wait for this one to release it.
    cv_.notify_one();
    return Pushed::Taken;
}

bool CommandQueue::Pop(CommandMessage* m)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested again after each wake-up, so a spurious one does not reach front()
    // on an empty queue.
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_)
        return false;
    *m = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= m->payload.size();
    return true;
}

void CommandQueue::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        queue_.clear();
        bytes_ = 0;
    }
    // Each waiting Pop has to wake and return false. Nothing sets stop_ back, so the queue stays
    // stopped.
    cv_.notify_all();
}

uint64_t CommandQueue::Refused() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

Json::Value CommandEvent(const CommandMessage& m, const WriteCommand* written, const Json::Value& result)
{
    Json::Value e = MakeEvent("command");
    e["data_id"] = m.data_id;
    e["topic"] = m.topic;
    e["bytes"] = static_cast<Json::UInt64>(m.bytes);
    if (m.retained)
        e["retained"] = true;
    // A command refused by the parser has no words, so its event goes without code, address or
    // values.
    if (written && !written->words.empty()) {
        e["code"] = written->code;
        e["address"] = written->words[0];
        Json::Value values(Json::arrayValue);
        for (size_t i = 1; i < written->words.size(); ++i)
            values.append(written->words[i]);
        e["values"] = values;
    }
    // The event's own members win over result members of the same name, so a result cannot replace
    // the topic or data_id.
    for (const std::string& key : result.getMemberNames())
        if (!e.isMember(key))
            e[key] = result[key];
    return e;
}

} // namespace gateway::north
