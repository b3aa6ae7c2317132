#pragma once

// One compact line of JSON for a value, written straight into a string the
// caller reuses: no heap allocation of its own, no copy of member names.
//
// The text is that of jsoncpp's stream writer with no indentation, UTF-8
// kept and 15 significant digits: members in the value's (sorted) order; in
// strings only '"', '\\' and control characters escaped; a double keeps a
// ".0" when its digits show none; NaN is null, the infinities are 1e+9999
// and -1e+9999. Comments attached to values are not written (events carry
// none).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <json/value.h>

namespace gateway {

// Appends the text of the value to out, without a line end.
void AppendJsonLine(const Json::Value& value, std::string& out);

// The same text written piece by piece, for a line whose members the caller
// knows: it puts the names and punctuation itself (members in jsoncpp's
// order: by their bytes) and the values through the typed calls, which
// write what AppendJsonLine writes for a value of that type. The text is
// gathered on the stack and appended to out in a few large pieces
// (std::string's cost per small append was much of the writing); Flush,
// or the end of the writer, appends the rest.
class JsonLineWriter {
public:
    // cppcheck-suppress uninitMemberVar ; the buffer is written before it is read
    explicit JsonLineWriter(std::string& out) : out_(out) {}
    ~JsonLineWriter() { Flush(); }
    JsonLineWriter(const JsonLineWriter&) = delete;
    JsonLineWriter& operator=(const JsonLineWriter&) = delete;

    // Text as it is: names, punctuation, literals.
    void Put(std::string_view s)
    {
        if (sizeof(buf_) - used_ < s.size()) {
            Flush();
            if (s.size() > sizeof(buf_) / 2) {
                out_.append(s.data(), s.size()); // long text: no copy on the stack
                return;
            }
        }
        std::memcpy(buf_ + used_, s.data(), s.size());
        used_ += s.size();
    }
    void Put(char c)
    {
        *Room(1) = c;
        ++used_;
    }
    void String(const char* begin, const char* end); // quoted and escaped
    void String(std::string_view s) { String(s.data(), s.data() + s.size()); }
    void Int(int64_t v);
    void UInt(uint64_t v);
    void Double(double v); // a realValue: NaN null, a ".0" when the digits show no point
    void Bool(bool v);
    void Value(const Json::Value& v);

    static constexpr size_t kRoomMax = 64; // the most Room may be asked for

    // Space for n bytes at the end; Advance(past what was written) keeps them.
    char* Room(size_t n)
    {
        if (sizeof(buf_) - used_ < n)
            Flush();
        return buf_ + used_;
    }
    void Advance(const char* end) { used_ = static_cast<size_t>(end - buf_); }

    void Flush()
    {
        out_.append(buf_, used_);
        used_ = 0;
    }

private:
    std::string& out_;
    char buf_[512]; // only what used_ counts is ever read
    size_t used_ = 0;
};

} // namespace gateway
