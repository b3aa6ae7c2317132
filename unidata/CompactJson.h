#pragma once

// One-line JSON text of a Json::Value, byte for byte what the JSON library's
// FastWriter writes with its default settings, built straight into a reused
// string: no temporary strings per member, no member name list, no
// printf for the numbers.

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <json/value.h>

namespace unidata {

namespace compact_json_detail {

// Significant digits of a real: enough to give the double back.
constexpr int kRealDigits = 17;
// Room for every real text, "-2.2250738585072014e-308", and a decimal point
// of several bytes.
constexpr std::size_t kRealTextSize = 40;
// The library's decoder answers this for a sequence it refuses.
constexpr unsigned kReplacement = 0xFFFD;

// Collects the text on the stack and hands it to the string in large
// pieces: appending a piece of one to six bytes to a std::string costs more
// than the bytes. Also holds what the locale means for the reals, read once
// per text.
class TextSink {
public:
    // cppcheck-suppress uninitMemberVar ; the block is written before it is read
    explicit TextSink(std::string& out) : out_(out)
    {
        const char* point = std::localeconv()->decimal_point;
        // A decimal comma comes out of the library as a point as well.
        plain_point_ = (point[0] == '.' || point[0] == ',') && point[1] == '\0';
    }
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;

    void Put(char c)
    {
        if (used_ == kSize)
            Flush();
        block_[used_++] = c;
    }
    void Put(const char* text, std::size_t len)
    {
        if (len > kSize - used_) {
            Flush();
            if (len > kSize) {
                out_.append(text, len);
                return;
            }
        }
        std::memcpy(block_ + used_, text, len);
        used_ += len;
    }
    template <std::size_t N>
    void Put(const char (&literal)[N])
    {
        Put(literal, N - 1);
    }
    void Flush()
    {
        out_.append(block_, used_);
        used_ = 0;
    }
    // True when "%.17g" writes its decimal point as '.' (or as ',').
    bool PlainPoint() const { return plain_point_; }

private:
    static constexpr std::size_t kSize = 256;
    std::string& out_;
    char block_[kSize];
    std::size_t used_ = 0;
    bool plain_point_ = true;
};

inline bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c > 0x7F; }

inline void append_unit(unsigned unit, TextSink& out)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                          kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out.Put(text, sizeof(text));
}

