/*
 * Turns the gateway's events into short lines of text and prints them. OnEvent holds the lock
 * while Lines picks a branch by the event's kind, calls the matching line builder and returns the
 * finished lines, which are then written and flushed. What one event leaves behind shapes later
 * lines: the newest counters of a device are compared with the ones before to explain a failed
 * poll, and its set of active alarms ends up in its round lines. Events must therefore arrive in
 * the order they happened. The free functions before the class settle where output goes and
 * whether it is coloured.
 */
#include "gateway/console/Console.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <json/reader.h>

#include "gateway/console/Hints.h"
#include "gateway/history/Record.h"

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
    // Nineteen characters reach the end of the seconds. A shorter text is kept whole, because
    // substr throws when its start lies past the end.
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

// A missing member reads as null and null as 0, so a counter that an event lacks, or a whole event
// not seen yet, counts from zero.
uint64_t count(const Json::Value& stats, const char* name) { return stats[name].asUInt64(); }

// What made a poll fail, from the counter that moved.
std::string failure_reason(const Json::Value& now, const Json::Value& before)
{
    static const std::pair<const char*, const char*> kReasons[] = {
        {"timeouts", "time-out"},         {"crc_errors", "CRC error"},
        {"malformed", "malformed reply"}, {"link_errors", "port not open"},
    };
    // The order of the table decides when several counters rose between two events: with both a
    // time-out and a CRC error added, the time-out is named.
    for (const auto& [counter, reason] : kReasons)
        if (count(now, counter) > count(before, counter))
            return reason;
    return "failed";
}

// The poll was answered, with an exception response instead of values.
bool answered_with_exception(const Json::Value& now, const Json::Value& before)
{
    return count(now, "exceptions") > count(before, "exceptions");
}

std::string exception_words(const Json::Value& code)
{
    const int c = code.asInt();
    return "exception " + std::to_string(c) + " (" + ModbusExceptionName(c) + ")";
}

// A value of the 801 text with its unit, when the name has one.
std::string value_with_unit(const std::string& name, const Json::Value& v)
{
    // Text is passed on as it stands; other members that are no number, such as lists, are shown
    // as a JSON line.
    if (!v.isNumeric())
        return v.isString() ? v.asString() : EventSink::Line(v);
    std::string t = tenths(v.asDouble());
    if (name == kSignalTemperature)
        t += " °C";
    else if (name == kSignalHumidity)
        t += " %RH";
    return t;
}

} // namespace

// Fills the plan from the format name. An unknown name returns false and leaves the plan as it
// was.
bool ChooseOutput(const std::string& format, bool events_file, bool stderr_is_terminal,
                  OutputPlan* plan)
{
    if (format == "text") {
        plan->text_on_stderr = true;
        plan->json_on_stderr = false;
    } else if (format == "json") {
        plan->text_on_stderr = false;
        plan->json_on_stderr = true;
    } else if (format == "auto" || format.empty()) {
        plan->text_on_stderr = stderr_is_terminal;
        // Off a terminal, an events file already takes the JSON lines, so both flags end up false
        // and StateLines() becomes true. Without that file they go to standard error.
        plan->json_on_stderr = !stderr_is_terminal && !events_file;
    } else {
        return false;
    }
    return true;
}

