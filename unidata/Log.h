#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace unidata {

// Writes one diagnostic line to standard output in a single write, then
// flushes, so lines of devices on other threads do not interleave.
inline void log_line(const std::string& text)
{
    std::string line = text;
    line += '\n';
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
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

} // namespace unidata
