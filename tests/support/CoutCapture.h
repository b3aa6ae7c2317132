#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// Captures what the code under test writes to std::cout while it lives.
class CoutCapture {
public:
    CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old_); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;

    std::string Text() const { return buffer_.str(); }

    // Complete lines written so far, without their line ends.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(buffer_.str());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Lines written since the last call of TakeNewLines.
    std::vector<std::string> TakeNewLines()
    {
        std::vector<std::string> all = Lines();
        std::vector<std::string> fresh(all.begin() + static_cast<long>(taken_), all.end());
        taken_ = all.size();
        return fresh;
    }

private:
    std::ostringstream buffer_;
    std::streambuf* old_;
    std::size_t taken_ = 0;
};
