#include "gateway/console/Console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "gateway/app/Record.h"
#include "gateway/console/Hints.h"

namespace gateway {

namespace {

const char* const kRed = "31";
const char* const kGreen = "32";
const char* const kYellow = "33";
const char* const kCyan = "36";
const char* const kBold = "1";
constexpr size_t kMarkWidth = 7; // "SUMMARY", the longest mark

// "HH:MM:SS" of the event's "2026-12-18T13:20:01.123".
std::string clock_of(const Json::Value& e)
{
    const std::string ts = e["ts"].asString();
    return ts.size() >= 19 ? ts.substr(11, 8) : ts;
}

std::string tenths(double v) { return TenthsText(v); }

// A value member, number or numeric text, to the resolution.
std::string value_text(const Json::Value& v)
{
    if (v.isNumeric())
        return tenths(v.asDouble());
    return ToResolutionText(v.asString());
}

uint64_t count(const Json::Value& stats, const char* name) { return stats[name].asUInt64(); }

// What made a poll fail, from the counter that moved.
std::string failure_reason(const Json::Value& now, const Json::Value& before)
{
    static const std::pair<const char*, const char*> kReasons[] = {
        {"timeouts", "time-out"},         {"crc_errors", "CRC error"},
        {"malformed", "malformed reply"}, {"link_errors", "port not open"},
    };
    if (count(now, "exceptions") > count(before, "exceptions")) {
        const int code = now["last_exception"].asInt();
        return "exception " + std::to_string(code) + " (" + ModbusExceptionName(code) + ")";
    }
    for (const auto& [counter, reason] : kReasons)
        if (count(now, counter) > count(before, counter))
            return reason;
    return "failed";
}

} // namespace

bool ChooseOutput(const std::string& format, bool events_file, bool stderr_is_terminal,
                  OutputPlan* plan)
{
    if (format == "text") {
        plan->text_on_stderr = true;
        plan->json_on_stderr = false;
    } else if (format == "json") {
        plan->text_on_stderr = false;
        plan->json_on_stderr = !events_file;
    } else if (format == "auto" || format.empty()) {
        plan->text_on_stderr = stderr_is_terminal && !events_file;
        plan->json_on_stderr = !stderr_is_terminal && !events_file;
    } else {
        return false;
    }
    return true;
}

std::string HistoryText(const Json::Value& e)
{
    std::vector<std::string> parts;
    const auto count = [&](const char* member, const std::string& words) {
        const uint64_t n = e[member].asUInt64();
        if (n > 0)
            parts.push_back(std::to_string(n) + " " + words);
    };
    if (e["replaced"].asBool())
        parts.push_back("the file was deleted, a new one is at " + e["path"].asString() + " (" +
                        e["carried"].asString() + " rows carried over)");
    if (e.isMember("error"))
        parts.push_back(e["error"].asString());
    count("pruned", "oldest rows pruned for room");
    count("held", "records wait in memory");
    count("dropped", "records given up");
    std::string text = e["state"].asString();
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? ": " : "; ") + parts[i];
    return text;
}

bool WantColour(std::FILE* out)
{
    const char* no_colour = std::getenv("NO_COLOR");
    if (no_colour && *no_colour)
        return false;
    const char* term = std::getenv("TERM");
    if (!term || !*term || std::strcmp(term, "dumb") == 0)
        return false;
    return ::isatty(::fileno(out)) == 1;
}

bool SendStdoutTo(const std::string& path, std::string* error)
{
    // What is buffered goes where it was meant to; a failure there is not this call's.
    (void)std::fflush(stdout);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
        *error = "cannot write the plug-in's output to " + path + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

Console::Console(std::FILE* out, const GatewayConfig& config, bool colour,
                 Clock::duration summary_every)
    : out_(out), colour_(colour), summary_every_(summary_every)
{
    const auto now = Clock::now();
    for (const PortConfig& p : config.ports) {
        ports_.push_back(p.name);
        last_summary_[p.name] = now;
    }
    for (const DeviceConfig& d : config.devices)
        port_of_[d.data_id] = d.port;
}

void Console::OnEvent(const Json::Value& event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& l : Lines(event))
        (void)std::fprintf(out_, "%s\n", l.c_str());
    // Lines for people: a terminal that fails them has nobody to tell.
    (void)std::fflush(out_);
}

std::string Console::Mark(const char* word, const char* colour) const
{
    const std::string w = word;
    const std::string pad(w.size() < kMarkWidth ? kMarkWidth - w.size() : 0, ' ');
    if (!colour_)
        return w + pad;
    return std::string("\033[") + colour + "m" + w + "\033[0m" + pad;
}

std::string Console::RoundLine(const std::string& at, const Json::Value& e)
{
    const uint32_t id = e["data_id"].asUInt();
    const Json::Value& v = e["values"];
    std::string l = at + "  " + std::to_string(id);
    l += "  " + (v.isMember(kSignalTemperature) ? value_text(v[kSignalTemperature]) : "-") + " °C";
    l += "  " + (v.isMember(kSignalHumidity) ? value_text(v[kSignalHumidity]) : "-") + " %RH";
    if (e["restored"].asBool())
        return l + "  restored from the history";
    const DeviceState& d = devices_[id];
    const size_t alarms = d.alarms.size();
    l += alarms == 0 ? "  ok" : "  " + std::to_string(alarms) + (alarms == 1 ? " alarm" : " alarms");
    if (d.stats.isMember("last_rtt_ms"))
        l += "  " + tenths(d.stats["last_rtt_ms"].asDouble()) + " ms";
    return l;
}

