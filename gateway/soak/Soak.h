#pragma once

// The fault soak: the whole gateway in this process (plug-in by dlopen, port
// workers, history, events) against simulated sensors that inject every
// fault they know at a set rate, with line timing off, for a number of
// polls. Each served value is the sensor's clock at the request, so every
// value the gateway records can be checked: it must have been served during
// its own poll, and every good poll reply must be in the history.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gateway {

struct SoakOptions {
    uint64_t polls = 100000;     // ended polls to reach, all devices together
    int ports = 4;
    int devices_per_port = 2;
    double fault_rate = 0.06;    // per fault kind, per request
    int timeout_ms = 50;         // the master's response time-out
    int late_ms = 75;            // late replies: past the time-out
    int retries = 1;
    int gap_ms = 5;
    int poll_ms = 10;
    int write_every_ms = 20;     // a register write to some device this often
    unsigned seed = 1;
    std::string plugin;          // the plug-in to load
    std::string dir;             // working folder; empty: a new temporary one, removed
    bool progress = false;       // a line to standard error every 10 %
};

struct SoakFailures {
    uint64_t timeouts = 0, crc_errors = 0, exceptions = 0, malformed = 0, link_errors = 0,
             retries = 0;
};

struct SoakInjected {
    uint64_t requests = 0, replies = 0, no_reply = 0, bad_crc = 0, late = 0, exceptions = 0,
             wrong_echo = 0, foreign = 0, broadcast = 0, garbage = 0;
};

struct SoakReport {
    uint64_t polls = 0;
    uint64_t good = 0;            // good poll replies (completed rounds)
    uint64_t requests = 0;        // every request the master sent, writes included
    SoakFailures failures;        // as the master saw them
    SoakInjected injected;        // as the sensors made them
    uint64_t writes = 0, writes_confirmed = 0, writes_refused = 0, writes_unanswered = 0;
    uint64_t writes_not_applied = 0; // confirmed, yet the sensor does not hold the value
    uint64_t history_rows = 0;
    uint64_t wrong_values = 0;    // a record no poll of this device can have served
    uint64_t stale_values = 0;    // a value served before its poll started
    uint64_t lost_replies = 0;    // good replies whose record is not in the history
    uint64_t extra_rows = 0;      // rows that no good reply stands for
    uint64_t errors = 0;          // error events of the gateway
    long rss_start_kb = 0, rss_end_kb = 0;
    std::vector<long> rss_tenths_kb; // at 10 %, 20 % ... of the polls
    uint64_t bookkeeping_bytes = 0;  // the soak's own record of every value
    double seconds = 0;
    std::vector<std::string> notes; // the first wrong or stale values, described
};

// False with a message when the soak could not run; a run with findings
// returns true and the report says what they are.
bool RunSoak(const SoakOptions& options, SoakReport* report, std::string* error);

// The report as aligned lines.
std::string FormatSoakReport(const SoakOptions& options, const SoakReport& report);

// True when the report holds no finding: every value right and in time,
// every good reply stored, every fault kind injected, the polls reached.
bool SoakPassed(const SoakOptions& options, const SoakReport& report, std::string* why);

} // namespace gateway
