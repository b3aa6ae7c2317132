#pragma once

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "unidata/NumberText.h"

namespace unidata {

// Lines up to this length are put together on the stack.
constexpr std::size_t kShortLine = 256;

// Writes one diagnostic line to standard output in a single write, then
// flushes, so lines of devices on other threads do not interleave.
inline void log_line(std::string_view text)
{
    if (text.size() < kShortLine) {
        char line[kShortLine];
        std::memcpy(line, text.data(), text.size());
        line[text.size()] = '\n';
        std::cout.write(line, static_cast<std::streamsize>(text.size() + 1));
    } else {
        std::string line(text);
        line += '\n';
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    std::cout.flush();
}

// Builds a line from streamable pieces: log("a", 1, "b").
template <typename... Parts>
void log(const Parts&... parts)
{
    std::ostringstream out;
    (out << ... << parts);
    log_line(out.str());
}

// The line prefix + n in decimal, without a stream: for the lines of every
// round and every control request.
inline void log_count(std::string_view prefix, unsigned long long n)
{
    char line[kShortLine];
    if (prefix.size() + kUnsignedTextSize > sizeof(line)) {
        log(prefix, n);
        return;
    }
    std::memcpy(line, prefix.data(), prefix.size());
    const std::size_t digits = unsigned_text(n, line + prefix.size());
    log_line(std::string_view(line, prefix.size() + digits));
}

inline void log_count(std::string_view prefix, int n)
{
    if (n >= 0) {
        log_count(prefix, static_cast<unsigned long long>(n));
        return;
    }
    char line[kShortLine];
    if (prefix.size() + 1 + kUnsignedTextSize > sizeof(line)) {
        log(prefix, n);
        return;
    }
    std::memcpy(line, prefix.data(), prefix.size());
    line[prefix.size()] = '-';
    // The magnitude of INT_MIN does not fit an int: negate in unsigned.
    const unsigned long long magnitude = 0ull - static_cast<unsigned long long>(n);
    const std::size_t digits = unsigned_text(magnitude, line + prefix.size() + 1);
    log_line(std::string_view(line, prefix.size() + 1 + digits));
}

} // namespace unidata
