#pragma once

// Number texts of the hot path, written into caller buffers without a
// stream or a heap block.

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace unidata {

// Room for every float text: "-1.17549435e-38", "-0.000123456789".
constexpr std::size_t kFloatTextSize = 15;
// Room for every unsigned 64-bit decimal.
constexpr std::size_t kUnsignedTextSize = 20;

// Significant digits of a float text (enough to give the float back).
constexpr int kFloatTextDigits = 9;

// v as boost::lexical_cast<std::string>(float) writes it: "%.9g" of the
// value widened to double, and "nan", "-nan", "inf", "-inf" for the special
// values. Returns the length; out must hold kFloatTextSize bytes.
inline std::size_t float_text(float v, char* out)
{
    // The C library writes the locale's decimal point; with anything but
    // '.' the text comes from the C library as lexical_cast's does.
    const char* point = std::localeconv()->decimal_point;
    if (point[0] != '.' || point[1] != '\0') {
        const int n = std::snprintf(out, kFloatTextSize, "%.*g", kFloatTextDigits,
                                    static_cast<double>(v));
        if (n > 0 && static_cast<std::size_t>(n) < kFloatTextSize && !std::isnan(v) &&
            !std::isinf(v))
            return static_cast<std::size_t>(n);
    }
    char* p = out;
    if (std::isnan(v) || std::isinf(v)) {
        if (std::signbit(v))
            *p++ = '-';
        std::memcpy(p, std::isnan(v) ? "nan" : "inf", 4); // with its zero byte: room enough
        return static_cast<std::size_t>(p + 3 - out);
    }
    const std::to_chars_result r = std::to_chars(out, out + kFloatTextSize, static_cast<double>(v),
                                                 std::chars_format::general, kFloatTextDigits);
    return static_cast<std::size_t>(r.ptr - out);
}

// Plain decimal digits of n; out must hold kUnsignedTextSize bytes.
inline std::size_t unsigned_text(unsigned long long n, char* out)
{
    const std::to_chars_result r = std::to_chars(out, out + kUnsignedTextSize, n);
    return static_cast<std::size_t>(r.ptr - out);
}

} // namespace unidata

namespace unidata {

// Texts of the floats formatted last. A round quotes each signal's value in
// up to four tables, and an active alarm quotes the same threshold round
// after round; the least recently used text gives way.
class FloatTextCache {
public:
    // The text of v, as float_text writes it.
    std::string_view Text(float v)
    {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof(bits));
        ++tick_;
        Slot* oldest = &slots_[0];
        for (Slot& s : slots_) {
            if (s.len != 0 && s.bits == bits) {
                s.used = tick_;
                return std::string_view(s.text, s.len);
            }
            if (s.used < oldest->used)
                oldest = &s;
        }
        oldest->bits = bits;
        oldest->used = tick_;
        oldest->len = static_cast<uint8_t>(float_text(v, oldest->text));
        return std::string_view(oldest->text, oldest->len);
    }

private:
    static constexpr std::size_t kSlots = 8;
    struct Slot {
        uint32_t bits = 0;
        uint32_t used = 0; // tick of the last use; 0: never
        uint8_t len = 0;   // 0: empty (no float text is empty)
        char text[kFloatTextSize] = {};
    };
    Slot slots_[kSlots];
    uint32_t tick_ = 0;
};

} // namespace unidata
