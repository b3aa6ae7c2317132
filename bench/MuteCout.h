#pragma once

// Standard output sent to a sink that drops it, without a buffer or a system
// call, while a MuteCout lives: the driver's diagnostic lines stay out of the
// measured work and of the benchmark's table.

#include <iostream>
#include <streambuf>

namespace bench {

class NullBuf : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class MuteCout {
public:
    MuteCout() : old_(std::cout.rdbuf(&sink_)) {}
    ~MuteCout() { std::cout.rdbuf(old_); }
    MuteCout(const MuteCout&) = delete;
    MuteCout& operator=(const MuteCout&) = delete;

private:
    NullBuf sink_;
    std::streambuf* old_;
};

} // namespace bench
