// The console's lines for the gateway's events, its summaries and colour.

#include <fcntl.h>
#include <stdlib.h> // NOLINT(modernize-deprecated-headers): posix_openpt, ptsname
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "gateway/console/Console.h"
#include "gateway/console/LinkStates.h"
#include "gateway/events/EventSink.h"

using gateway::Console;

namespace {

// Checks the texts that a person sees of the gateway: the console's lines per event, the choice of
// output and colour, and the status text of the links. Small builders make the events, ending in
// ev, which parses JSON and stamps a fixed time so that expected lines stay constant. The events
// go straight to Console::Lines and LinkStates, or through an EventSink to a LinkWatch. Console
// and LinkStates remember earlier events, so the steps of a table form one sequence and depend on
// their order.
Json::Value ev(const std::string& json)
{
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errs;
    // newCharReader hands ownership to the caller, so the reader is held in a unique_ptr.
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(json.data(), json.data() + json.size(), &v, &errs)) << errs;
    // Set after the parse, so it also replaces a ts given in the text. The console shows only the
    // time of day without the fraction, hence "13:20:01" in front of the lines.
    v["ts"] = "2026-12-18T13:20:01.123";
    return v;
}

// Device 42 sits on bus0 and 43 on bus1. Stats events carry only a data id, so this assignment
// decides which port's summary counts them.
gateway::GatewayConfig two_ports()
{
    gateway::GatewayConfig c;
    c.ports.resize(2);
    c.ports[0].name = "bus0";
    c.ports[1].name = "bus1";
    c.devices.resize(2);
    c.devices[0].data_id = 42;
    c.devices[0].port = "bus0";
    c.devices[1].data_id = 43;
    c.devices[1].port = "bus1";
    return c;
}

// The members of a stats event without the braces, which stats adds. The five %d take polls, good,
// timeouts, crc_errors and exceptions in that order. The round trip of 2.14 ms appears as "2.1 ms"
// in the values lines.
const char* const kStats =
    R"("event": "stats", "polls": %d, "good": %d, "timeouts": %d, "crc_errors": %d, "exceptions": %d,
       "malformed": 0, "link_errors": 0, "last_exception": 4, "last_rtt_ms": 2.14)";

// The counters are running totals, not increments, so successive calls for a device must not let
// them fall. The last argument, row, is the number of failures in succession.
Json::Value stats(int id, bool ok, int polls, int good, int timeouts, int crc, int exc, int row = 0)
{
    char buf[512];
    (void)std::snprintf(buf, sizeof(buf), kStats, polls, good, timeouts, crc, exc);
    // The braces are added here, around the formatted members and those that depend on the device.
    return ev("{" + std::string(buf) + ", \"data_id\": " + std::to_string(id) +
              ", \"ok\": " + (ok ? "true" : "false") +
              ", \"consecutive_failures\": " + std::to_string(row) + "}");
}

} // namespace

