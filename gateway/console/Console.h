#pragma once

// The console for people: one short line per answered round, marked lines
// for alarms, clears, change reports, port and broker states, and a summary
// per port every minute and at the stop. It reads the gateway's events (an EventSink
// observer) and writes text; the JSON lines are the machine's stream.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "gateway/config/GatewayConfig.h"
#include "gateway/console/LinkStates.h"
#include "gateway/events/EventSink.h"

namespace gateway {

// What standard error shows: "auto" is the console on a terminal (with
// --events too), the JSON lines elsewhere unless --events takes them; "json"
// is the JSON lines, also beside an events file.
struct OutputPlan {
    bool text_on_stderr = false; // the console
    bool json_on_stderr = false; // the JSON lines
    // Neither: a line per state change of a port or the broker (the journal's).
    bool StateLines() const { return !text_on_stderr && !json_on_stderr; }
};
// False for an unknown format name.
bool ChooseOutput(const std::string& format, bool events_file, bool stderr_is_terminal,
                  OutputPlan* plan);

// Colour only on a terminal that shows it, and never with NO_COLOR set.
bool WantColour(std::FILE* out);

// Sends this process's standard output (the plug-in's lines) to the file,
// appended.
bool SendStdoutTo(const std::string& path, std::string* error);

// A "history" event in words, without time or mark: its state and why,
// e.g. "full: less than 4096 KB free on /var/lib/x; 312 oldest rows pruned
// for room". For the console and for standard error (the journal).
std::string HistoryText(const Json::Value& event);

class Console {
public:
    using Clock = std::chrono::steady_clock;

    Console(std::FILE* out, const GatewayConfig& config, bool colour,
            Clock::duration summary_every = std::chrono::minutes(1));

    // The EventSink observer; safe from any thread.
    void OnEvent(const Json::Value& event);
    // The lines one event gives, in order, without line ends.
    std::vector<std::string> Lines(const Json::Value& event);

private:
    struct DeviceState {
        Json::Value stats;             // the newest "stats" event
        std::set<std::string> alarms;  // active alarm ids
    };

    std::string Mark(const char* word, const char* colour) const;
    std::string RoundLine(const std::string& at, const Json::Value& e);
    std::string FailedPoll(const std::string& at, const Json::Value& e, const Json::Value& before);
    std::string AlarmLine(const std::string& at, const Json::Value& e);
    std::string CommandLine(const std::string& at, const Json::Value& e) const;
    std::string Summary(const std::string& at, const std::string& port,
                        const Json::Value& final_counts = Json::Value()) const;
    std::string ResultLine(const std::string& at, const Json::Value& e) const;
    void AddSummaries(const std::string& at, const std::string& port, std::vector<std::string>& out);

    std::mutex mutex_;
    std::FILE* out_;
    bool colour_;
    Clock::duration summary_every_;
    std::vector<std::string> ports_;              // in the gateway file's order
    std::map<uint32_t, std::string> port_of_;     // data id -> port name
    std::map<uint32_t, DeviceState> devices_;
    std::map<std::string, Clock::time_point> last_summary_;
    LinkStates links_;
};

// The 801 values text for people: "温度值 23.4 °C, 湿度值 45.6 %RH, 更新时间
// 2026-12-18 13:20:01": names as UTF-8, numbers to the sensor's resolution
// with their units. A text that is no JSON object stays as it is.
std::string ValuesForPeople(const std::string& text);

} // namespace gateway
