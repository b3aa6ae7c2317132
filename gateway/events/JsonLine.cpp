#include "gateway/events/JsonLine.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace gateway {

namespace {

constexpr int kPrecision = 15; // significant digits of a double

using Line = JsonLineWriter;

// Per byte: 0 when it goes as it is, else the letter after its backslash
// ('u' for \u00XX). UTF-8, valid or not, goes as it is.
constexpr std::array<char, 256> make_escapes()
{
    std::array<char, 256> e{};
    for (int c = 0; c < 0x20; ++c)
        e[static_cast<size_t>(c)] = 'u';
    e['"'] = '"';
    e['\\'] = '\\';
    e['\b'] = 'b';
    e['\f'] = 'f';
    e['\n'] = 'n';
    e['\r'] = 'r';
    e['\t'] = 't';
    return e;
}
constexpr std::array<char, 256> kEscapes = make_escapes();

// The machine's word: eight bytes tested at once, four on 32-bit Arm.
using Word = std::uintptr_t;

char escape_of(char c) { return kEscapes[static_cast<unsigned char>(c)]; }

char* write_escape(char c, char* w)
{
    static const char digits[] = "0123456789abcdef";
    const char letter = escape_of(c);
    *w++ = '\\';
    *w++ = letter;
    if (letter == 'u') {
        const auto b = static_cast<unsigned char>(c);
        *w++ = '0';
        *w++ = '0';
        *w++ = digits[b >> 4];
        *w++ = digits[b & 15];
    }
    return w;
}

// True when no byte of the word needs an escape. Each test is exact for
// the word as a whole (borrows only blur which byte it was).
bool plain_word(Word x)
{
    constexpr Word ones = ~Word(0) / 255;
    constexpr Word highs = ones * 0x80;
    const auto has_zero = [](Word y) { return ((y - ones) & ~y & highs) != 0; };
    const bool control = ((x - ones * 0x20) & ~x & highs) != 0; // a byte below 0x20
    return !control && !has_zero(x ^ (ones * '"')) && !has_zero(x ^ (ones * '\\'));
}

// From p, past the bytes that go as they are: a word at a time first.
const char* skip_plain(const char* p, const char* end)
{
    Word x;
    while (static_cast<size_t>(end - p) >= sizeof(x)) {
        std::memcpy(&x, p, sizeof(x));
        if (!plain_word(x))
            break;
        p += sizeof(x);
    }
    while (p < end && escape_of(*p) == 0)
        ++p;
    return p;
}

void append_quoted(const char* p, const char* end, Line& line)
{
    line.Put('"');
    for (;;) {
        const char* plain = p;
        p = skip_plain(p, end);
        line.Put(std::string_view(plain, static_cast<size_t>(p - plain)));
        if (p == end)
            break;
        line.Advance(write_escape(*p++, line.Room(6)));
    }
    line.Put('"');
}

template <typename T> void append_integer(T v, Line& line)
{
    char* w = line.Room(24);
    line.Advance(std::to_chars(w, w + 24, v).ptr);
}

// The digits and decimal exponent of the shortest text that reads back as
// the double, from its scientific form "[-]d[.ddd]e(+|-)XX".
struct Shortest {
    std::string_view text; // the scientific form itself
    bool negative = false;
    char digits[20] = {};
    int count = 0;
    int exponent = 0;
};

Shortest shortest_of(double v, char (&buf)[32])
{
    Shortest s;
    s.text = std::string_view(buf, static_cast<size_t>(
        std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific).ptr - buf));
    const char* p = buf;
    s.negative = *p == '-';
    p += s.negative;
    for (; *p != 'e'; ++p)
        if (*p != '.')
            s.digits[s.count++] = *p;
    ++p; // 'e'
    const bool below = *p++ == '-';
    for (const char* end = buf + s.text.size(); p < end; ++p)
        s.exponent = s.exponent * 10 + (*p - '0');
    if (below)
        s.exponent = -s.exponent;
    return s;
}

// What "%.15g" writes for s: fixed notation for exponents from -4 to 14,
// else scientific, with no trailing zeros in either.
char* write_g(const Shortest& s, char* w)
{
    if (s.exponent < -4 || s.exponent >= kPrecision) {
        std::memcpy(w, s.text.data(), s.text.size()); // the same digits and exponent form
        return w + s.text.size();
    }
    if (s.negative)
        *w++ = '-';
    if (s.exponent < 0) {
        *w++ = '0';
        *w++ = '.';
        for (int i = -1; i > s.exponent; --i)
            *w++ = '0';
        std::memcpy(w, s.digits, static_cast<size_t>(s.count));
        return w + s.count;
    }
    for (int i = 0; i <= s.exponent; ++i)
        *w++ = i < s.count ? s.digits[i] : '0';
    if (s.count > s.exponent + 1) {
        *w++ = '.';
        const int rest = s.count - s.exponent - 1;
        std::memcpy(w, s.digits + s.exponent + 1, static_cast<size_t>(rest));
        w += rest;
    }
    return w;
}