// One run of events in order, and the lines each gives.
TEST(Console, LinesForAPerson)
{
    // One console serves all the steps, as later lines draw on what earlier events left behind.
    Console c(stdout, two_ports(), false);
    // How the steps build on each other: H1 raised on 42 makes its values line say "1 alarm", and
    // clearing it brings "ok"; clearing T1 on 43 in between does not affect 42. A failed poll is
    // explained by the counter that has grown: from the second to the third poll timeouts stays at
    // 1 and crc_errors goes from 0 to 1, so the line says CRC error. The stop event has no device
    // counters, so its summary shows the last stats of 42 and zeros for bus1.
    const struct {
        Json::Value event;
        std::vector<std::string> lines;
    } steps[] = {
        {ev(R"({"event": "port", "port": "bus0", "path": "/dev/ttyUSB0", "state": "open"})"),
         {"13:20:01  PORT    bus0 open (/dev/ttyUSB0)"}},
        {ev(R"({"event": "alarm", "data_id": 42, "alarm_id": "H1", "state": "raised", "signal": "湿度值",
                "value": "69.9000015", "level": 1, "message": "high"})"),
         {"13:20:01  ALARM   42 H1 湿度值 69.9 (level 1): high"}},
        {ev(R"({"event": "change", "data_id": 42, "signal_id": "温度值", "value": 25.2999992370605})"),
         {"13:20:01  CHANGE  42 温度值 25.3"}},
        {stats(42, true, 1, 1, 0, 0, 0), {}},
        {ev(R"({"event": "values", "data_id": 42, "restored": false,
                "values": {"温度值": 25.2999992370605, "湿度值": 69.9000015}})"),
         {"13:20:01  42  25.3 °C  69.9 %RH  1 alarm  2.1 ms"}},
        {ev(R"({"event": "alarm", "data_id": 43, "alarm_id": "T1", "state": "cleared", "signal": "温度值",
                "value": "20", "level": 2, "message": ""})"),
         {"13:20:01  CLEAR   43 T1 温度值 20.0 (level 2)"}},
        {ev(R"({"event": "alarm", "data_id": 42, "alarm_id": "H1", "state": "cleared", "signal": "湿度值",
                "value": 38, "limit": 40, "above": true})"),
         {"13:20:01  CLEAR   42 H1 湿度值 38.0 above 40.0"}},
        {ev(R"({"event": "values", "data_id": 42, "restored": false, "values": {"温度值": -0.05, "湿度值": 38}})"),
         {"13:20:01  42  -0.1 °C  38.0 %RH  ok  2.1 ms"}},
        {stats(42, false, 2, 1, 1, 0, 0, 1), {"13:20:01  42  no answer: time-out"}},
        {stats(42, false, 3, 1, 1, 1, 0, 2), {"13:20:01  42  no answer: CRC error (2 in a row)"}},
        // An exception response is an answer, without values.
        {stats(42, false, 4, 1, 1, 1, 1, 0), {"13:20:01  42  answered with exception 4 (slave device failure), no values"}},
        {ev(R"({"event": "values", "data_id": 43, "restored": true, "values": {"温度值": 20, "湿度值": 50}})"),
         {"13:20:01  43  20.0 °C  50.0 %RH  restored from the history"}},
        {ev(R"({"event": "port", "port": "bus1", "path": "/dev/ttyUSB1", "state": "lost", "error": "Input/output error"})"),
         {"13:20:01  PORT    bus1 lost (/dev/ttyUSB1): Input/output error"}},
        {ev(R"({"event": "result", "data_id": 42, "request": "write", "code": 206, "address": 100,
                "result": -1, "confirmed": false, "exception": 2, "exception_name": "illegal data address"})"),
         {"13:20:01  RESULT  42 write 206 at register 100: exception 2 (illegal data address)"}},
        {ev(R"({"event": "warning", "message": "device 42: settings.appSetting.b_mod: unknown key"})"),
         {"13:20:01  WARNING device 42: settings.appSetting.b_mod: unknown key"}},
        {ev(R"({"event": "history", "state": "full", "path": "/var/lib/gw/history.db",
                "error": "less than 4096 KB free on /var/lib/gw", "held": 0, "dropped": 0,
                "pruned": 312, "pruned_total": 312})"),
         {"13:20:01  HISTORY full: less than 4096 KB free on /var/lib/gw; 312 oldest rows pruned for room"}},
        {ev(R"({"event": "history", "state": "failing", "path": "/var/lib/gw/history.db",
                "error": "disk I/O error", "held": 120, "dropped": 7, "pruned": 0})"),
         {"13:20:01  HISTORY failing: disk I/O error; 120 records wait in memory; 7 records given up"}},
        {ev(R"({"event": "history", "state": "ok", "path": "/var/lib/gw/history.db", "held": 0,
                "dropped": 0, "pruned": 0, "replaced": true, "carried": 12})"),
         {"13:20:01  HISTORY ok: the file was deleted, a new one is at /var/lib/gw/history.db (12 rows carried over)"}},
        {ev(R"({"event": "stop", "devices": {}})"),
         {"13:20:01  SUMMARY bus0  polls 4  good 1  time-outs 1  CRC errors 1  exceptions 1  port errors 0",
          "13:20:01  SUMMARY bus1  polls 0  good 0  time-outs 0  CRC errors 0  exceptions 0  port errors 0",
          "13:20:01  STOP"}},
    };
    // Must run in table order. A failed comparison does not stop the loop, so one wrong step can
    // make later ones fail too.
    for (const auto& s : steps)
        EXPECT_EQ(c.Lines(s.event), s.lines) << gateway::EventSink::Line(s.event);
}

