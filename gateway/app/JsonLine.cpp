#include "gateway/app/JsonLine.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace gateway {

namespace {

constexpr int kPrecision = 15; // significant digits of a double

// The escape of a byte, or null when it goes as it is.
const char* escape_of(unsigned char c)
{
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
    }
}

void append_quoted(const char* begin, const char* end, std::string& out)
{
    static const char digits[] = "0123456789abcdef";
    out += '"';
    const char* plain = begin; // start of the bytes not yet appended
    for (const char* p = begin; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue; // UTF-8 and the rest of ASCII as they are
        out.append(plain, static_cast<size_t>(p - plain));
        plain = p + 1;
        if (const char* escape = escape_of(c)) {
            out += escape;
        } else {
            const char u[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
            out.append(u, sizeof(u));
        }
    }
    out.append(plain, static_cast<size_t>(end - plain));
    out += '"';
}

template <typename T> void append_integer(T v, std::string& out)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

void append_double(double v, std::string& out)
{
    if (std::isnan(v)) {
        out += "null";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-1e+9999" : "1e+9999";
        return;
    }
    // The text of "%.15g" in the C locale, without printf's cost.
    char buf[40]; // a finite double needs at most 22
    const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, kPrecision);
    if (r.ec != std::errc())
        return;
    const std::string_view digits(buf, static_cast<size_t>(r.ptr - buf));
    out += digits;
    // Still a double when read back.
    if (digits.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

void append_value(const Json::Value& v, std::string& out);

void append_array(const Json::Value& v, std::string& out)
{
    const Json::ArrayIndex size = v.size();
    if (size == 0) {
        out += "[]";
        return;
    }
    out += '[';
    for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0)
            out += ',';
        append_value(v[i], out); // a gap in a sparse array is null
    }
    out += ']';
}

void append_object(const Json::Value& v, std::string& out)
{
    if (v.empty()) {
        out += "{}";
        return;
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first)
            out += ',';
        first = false;
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        if (name)
            append_quoted(name, end, out);
        else
            out += "\"\""; // no name: only array indexes have none
        out += ':';
        append_value(*it, out);
    }
    out += '}';
}

void append_value(const Json::Value& v, std::string& out)
{
    switch (v.type()) {
    case Json::nullValue: out += "null"; break;
    case Json::intValue: append_integer(v.asLargestInt(), out); break;
    case Json::uintValue: append_integer(v.asLargestUInt(), out); break;
    case Json::realValue: append_double(v.asDouble(), out); break;
    case Json::booleanValue: out += v.asBool() ? "true" : "false"; break;
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (v.getString(&begin, &end)) // a string without storage writes nothing
            append_quoted(begin, end, out);
        break;
    }
    case Json::arrayValue: append_array(v, out); break;
    case Json::objectValue: append_object(v, out); break;
    }
}

} // namespace

void AppendJsonLine(const Json::Value& value, std::string& out) { append_value(value, out); }

} // namespace gateway
