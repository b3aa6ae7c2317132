#pragma once

// The fentra-gateway command line: decimal numbers only, "--opt value" and
// "--opt=value", short forms, a suggestion for a mistyped option.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/scan/BusScan.h"

namespace gateway {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
    std::string config;
    bool simulate = false;
    uint64_t rounds = 0;
    std::string events;
    std::string history;
    std::string plugin;
    std::optional<uint32_t> device;
    std::vector<std::pair<int, std::vector<uint16_t>>> writes; // code, address + values
    bool read_values = false;
    std::string format = "auto";  // "auto", "text" or "json"
    std::string plugin_output;    // the plug-in's standard output to this file
    bool check = false;           // check the file and the settings, open no port
    bool strict = false;          // with check: warnings fail too
    ScanOptions scan;             // --scan: port set when asked for
    bool OneShot() const { return !writes.empty() || read_values; }
};

// Digits only, within lo..hi: "010" is ten, "0x10" and "-1" are refused.
bool ParseDecimal(const std::string& text, long long lo, long long hi, long long* out);

// "ADDR=V1,V2,..." into address then values, 0 to 65535 each; one value
// unless many (then 1 to max_values).
bool ParseWrite(const std::string& arg, bool many, size_t max_values, std::vector<uint16_t>* words);

// Parses argv into *o. Returns -1 to go on, else the exit status: 0 after
// --help or --version (printed on standard output), 2 after a wrong command
// line (one line on standard error).
int ParseCommandLine(int argc, char** argv, Options* o);

} // namespace gateway