TEST(Console, ASummaryPerPortOnceItsIntervalHasPassed)
{
    // With an interval of zero the first stats event is already due for a summary. A good poll
    // prints nothing by itself, so the summary is the only line.
    Console every(stdout, two_ports(), false, std::chrono::seconds(0));
    EXPECT_EQ(every.Lines(stats(43, true, 5, 5, 0, 0, 0)),
              std::vector<std::string>{"13:20:01  SUMMARY bus1  polls 5  good 5  time-outs 0  CRC errors 0  exceptions 0  port errors 0"});
    // The same event with an hour's interval gives no line, as the time since the console was made
    // is far shorter.
    Console hourly(stdout, two_ports(), false, std::chrono::hours(1));
    EXPECT_TRUE(hourly.Lines(stats(43, true, 5, 5, 0, 0, 0)).empty());
}

// The plain case is covered by the tests that pass false and compare complete lines without escape
// codes.
TEST(Console, MarksAreColouredOnlyWhenAsked)
{
    Console colour(stdout, two_ports(), true);
    const auto l = colour.Lines(ev(R"({"event": "alarm", "data_id": 42, "alarm_id": "A", "state": "raised",
                                       "signal": "温度值", "value": 1})"));
    ASSERT_EQ(l.size(), 1u);
    // The escape sequence for red stands directly before the mark, not at the start of the line,
    // because the time comes first and stays uncoloured.
    EXPECT_NE(l[0].find("\033[31mALARM"), std::string::npos) << l[0];
}

// Colour needs a terminal that shows it and no NO_COLOR: checked on a real
// pseudo-terminal.
TEST(Console, ColourOnATerminalUnlessNoColorOrADumbTerminal)
{
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The other end of the pair can be opened only after grantpt and unlockpt have both succeeded.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // Opens that other end as a stream, so WantColour gets a FILE* that really is a terminal.
    // ptsname returns a static buffer, which is used at once.
    std::FILE* tty = std::fopen(::ptsname(master), "w");
    ASSERT_NE(tty, nullptr);
    // The counterpart that is not a terminal, tested under the same environment so that only the
    // kind of stream differs.
    std::FILE* file = std::tmpfile();
    ::setenv("TERM", "xterm", 1);
    ::unsetenv("NO_COLOR");
    // TERM and NO_COLOR are set explicitly beforehand, as the environment the tests are started
    // from may hold either.
    EXPECT_TRUE(gateway::WantColour(tty));
    EXPECT_FALSE(gateway::WantColour(file));
    ::setenv("NO_COLOR", "1", 1);
    // NO_COLOR alone turns colour off here: the stream and TERM are those that gave colour above.
    EXPECT_FALSE(gateway::WantColour(tty));
    ::unsetenv("NO_COLOR");
    ::setenv("TERM", "dumb", 1);
    // NO_COLOR has been removed again, so the refusal can come only from TERM being "dumb".
    EXPECT_FALSE(gateway::WantColour(tty));
    (void)std::fclose(file);
    (void)std::fclose(tty);
    ::close(master);
}

// The output depends on the format asked for, on whether an events file is given and on whether
// there is a terminal. An explicit format overrides the terminal; "auto" decides by it.
TEST(Console, OutputChoice)
{
    const struct {
        const char* format;
        bool events_file, terminal, text, json;
    } cases[] = {
        {"auto", false, true, true, false},  {"auto", false, false, false, true},
        // An events file takes the JSON lines, not the console of a terminal.
        {"auto", true, true, true, false},   {"auto", true, false, false, false},
        {"text", true, false, true, false},  {"json", false, true, false, true},
        // --format json shows them beside the file too.
        {"json", true, true, false, true},
    };
    for (const auto& c : cases) {
        gateway::OutputPlan p;
        // Fatal, since the plan is examined only after a choice that was accepted.
        ASSERT_TRUE(gateway::ChooseOutput(c.format, c.events_file, c.terminal, &p));
        EXPECT_EQ(p.text_on_stderr, c.text) << c.format << c.events_file << c.terminal;
        EXPECT_EQ(p.json_on_stderr, c.json) << c.format << c.events_file << c.terminal;
        // State lines are wanted exactly when neither text nor JSON goes to stderr. In this table
        // that is one row: "auto" with an events file and no terminal.
        EXPECT_EQ(p.StateLines(), !c.text && !c.json);
    }
    gateway::OutputPlan p;
    // An unknown format is refused through the return value and not replaced by a default.
    EXPECT_FALSE(gateway::ChooseOutput("yaml", false, false, &p));
}