bool WantColour(std::FILE* out)
{
    const char* no_colour = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as not set.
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
    // Appending keeps what earlier runs wrote. The descriptor opened here closes on exec, but the
    // copy dup2 makes does not inherit that flag, so programs started later still write to the
    // file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
        *error = "cannot write the plug-in's output to " + path + ": " + std::strerror(errno);
        // The message is built before this close, which could overwrite errno.
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

Console::Console(std::FILE* out, const GatewayConfig& config, bool colour,
                 Clock::duration summary_every)
    : out_(out), colour_(colour), summary_every_(summary_every), links_(config)
{
    // Each port's interval starts at construction, so its first summary comes after a full
    // interval and not with the first poll.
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
    // The lock covers Lines as well as the printing: Lines changes the state kept per device and
    // port, and the lines of one event must stay together in the output.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& l : Lines(event))
        (void)std::fprintf(out_, "%s\n", l.c_str());
    // Lines for people: a terminal that fails them has nobody to tell.
    (void)std::fflush(out_);
}

std::string Console::Mark(const char* word, const char* colour) const
{
    const std::string w = word;
    // The padding is worked out from the bare word, since the colour codes take up no columns:
    // "PORT" has 4 characters and gets 3 spaces, coloured or not. The size test keeps the unsigned
    // subtraction from wrapping on a word longer than the width.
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
    // A value missing from the round shows as "-", so the columns keep their places.
    l += "  " + (v.isMember(kSignalTemperature) ? value_text(v[kSignalTemperature]) : "-") + " °C";
    l += "  " + (v.isMember(kSignalHumidity) ? value_text(v[kSignalHumidity]) : "-") + " %RH";
    // A restored round ends here because the alarms and the response time below describe the
    // device now, not when the values were measured.
    if (e["restored"].asBool())
        return l + "  restored from the history";
    // Adds an empty state for a device not heard of before; it then reads as having no alarms and
    // no response time.
    const DeviceState& d = devices_[id];
    const size_t alarms = d.alarms.size();
    l += alarms == 0 ? "  ok" : "  " + std::to_string(alarms) + (alarms == 1 ? " alarm" : " alarms");
    if (d.stats.isMember("last_rtt_ms"))
        l += "  " + tenths(d.stats["last_rtt_ms"].asDouble()) + " ms";
    return l;
}

std::string Console::FailedPoll(const std::string& at, const Json::Value& e, const Json::Value& before)
{
    const std::string who = at + "  " + e["data_id"].asString();
    // An exception response is tested first: the slave did reply, so "no answer" would send the
    // reader looking for the wrong cause. Both tests need the counters from before this event.
    if (answered_with_exception(e, before))
        return who + "  answered with " + exception_words(e["last_exception"]) + ", no values";
    std::string l = who + "  no answer: " + failure_reason(e, before);
    const uint32_t row = e["consecutive_failures"].asUInt();
    // A single failure is left without a count; the second one in a row reads "(2 in a row)".
    if (row > 1)
        l += " (" + std::to_string(row) + " in a row)";
    return l;
}

std::string Console::AlarmLine(const std::string& at, const Json::Value& e)
{
    const uint32_t id = e["data_id"].asUInt();
    const bool raised = e["state"].asString() == "raised";
    std::set<std::string>& alarms = devices_[id].alarms;
    // The set is keyed by alarm id, so an alarm raised twice counts once, and clearing one that is
    // not in it does nothing. Any state other than "raised" clears.
    if (raised)
        alarms.insert(e["alarm_id"].asString());
    else
        alarms.erase(e["alarm_id"].asString());
    std::string l = at + "  " + (raised ? Mark("ALARM", kRed) : Mark("CLEAR", kGreen)) + " " +
                    std::to_string(id) + " " + e["alarm_id"].asString() + " " +
                    e["signal"].asString() + " " + value_text(e["value"]);
    // Without an "above" member the limit is taken as an upper one.
    if (e.isMember("limit"))
        l += std::string(e.get("above", true).asBool() ? " above " : " below ") +
             value_text(e["limit"]);
    if (e.isMember("level"))
        l += " (level " + e["level"].asString() + ")";
    if (!e["message"].asString().empty())
        l += ": " + e["message"].asString();
    return l;
}

// final_counts: the stop's counters by data id, which count what happened
// after the last poll too (a refused write, the port's errors).
std::string Console::Summary(const std::string& at, const std::string& port,
                             const Json::Value& final_counts) const
{
    uint64_t polls = 0, requests = 0, good = 0, timeouts = 0, crc = 0, exceptions = 0, port_errors = 0;
    for (const auto& [id, port_name] : port_of_) {
        if (port_name != port)
            continue;
        const std::string key = std::to_string(id);
        const auto d = devices_.find(id);
        // The stop's counters win if they hold this device with a "good" member; otherwise the
        // newest stats event is used, and a device that never sent one adds zeros.
        const Json::Value& c = final_counts.isMember(key) && final_counts[key].isMember("good")
                                   ? final_counts[key]
                               : d != devices_.end() ? d->second.stats
                                                     : Json::Value::nullSingleton();
        polls += count(c, "polls");
        // Requests are taken as at least the polls, so the subtraction below cannot wrap. With 10
        // polls and 12 requests the device adds 2 writes; with no request counter it adds none.
        requests += std::max(count(c, "requests"), count(c, "polls"));
        good += count(c, "good");
        timeouts += count(c, "timeouts");
        crc += count(c, "crc_errors");
        exceptions += count(c, "exceptions");
        port_errors += count(c, "link_errors");
    }
    // The outcomes count every request: the writes' too.
    const uint64_t writes = requests - polls;
    return at + "  " + Mark("SUMMARY", kBold) + " " + port + "  polls " + std::to_string(polls) +
           (writes ? "  writes " + std::to_string(writes) : std::string()) +
           "  good " + std::to_string(good) + "  time-outs " + std::to_string(timeouts) +
           "  CRC errors " + std::to_string(crc) + "  exceptions " + std::to_string(exceptions) +
           "  port errors " + std::to_string(port_errors);
}

std::string Console::ResultLine(const std::string& at, const Json::Value& e) const
{
    std::string l = at + "  " + Mark("RESULT", kBold) + " " + e["data_id"].asString() + " " +
                    e["request"].asString();
    // A result with text carries values that were read and ends here. What follows describes a
    // single code at a register address and how it went.
    if (e.isMember("text"))
        return l + ": " + ValuesForPeople(e["text"].asString());
    l += " " + e["code"].asString() + " at register " + e["address"].asString() + ": ";
    if (e["confirmed"].asBool())
        return l + "confirmed";
    if (e.isMember("exception"))
        return l + exception_words(e["exception"]);
    return l + "not confirmed (result " + e["result"].asString() + ")";
}

void Console::AddSummaries(const std::string& at, const std::string& port, std::vector<std::string>& out)
{
    const auto now = Clock::now();
    auto it = last_summary_.find(port);
    // Summaries are driven by stats events, not by a timer, so a port whose devices send none
    // stays quiet until the stop. A port name that is not in the configuration is ignored.
    if (it == last_summary_.end() || now - it->second < summary_every_)
        return;
    // Counting restarts from now instead of adding one interval, so a long silence is followed by
    // one summary and not by a burst of them.
    it->second = now;
    out.push_back(Summary(at, port));
}

// "COMMAND 42 write_many 210 at register 10 [7,8,9] from fentra/gw1/42/set: confirmed",
// or "COMMAND 42 from fentra/gw1/42/set refused: retained command ignored".
std::string Console::CommandLine(const std::string& at, const Json::Value& e) const
{
    const bool refused = e.isMember("refused");
    std::string l = at + "  " + Mark("COMMAND", refused || !e["ok"].asBool() ? kYellow : kBold) +
                    " " + e["data_id"].asString();
    // The request and its values are shown only when the event names a code; a refusal without one
    // goes straight from the device to the topic.
    if (e.isMember("code"))
        l += " " + e["request"].asString() + " " + e["code"].asString() + " at register " +
             e["address"].asString() + " " + EventSink::Line(e["values"]);
    l += " from " + e["topic"].asString();
    if (e.isMember("id"))
        l += " (id " + EventSink::Line(e["id"]) + ")";
    // A refused command has no outcome to report, so the line ends before the confirmed part.
    if (refused)
        return l + " refused: " + e["refused"].asString();
    l += e["ok"].asBool() ? ": confirmed" : ": not confirmed (result " + e["result"].asString() + ")";
    if (e.isMember("error"))
        l += ": " + e["error"].asString();
    return l;
}

// Takes no lock itself, although it changes the device states, the summary times and the link
// states. OnEvent calls it with the lock held; direct callers must not run it beside another call.
// An event of an unknown kind gives no lines.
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
    } else if (kind == "mqtt") {
        std::string line;
        bool trouble = false;
        // "broker host:port ...": the mark names the broker.
        if (links_.Update(e, &line, &trouble))
            out.push_back(at + "  " + Mark("BROKER", trouble ? kYellow : kGreen) + " " +
                          line.substr(line.find(' ') + 1));
    } else if (kind == "stats") {
        DeviceState& d = devices_[id];
        // The old counters are copied before they are replaced, as FailedPoll needs both sets.
        const Json::Value before = d.stats;
        d.stats = e;
        if (!e["ok"].asBool())
            out.push_back(FailedPoll(at, e, before));
        // Called after the new counters are stored, so a summary that is due includes this poll.
        // An unknown device id yields an empty port name here.
        AddSummaries(at, port_of_[id], out);
    } else if (kind == "values") {
        out.push_back(RoundLine(at, e));
    } else if (kind == "alarm") {
        out.push_back(AlarmLine(at, e));
    } else if (kind == "change") {
        out.push_back(at + "  " + Mark("CHANGE", kCyan) + " " + std::to_string(id) + " " +
                      e["signal_id"].asString() + " " + value_text(e["value"]));
    } else if (kind == "result") {
        out.push_back(ResultLine(at, e));
    } else if (kind == "command") {
        out.push_back(CommandLine(at, e));
    } else if (kind == "control") {
        out.push_back(at + "  " + Mark("CONTROL", kBold) + " " + std::to_string(id) + " " +
                      e["code"].asString() + ": " + e["text"].asString());
    } else if (kind == "error") {
        // A missing data_id would read as 0, so the number is printed only when the event has one.
        out.push_back(at + "  " + Mark("ERROR", kRed) + " " +
                      (e.isMember("data_id") ? std::to_string(id) + " " : "") +
                      e["where"].asString() + ": " + e["what"].asString());
    } else if (kind == "reload") {
        out.push_back(at + "  " + Mark("RELOAD", e["ok"].asBool() ? kGreen : kRed) + " " +
                      e["summary"].asString());
    } else if (kind == "warning") {
        out.push_back(at + "  " + Mark("WARNING", kYellow) + " " + e["message"].asString());
    } else if (kind == "stop") {
        // At the stop every configured port gets its summary, however recent the last one was, in
        // the order of the configuration.
        for (const std::string& p : ports_)
            out.push_back(Summary(at, p, e["devices"]));
        out.push_back(at + "  " + Mark("STOP", kBold));
    }
    // Marks are padded even at the end of a line, so "STOP" would carry 3 trailing spaces. If a
    // line were all spaces, npos + 1 wraps to 0 and the whole line is erased.
    for (std::string& l : out)
        l.erase(l.find_last_not_of(' ') + 1);
    return out;
}

std::string ValuesForPeople(const std::string& text)
{
    Json::Value v;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // Parse errors are not reported: text that cannot be parsed, or that is an array or a bare
    // value, is returned unchanged.
    if (!reader->parse(text.data(), text.data() + text.size(), &v, nullptr) || !v.isObject())
        return text;
    std::vector<std::string> names;
    // The measured values first, then the rest by name.
    for (const char* known : {kSignalTemperature, kSignalHumidity})
        if (v.isMember(known))
            names.emplace_back(known);
    // getMemberNames returns the names sorted; the two known signals are skipped because they were
    // added above.
    for (const std::string& n : v.getMemberNames())
        if (n != kSignalTemperature && n != kSignalHumidity)
            names.push_back(n);
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n + " " + value_with_unit(n, v[n]);
    return out;
}

} // namespace gateway
