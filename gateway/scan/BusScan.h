#pragma once

// --scan: which slave addresses on a serial line answer the sensor's poll
// (input registers 0 and 1), at one line format or at each of the common
// ones, with a short time-out, within a bound known before it starts.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host/SPModbus.h"

namespace gateway {

constexpr int kScanDefaultTimeoutMs = 100;

struct ScanOptions {
    std::string port;
    std::vector<ModbusLink> formats; // baud, parity, data and stop bits to try
    int first = 1;                   // slave addresses first..last
    int last = 247;
    int timeout_ms = kScanDefaultTimeoutMs;
};

// The formats tried when none is given: 9600 8N1 first, the factory setting.
std::vector<ModbusLink> CommonFormats();
// "9600 8N1"
std::string FormatName(const ModbusLink& l);

struct ScanHit {
    ModbusLink link;
    int slave = 0;
    double temperature = 0; // units
    double humidity = 0;
    double rtt_ms = 0;
};

// The longest the scan can take.
std::chrono::milliseconds ScanBound(const ScanOptions& o);

// Probes every address at each format in turn, until a format brought an
// answer (the sensors of one line share its format); calls on_hit for each
// answer as it comes. False with a message when the port cannot be opened.
bool Scan(const ScanOptions& o, const std::function<void(const ScanHit&)>& on_hit,
          std::string* error);

// --scan: prints the bound, each answer, and a closing line to out, a port
// that does not open to err ("fentra-gateway: ..."); returns 0 when a slave
// answered, 1 when none did or the port did not open.
int RunScan(const ScanOptions& o, std::FILE* out, std::FILE* err);

} // namespace gateway