namespace {

// The mqtt member has to be given a value before its host can be set through the arrow. Having it
// is what brings the "broker:" part into the status.
gateway::GatewayConfig with_broker()
{
    gateway::GatewayConfig c = two_ports();
    c.mqtt = gateway::north::MqttConfig{};
    c.mqtt->host = "b";
    return c;
}

Json::Value mqtt(const std::string& state, const std::string& reason = "")
{
    Json::Value e = ev(R"({"event": "mqtt", "broker": "b:1883"})");
    e["state"] = state;
    // Without a reason the member is left out entirely, not sent as an empty text.
    if (!reason.empty())
        e["reason"] = reason;
    return e;
}

// The path is the same for both ports, so the expected lines tell them apart by name alone.
Json::Value port(const std::string& name, const std::string& state, const std::string& error = "")
{
    Json::Value e = ev(R"({"event": "port", "path": "/dev/ttyUSB9"})");
    e["port"] = name;
    e["state"] = state;
    if (!error.empty())
        e["error"] = error;
    return e;
}

} // namespace

// One line per change of the broker link, none for a retry that fails the
// same way; the status text after each step.
TEST(Console, BrokerLinesAndTheStatusOfTheLinks)
{
    Console c(stdout, with_broker(), false);
    gateway::LinkStates s(with_broker());
    // Before any event both ports count as opening and the broker as connecting, so none of the
    // ports is polled yet.
    EXPECT_EQ(s.Status(), "polling 0 of 2 port(s); bus0: opening; bus1: opening; broker: connecting");
    // An empty list means that the console must print nothing, whereas an empty status means that
    // the status is not compared at that step. The two can part ways: the first failed attempt
    // after a loss prints no line, yet the status moves from "lost" to "unreachable". The first
    // success says "connected", the one after a loss says "back". A port that opens leaves the
    // list of troubles and raises the count of polled ports.
    const struct {
        Json::Value event;
        std::vector<std::string> lines;
        std::string status;
    } steps[] = {
        {port("bus0", "open"), {"13:20:01  PORT    bus0 open (/dev/ttyUSB9)"},
         "polling 1 of 2 port(s); bus1: opening; broker: connecting"},
        {port("bus1", "unavailable", "/dev/ttyUSB9: No such file or directory"),
         {"13:20:01  PORT    bus1 unavailable (/dev/ttyUSB9): /dev/ttyUSB9: No such file or directory"},
         "polling 1 of 2 port(s); bus1: /dev/ttyUSB9: No such file or directory; broker: connecting"},
        {mqtt("refused", "not authorised"), {"13:20:01  BROKER  b:1883 refused the link: not authorised; retrying"},
         "polling 1 of 2 port(s); bus1: /dev/ttyUSB9: No such file or directory; broker: refused: not authorised"},
        {mqtt("refused", "not authorised"), {}, ""},
        {mqtt("connected"), {"13:20:01  BROKER  b:1883 connected"}, ""},
        {mqtt("lost", "The connection was lost."), {"13:20:01  BROKER  b:1883 lost: The connection was lost.; retrying"},
         "polling 1 of 2 port(s); bus1: /dev/ttyUSB9: No such file or directory; broker: lost: The connection was lost."},
        // Attempts after the loss are the same outage.
        {mqtt("failed", "Connection refused"), {},
         "polling 1 of 2 port(s); bus1: /dev/ttyUSB9: No such file or directory; broker: unreachable: Connection refused"},
        {mqtt("failed", "Connection refused"), {}, ""},
        {mqtt("connected"), {"13:20:01  BROKER  b:1883 back"}, ""},
        {port("bus1", "open"), {"13:20:01  PORT    bus1 open (/dev/ttyUSB9)"}, "polling 2 of 2 port(s); broker: connected"},
        {mqtt("stopped"), {}, "polling 2 of 2 port(s); broker: connected"},
    };
    // Console and link states get the same events but do not know of each other; both have to
    // agree with the table at each step.
    for (const auto& step : steps) {
        EXPECT_EQ(c.Lines(step.event), step.lines) << gateway::EventSink::Line(step.event);
        std::string line;
        bool trouble = false;
        // The line and the trouble flag are required by the call but not examined here; the test
        // reads the result through Status.
        s.Update(step.event, &line, &trouble);
        if (!step.status.empty()) {
            EXPECT_EQ(s.Status(), step.status) << gateway::EventSink::Line(step.event);
        }
    }
    // Still true at the end of the sequence, after a refusal, two connections, a loss and the
    // final stop.
    EXPECT_TRUE(s.BrokerAccepted());
}