// A double that is a short decimal n / 10^k (tenths, a round trip's
// milliseconds to the nanosecond), from n's digits, or null. That decimal
// reads back as v and has at most 15 digits, so it is what %.15g rounds to
// (see write_double); from 1e-4 to below 1e15 %.15g writes it in fixed
// notation without trailing zeros, which the smallest such k leaves none of.
char* write_short_decimal(double v, char* w)
{
    static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    constexpr double kFixedFrom = 1e-4;
    constexpr double kFixedBelow = 1e15;
    const double a = std::fabs(v);
    if (!(a >= kFixedFrom))
        return nullptr;
    for (int k = 0; k < static_cast<int>(std::size(kPow10)); ++k) {
        const double scaled = a * kPow10[k];
        if (scaled >= kFixedBelow)
            return nullptr;
        auto n = static_cast<uint64_t>(scaled); // rounded by hand: a call to llround costs more
        n += scaled - static_cast<double>(n) >= 0.5;
        if (static_cast<double>(n) / kPow10[k] != a)
            continue;
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof(digits), n).ptr;
        const int count = static_cast<int>(end - digits);
        if (std::signbit(v))
            *w++ = '-';
        const int whole = count - k; // digits before the point
        if (whole <= 0) {
            *w++ = '0';
            *w++ = '.';
            for (int i = whole; i < 0; ++i)
                *w++ = '0';
        }
        for (int i = 0; i < count; ++i) {
            if (i == whole && whole > 0)
                *w++ = '.';
            *w++ = digits[i];
        }
        return w;
    }
    return nullptr;
}

// "%.15g" of a finite double in the C locale, without printf's cost. When
// the shortest text that reads back has at most 15 digits, they are the
// ones %.15g rounds to: for normal doubles, 15-digit decimals lie more than
// four units in the last place apart, so no other is as near. Otherwise (and
// for subnormals, which have fewer bits) the rounding itself.
char* write_double(double v, char* w, char* last)
{
    if (char* end = write_short_decimal(v, w))
        return end;
    if (v == 0 || std::isnormal(v)) {
        char buf[32];
        const Shortest s = shortest_of(v, buf);
        if (s.count <= kPrecision)
            return write_g(s, w);
    }
    return std::to_chars(w, last, v, std::chars_format::general, kPrecision).ptr;
}

void append_double(double v, Line& line)
{
    if (std::isnan(v)) {
        line.Put("null");
        return;
    }
    if (std::isinf(v)) {
        line.Put(v < 0 ? "-1e+9999" : "1e+9999");
        return;
    }
    char* const start = line.Room(Line::kRoomMax);
    char* end = write_double(v, start, start + Line::kRoomMax - 2);
    // Still a double when read back.
    if (std::string_view(start, static_cast<size_t>(end - start)).find_first_of(".e") == std::string_view::npos) {
        *end++ = '.';
        *end++ = '0';
    }
    line.Advance(end);
}

void append_value(const Json::Value& v, Line& line);

void append_array(const Json::Value& v, Line& line)
{
    const Json::ArrayIndex size = v.size();
    line.Put('[');
    for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0)
            line.Put(',');
        append_value(v[i], line); // a gap in a sparse array is null
    }
    line.Put(']');
}

void append_object(const Json::Value& v, Line& line)
{
    line.Put('{');
    bool first = true;
    const auto end = v.end(); // made once: not cheap
    for (auto it = v.begin(); it != end; ++it) {
        if (!first)
            line.Put(',');
        first = false;
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        if (name)
            append_quoted(name, name_end, line);
        else
            line.Put("\"\""); // no name: only array indexes have none
        line.Put(':');
        append_value(*it, line);
    }
    line.Put('}');
}

void append_value(const Json::Value& v, Line& line)
{
    switch (v.type()) {
    case Json::nullValue: line.Put("null"); break;
    case Json::intValue: append_integer(v.asLargestInt(), line); break;
    case Json::uintValue: append_integer(v.asLargestUInt(), line); break;
    case Json::realValue: append_double(v.asDouble(), line); break;
    case Json::booleanValue: line.Put(v.asBool() ? std::string_view("true") : std::string_view("false")); break;
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (v.getString(&begin, &end)) // a string without storage writes nothing
            append_quoted(begin, end, line);
        break;
    }
    case Json::arrayValue: append_array(v, line); break;
    case Json::objectValue: append_object(v, line); break;
    }
}

} // namespace

void AppendJsonLine(const Json::Value& value, std::string& out)
{
    Line line(out);
    append_value(value, line);
    line.Flush();
}

void JsonLineWriter::String(const char* begin, const char* end) { append_quoted(begin, end, *this); }
void JsonLineWriter::Int(int64_t v) { append_integer(v, *this); }
void JsonLineWriter::UInt(uint64_t v) { append_integer(v, *this); }
void JsonLineWriter::Double(double v) { append_double(v, *this); }
void JsonLineWriter::Bool(bool v) { Put(v ? std::string_view("true") : std::string_view("false")); }
void JsonLineWriter::Value(const Json::Value& v) { append_value(v, *this); }

} // namespace gateway