std::string Console::FailedPoll(const std::string& at, const Json::Value& e, const Json::Value& before)
{
    std::string l = at + "  " + e["data_id"].asString() + "  no answer: " + failure_reason(e, before);
    const uint32_t row = e["consecutive_failures"].asUInt();
    if (row > 1)
        l += " (" + std::to_string(row) + " in a row)";
    return l;
}

std::string Console::AlarmLine(const std::string& at, const Json::Value& e)
{
    const uint32_t id = e["data_id"].asUInt();
    const bool raised = e["state"].asString() == "raised";
    std::set<std::string>& alarms = devices_[id].alarms;
    if (raised)
        alarms.insert(e["alarm_id"].asString());
    else
        alarms.erase(e["alarm_id"].asString());
    std::string l = at + "  " + (raised ? Mark("ALARM", kRed) : Mark("CLEAR", kGreen)) + " " +
                    std::to_string(id) + " " + e["alarm_id"].asString() + " " +
                    e["signal"].asString() + " " + value_text(e["value"]);
    if (e.isMember("limit"))
        l += std::string(e.get("above", true).asBool() ? " above " : " below ") +
             value_text(e["limit"]);
    if (e.isMember("level"))
        l += " (level " + e["level"].asString() + ")";
    if (!e["message"].asString().empty())
        l += ": " + e["message"].asString();
    return l;
}

std::string Console::Summary(const std::string& at, const std::string& port) const
{
    uint64_t polls = 0, good = 0, timeouts = 0, crc = 0, exceptions = 0;
    for (const auto& [id, d] : devices_) {
        const auto it = port_of_.find(id);
        if (it == port_of_.end() || it->second != port)
            continue;
        polls += count(d.stats, "polls");
        good += count(d.stats, "good");
        timeouts += count(d.stats, "timeouts");
        crc += count(d.stats, "crc_errors");
        exceptions += count(d.stats, "exceptions");
    }
    return at + "  " + Mark("SUMMARY", kBold) + " " + port + "  polls " + std::to_string(polls) +
           "  good " + std::to_string(good) + "  time-outs " + std::to_string(timeouts) +
           "  CRC errors " + std::to_string(crc) + "  exceptions " + std::to_string(exceptions);
}

void Console::AddSummaries(const std::string& at, const std::string& port, std::vector<std::string>& out)
{
    const auto now = Clock::now();
    auto it = last_summary_.find(port);
    if (it == last_summary_.end() || now - it->second < summary_every_)
        return;
    it->second = now;
    out.push_back(Summary(at, port));
}

std::vector<std::string> Console::Lines(const Json::Value& e)
{
    const std::string kind = e["event"].asString();
    const std::string at = clock_of(e);
    const uint32_t id = e["data_id"].asUInt();
    std::vector<std::string> out;
    if (kind == "start") {
        out.push_back(at + "  " + Mark("START", kBold) + " " + e["devices"].asString() +
                      " device(s); history " + e["history"].asString());
    } else if (kind == "port") {
        const std::string state = e["state"].asString();
        std::string l = at + "  " + Mark("PORT", state == "open" ? kGreen : kYellow) + " " +
                        e["port"].asString() + " " + state + " (" + e["path"].asString() + ")";
        if (e.isMember("error"))
            l += ": " + e["error"].asString();
        out.push_back(l);
    } else if (kind == "stats") {
        DeviceState& d = devices_[id];
        const Json::Value before = d.stats;
        d.stats = e;
        if (!e["ok"].asBool())
            out.push_back(FailedPoll(at, e, before));
        AddSummaries(at, port_of_[id], out);
    } else if (kind == "values") {
        out.push_back(RoundLine(at, e));
    } else if (kind == "alarm") {
        out.push_back(AlarmLine(at, e));
    } else if (kind == "change") {
        out.push_back(at + "  " + Mark("CHANGE", kCyan) + " " + std::to_string(id) + " " +
                      e["signal_id"].asString() + " " + value_text(e["value"]));
    } else if (kind == "result") {
        std::string l = at + "  " + Mark("RESULT", kBold) + " " + std::to_string(id) + " " +
                        e["request"].asString();
        if (e.isMember("text"))
            l += ": " + e["text"].asString();
        else
            l += " " + e["code"].asString() + " at register " + e["address"].asString() + ": " +
                 (e["confirmed"].asBool() ? "confirmed"
                  : e.isMember("exception")
                      ? "exception " + e["exception"].asString() + " (" +
                            e["exception_name"].asString() + ")"
                      : "not confirmed (result " + e["result"].asString() + ")");
        out.push_back(l);
    } else if (kind == "control") {
        out.push_back(at + "  " + Mark("CONTROL", kBold) + " " + std::to_string(id) + " " +
                      e["code"].asString() + ": " + e["text"].asString());
    } else if (kind == "error") {
        out.push_back(at + "  " + Mark("ERROR", kRed) + " " +
                      (e.isMember("data_id") ? std::to_string(id) + " " : "") +
                      e["where"].asString() + ": " + e["what"].asString());
    } else if (kind == "history") {
        const std::string state = e["state"].asString();
        out.push_back(at + "  " +
                      Mark("HISTORY", state == "ok" ? kGreen : state == "full" ? kYellow : kRed) +
                      " " + HistoryText(e));
    } else if (kind == "warning") {
        out.push_back(at + "  " + Mark("WARNING", kYellow) + " " + e["message"].asString());
    } else if (kind == "stop") {
        for (const std::string& p : ports_)
            out.push_back(Summary(at, p));
        out.push_back(at + "  " + Mark("STOP", kBold));
    }
    for (std::string& l : out)
        l.erase(l.find_last_not_of(' ') + 1);
    return out;
}

} // namespace gateway