// The history's trouble ends the status while it lasts; a report that
// changes nothing of it (a count of pruned rows) leaves the status alone.
TEST(Console, TheHistorysTroubleEndsTheStatusWhileItLasts)
{
    gateway::LinkStates s(with_broker());
    const std::string links = "polling 0 of 2 port(s); bus0: opening; bus1: opening; broker: connecting";
    // An event of another kind is turned down with false and changes nothing: the status below
    // still says "bus0: opening".
    EXPECT_FALSE(s.UpdateHistory(port("bus0", "opening"))) << "not a history event";
    // The second step differs from the first only in the pruned count, 40 instead of 312, so it
    // reports no change. Records held in memory are added to the status when there are some (120),
    // but not at 0. The "ok" step removes the history's part again, although it also tells of a
    // replaced file.
    const struct {
        Json::Value event;
        bool changed;
        std::string status;
    } steps[] = {
        {ev(R"({"event": "history", "state": "full", "error": "less than 4096 KB free on /var/lib/gw",
                "held": 0, "pruned": 312})"),
         true, links + "; history full: less than 4096 KB free on /var/lib/gw"},
        {ev(R"({"event": "history", "state": "full", "error": "less than 4096 KB free on /var/lib/gw",
                "held": 0, "pruned": 40})"),
         false, links + "; history full: less than 4096 KB free on /var/lib/gw"},
        {ev(R"({"event": "history", "state": "failing", "error": "disk I/O error", "held": 120})"),
         true, links + "; history failing: disk I/O error; 120 records wait in memory"},
        {ev(R"({"event": "history", "state": "ok", "held": 0, "replaced": true, "carried": 3})"), true,
         links},
    };
    for (const auto& step : steps) {
        // The return value says whether the status text has changed, so it must fit the comparison
        // on the next line.
        EXPECT_EQ(s.UpdateHistory(step.event), step.changed) << gateway::EventSink::Line(step.event);
        EXPECT_EQ(s.Status(), step.status) << gateway::EventSink::Line(step.event);
    }
}