// The code point starting at p, leaving p on its last byte. Decoded as the
// library decodes: the lead byte alone fixes the length, continuation bytes
// are taken unchecked, and an overlong form, a surrogate or a sequence cut
// off by the end gives the replacement character (a cut-off one consumes
// only its lead byte).
inline unsigned decode_utf8(const unsigned char*& p, const unsigned char* end)
{
    const unsigned lead = *p;
    const std::ptrdiff_t left = end - p;
    if (lead < 0x80)
        return lead;
    if (lead < 0xE0) {
        if (left < 2)
            return kReplacement;
        const unsigned cp = ((lead & 0x1F) << 6) | (p[1] & 0x3F);
        p += 1;
        return cp < 0x80 ? kReplacement : cp;
    }
    if (lead < 0xF0) {
        if (left < 3)
            return kReplacement;
        const unsigned cp = ((lead & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        p += 2;
        if (cp >= 0xD800 && cp <= 0xDFFF)
            return kReplacement;
        return cp < 0x800 ? kReplacement : cp;
    }
    if (lead < 0xF8) {
        if (left < 4)
            return kReplacement;
        const unsigned cp = ((lead & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                            ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        p += 3;
        return cp < 0x10000 ? kReplacement : cp;
    }
    return kReplacement;
}

// One escaped character; p on its first byte, left on its last.
inline void append_escaped(const unsigned char*& p, const unsigned char* end, TextSink& out)
{
    switch (*p) {
    case '"': out.Put("\\\""); return;
    case '\\': out.Put("\\\\"); return;
    case '\b': out.Put("\\b"); return;
    case '\f': out.Put("\\f"); return;
    case '\n': out.Put("\\n"); return;
    case '\r': out.Put("\\r"); return;
    case '\t': out.Put("\\t"); return;
    default: break;
    }
    unsigned cp = decode_utf8(p, end);
    if (cp < 0x20 || (cp >= 0x80 && cp < 0x10000)) {
        append_unit(cp, out);
    } else if (cp < 0x80) {
        out.Put(static_cast<char>(cp));
    } else {
        // Above the basic plane: a surrogate pair; a decoded value beyond
        // U+10FFFF keeps only the bits the pair has room for.
        cp -= 0x10000;
        append_unit(0xD800 + ((cp >> 10) & 0x3FF), out);
        append_unit(0xDC00 + (cp & 0x3FF), out);
    }
}

// The text quoted, with everything outside printable ASCII escaped.
inline void append_quoted(const char* text, std::size_t len, TextSink& out)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + len;
    const unsigned char* run = p; // start of the bytes still to be copied as they are
    out.Put('"');
    for (; p != end; ++p) {
        if (!needs_escape(*p))
            continue;
        out.Put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        append_escaped(p, end, out);
        run = p + 1;
    }
    out.Put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    out.Put('"');
}

// "%.17g" through the C library, its decimal comma turned into a point as
// the library does: for a locale whose decimal point is neither.
inline std::size_t real_text_by_printf(double v, char (&text)[kRealTextSize])
{
    const int n = std::snprintf(text, sizeof(text), "%.*g", kRealDigits, v);
    const std::size_t len = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof(text) - 1) : 0;
    std::replace(text, text + len, ',', '.');
    return len;
}

// "%.17g" as the library has it; plain_point as TextSink::PlainPoint.
inline std::size_t real_text(double v, bool plain_point, char (&text)[kRealTextSize])
{
    if (!plain_point)
        return real_text_by_printf(v, text);
    const std::to_chars_result r =
        std::to_chars(text, text + sizeof(text), v, std::chars_format::general, kRealDigits);
    return static_cast<std::size_t>(r.ptr - text);
}

inline void append_real(double v, TextSink& out)
{
    if (std::isnan(v)) {
        out.Put("null");
        return;
    }
    if (std::isinf(v)) {
        if (v < 0)
            out.Put("-1e+9999");
        else
            out.Put("1e+9999");
        return;
    }
    char text[kRealTextSize];
    const std::size_t len = real_text(v, out.PlainPoint(), text);
    out.Put(text, len);
    // A whole number keeps a fraction, so it reads back as a real.
    if (std::memchr(text, '.', len) == nullptr && std::memchr(text, 'e', len) == nullptr)
        out.Put(".0");
}

template <typename Int>
void append_integer(Int n, TextSink& out)
{
    char text[24];
    const std::to_chars_result r = std::to_chars(text, text + sizeof(text), n);
    out.Put(text, static_cast<std::size_t>(r.ptr - text));
}

inline void append_value(const Json::Value& v, TextSink& out);

inline void append_array(const Json::Value& v, TextSink& out)
{
    out.Put('[');
    // By index, not by iterator: a missing element of a sparse array is null.
    const Json::ArrayIndex size = v.size();
    for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0)
            out.Put(',');
        append_value(v[i], out);
    }
    out.Put(']');
}

inline void append_object(const Json::Value& v, TextSink& out)
{
    out.Put('{');
    bool first = true;
    const Json::Value::const_iterator end = v.end();
    for (Json::Value::const_iterator it = v.begin(); it != end; ++it) {
        if (!first)
            out.Put(',');
        first = false;
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        append_quoted(name, static_cast<std::size_t>(name_end - name), out);
        out.Put(':');
        append_value(*it, out);
    }
    out.Put('}');
}

inline void append_value(const Json::Value& v, TextSink& out)
{
    switch (v.type()) {
    case Json::nullValue: out.Put("null"); break;
    case Json::intValue: append_integer(v.asLargestInt(), out); break;
    case Json::uintValue: append_integer(v.asLargestUInt(), out); break;
    case Json::realValue: append_real(v.asDouble(), out); break;
    case Json::booleanValue:
        if (v.asBool())
            out.Put("true");
        else
            out.Put("false");
        break;
    case Json::stringValue: {
        // A string without storage writes nothing at all, not even quotes.
        const char* begin = nullptr;
        const char* end = nullptr;
        if (v.getString(&begin, &end))
            append_quoted(begin, static_cast<std::size_t>(end - begin), out);
        break;
    }
    case Json::arrayValue: append_array(v, out); break;
    case Json::objectValue: append_object(v, out); break;
    }
}

} // namespace compact_json_detail

// Replaces out's text (its room is kept) with root's one-line text and the
// closing line feed.
inline void write_compact_json(const Json::Value& root, std::string& out)
{
    out.clear();
    compact_json_detail::TextSink sink(out);
    compact_json_detail::append_value(root, sink);
    sink.Put('\n');
    sink.Flush();
}

} // namespace unidata
