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

inline bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c > 0x7F; }

inline void append_unit(unsigned unit, std::string& out)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                          kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out.append(text, sizeof(text));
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
inline void append_escaped(const unsigned char*& p, const unsigned char* end, std::string& out)
{
    switch (*p) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    unsigned cp = decode_utf8(p, end);
    if (cp < 0x20 || (cp >= 0x80 && cp < 0x10000)) {
        append_unit(cp, out);
    } else if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else {
        // Above the basic plane: a surrogate pair; a decoded value beyond
        // U+10FFFF keeps only the bits the pair has room for.
        cp -= 0x10000;
        append_unit(0xD800 + ((cp >> 10) & 0x3FF), out);
        append_unit(0xDC00 + (cp & 0x3FF), out);
    }
}

// The text quoted, with everything outside printable ASCII escaped.
inline void append_quoted(const char* text, std::size_t len, std::string& out)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + len;
    const unsigned char* run = p; // start of the bytes still to be copied as they are
    out += '"';
    for (; p != end; ++p) {
        if (!needs_escape(*p))
            continue;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        append_escaped(p, end, out);
        run = p + 1;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    out += '"';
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

// "%.17g" with a '.' (a decimal comma comes out as '.' from the library as well).
inline std::size_t real_text(double v, char (&text)[kRealTextSize])
{
    const char* point = std::localeconv()->decimal_point;
    if ((point[0] != '.' && point[0] != ',') || point[1] != '\0')
        return real_text_by_printf(v, text);
    const std::to_chars_result r =
        std::to_chars(text, text + sizeof(text), v, std::chars_format::general, kRealDigits);
    return static_cast<std::size_t>(r.ptr - text);
}

inline void append_real(double v, std::string& out)
{
    if (std::isnan(v)) {
        out += "null";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-1e+9999" : "1e+9999";
        return;
    }
    char text[kRealTextSize];
    const std::size_t len = real_text(v, text);
    out.append(text, len);
    // A whole number keeps a fraction, so it reads back as a real.
    if (std::memchr(text, '.', len) == nullptr && std::memchr(text, 'e', len) == nullptr)
        out += ".0";
}

template <typename Int>
void append_integer(Int n, std::string& out)
{
    char text[24];
    const std::to_chars_result r = std::to_chars(text, text + sizeof(text), n);
    out.append(text, static_cast<std::size_t>(r.ptr - text));
}

inline void append_value(const Json::Value& v, std::string& out);

inline void append_array(const Json::Value& v, std::string& out)
{
    out += '[';
    // By index, not by iterator: a missing element of a sparse array is null.
    const Json::ArrayIndex size = v.size();
    for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0)
            out += ',';
        append_value(v[i], out);
    }
    out += ']';
}

inline void append_object(const Json::Value& v, std::string& out)
{
    out += '{';
    bool first = true;
    for (Json::Value::const_iterator it = v.begin(); it != v.end(); ++it) {
        if (!first)
            out += ',';
        first = false;
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        append_quoted(name, static_cast<std::size_t>(name_end - name), out);
        out += ':';
        append_value(*it, out);
    }
    out += '}';
}

inline void append_value(const Json::Value& v, std::string& out)
{
    switch (v.type()) {
    case Json::nullValue: out += "null"; break;
    case Json::intValue: append_integer(v.asLargestInt(), out); break;
    case Json::uintValue: append_integer(v.asLargestUInt(), out); break;
    case Json::realValue: append_real(v.asDouble(), out); break;
    case Json::booleanValue: out += v.asBool() ? "true" : "false"; break;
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
    compact_json_detail::append_value(root, out);
    out += '\n';
}

} // namespace unidata