// Wired as the gateway wires it, subscribed to its own Kinds(): every kind
// it reads reaches it and changes the status; other kinds do not.
TEST(Console, TheLinkWatchSeesEachKindItReadsThroughItsSubscription)
{
    gateway::EventSink sink(nullptr);
    gateway::LinkWatch watch(with_broker(), nullptr);
    std::vector<std::string> told;
    // Set before the first event so that no status is missed. The observer below holds watch by
    // reference, so watch has to outlive the last Emit.
    watch.notify = [&](const std::string& status) { told.push_back(status); };
    // Kinds() acts as the filter here. A kind that the watch can read but that is absent from the
    // list would never arrive, and its status would be missing from told.
    sink.AddObserver([&](const Json::Value& e) { watch.OnEvent(e); }, gateway::LinkWatch::Kinds());
    const std::string down = "bus1: opening; broker: ";
    // The statuses add up: the history's trouble stays in the text when the reload appends its
    // configuration. The stats event carries a "state" of "open", as a port event does, and must
    // still cause no notification.
    struct {
        Json::Value event;
        std::string status; // "" when it is not read
    } steps[] = {
        {port("bus0", "open"), "polling 1 of 2 port(s); " + down + "connecting"},
        {mqtt("connected"), "polling 1 of 2 port(s); " + down + "connected"},
        {ev(R"({"event": "history", "state": "failing", "error": "disk I/O error", "held": 2})"),
         "polling 1 of 2 port(s); " + down + "connected; history failing: disk I/O error; 2 records wait in memory"},
        {ev(R"({"event": "reload", "ok": true, "config": "config 2026-12-18T13:20:01 0123abcd",
                "summary": "1 device changed"})"),
         "polling 1 of 2 port(s); " + down +
             "connected; history failing: disk I/O error; 2 records wait in memory; config 2026-12-18T13:20:01 0123abcd"},
        {ev(R"({"event": "stats", "state": "open"})"), ""},
    };
    // Collects only the steps that are read, each with the "STATUS=" prefix under which the watch
    // passes the status on.
    std::vector<std::string> expected;
    for (auto& step : steps) {
        sink.Emit(step.event);
        if (!step.status.empty())
            expected.push_back("STATUS=" + step.status);
    }
    // Compared once at the end as whole lists, so a notification too many is caught as well as a
    // missing or misplaced one.
    EXPECT_EQ(told, expected);
}

// The stop's counters count what came after the last poll: a refused write.
TEST(Console, TheSummaryAtTheStopCountsWritesAndPortErrors)
{
    Console c(stdout, two_ports(), false);
    // Leaves device 42 with no exceptions, so the exception in the summary must come from the stop
    // event. The returned lines are of no interest here.
    c.Lines(stats(42, true, 1, 1, 0, 0, 0));
    const auto l = c.Lines(ev(R"({"event": "stop", "devices": {"42": {"polls": 1, "rounds": 1, "requests": 2,
        "good": 1, "timeouts": 0, "crc_errors": 0, "exceptions": 1, "malformed": 0, "link_errors": 0},
        "43": {"polls": 3, "rounds": 0, "requests": 3, "good": 0, "timeouts": 0, "crc_errors": 0,
        "exceptions": 0, "malformed": 0, "link_errors": 3}}})"));
    // One summary for each of the two ports and the closing STOP line.
    ASSERT_EQ(l.size(), 3u);
    // The writes agree with requests less polls: 2 - 1 = 1. The refused write is also the one
    // exception.
    EXPECT_EQ(l[0], "13:20:01  SUMMARY bus0  polls 1  writes 1  good 1  time-outs 0  CRC errors 0  exceptions 1  port errors 0");
    // For device 43 requests and polls are both 3, so there are no writes and that part is left
    // out of the line.
    EXPECT_EQ(l[1], "13:20:01  SUMMARY bus1  polls 3  good 0  time-outs 0  CRC errors 0  exceptions 0  port errors 3");
}

TEST(Console, ValuesForPeople)
{
    // The escapes are decoded by the JSON parser, as the raw string leaves them alone. Numbers are
    // rounded to one decimal, 23.399999618530273 to 23.4, and get their unit. The time stamp comes
    // first in the input but last in the output, unchanged.
    EXPECT_EQ(gateway::ValuesForPeople(
                  R"({"\u66f4\u65b0\u65f6\u95f4":"2026-12-18 13:20:01","\u6e29\u5ea6\u503c":23.399999618530273,"\u6e7f\u5ea6\u503c":45.6})"),
              "温度值 23.4 °C, 湿度值 45.6 %RH, 更新时间 2026-12-18 13:20:01");
    // Text that cannot be parsed comes back as it was, so an answer in another form is still
    // shown.
    EXPECT_EQ(gateway::ValuesForPeople("not json"), "not json");
    Console c(stdout, two_ports(), false);
    // The text member is JSON inside JSON, hence the doubled backslashes: ev removes one level,
    // and the escapes that remain are decoded when the values are formatted. An event without a
    // code gives no number after the request's name.
    EXPECT_EQ(c.Lines(ev(R"({"event": "result", "data_id": 42, "request": "read-values",
                             "text": "{\"\\u6e29\\u5ea6\\u503c\":-0.05}"})")),
              std::vector<std::string>{"13:20:01  RESULT  42 read-values: 温度值 -0.1 °C"});
}
