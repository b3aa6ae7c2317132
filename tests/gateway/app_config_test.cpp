// The gateway file: paths, defaults, the host's "serial" keys, and a
// one-line error with the position of every fault.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/config/GatewayConfig.h"
#include "gateway/history/Record.h"
#include "tests/gateway/app_support.h"

using namespace gateway;

namespace {

// The second device leaves out slave and poll_ms to receive the defaults. Its slave is then 1, so
// the others use 7 and 8: two devices on one port may not share a slave. The third sets poll_ms to
// 0, which must not be mistaken for a missing member.
const char* const kGood = R"({
  "plugin": "lib/libfentra_m4.so",
  "history": "data/history.db",
  "workdir": "run",
  "ports": [{"name": "bus0", "path": "/dev/ttyS1", "baud": 19200, "parity": "E",
             "timeout_ms": 300, "gap_ms": 5, "late_guard_ms": 120}],
  "devices": [
    {"data_id": 42, "port": "bus0", "slave": 7, "poll_ms": 250,
     "settings": {"appSetting": {"b_mode": 5}},
     "rules": [{"id": "R1", "signal": "温度值", "limit": 30}],
     "limits": {"A1": {"limit": 31.5, "level": 2}},
     "reports": {"S1": {"delta": 0.5, "period_min": 10}}},
    {"data_id": 43, "port": "bus0"},
    {"data_id": 44, "port": "bus0", "slave": 8, "poll_ms": 0}
  ]
})";

bool parse(const std::string& text, GatewayConfig* c, std::string* error)
{
    // "gw.json" is only the name that starts each error message, and "/opt/gw" is the folder
    // against which relative paths are resolved.
    return ParseGatewayText(text, "gw.json", "/opt/gw", c, error);
}

} // namespace

TEST(AppConfig, RelativePathsAreResolvedAgainstTheFileFolderAndDefaultsApply)
{
    GatewayConfig c;
    std::string error;
    ASSERT_TRUE(parse(kGood, &c, &error)) << error;
    EXPECT_EQ(c.plugin, "/opt/gw/lib/libfentra_m4.so");
    EXPECT_EQ(c.history, "/opt/gw/data/history.db");
    EXPECT_EQ(c.workdir, "/opt/gw/run");
    ASSERT_EQ(c.ports.size(), 1u);
    // An absolute path is kept as written; only relative ones get the folder in front.
    EXPECT_EQ(c.ports[0].options.link.port, "/dev/ttyS1");
    EXPECT_EQ(c.ports[0].options.link.parity, 'E');
    EXPECT_EQ(c.ports[0].options.gap_ms, 5);
    EXPECT_EQ(c.ports[0].options.late_guard_ms, 120);
    ASSERT_EQ(c.devices.size(), 3u);
    EXPECT_EQ(c.devices[2].poll_ms, 0) << "back to back";
    EXPECT_EQ(c.devices[0].rules.size(), 1u);
    // The rule in the text gives no direction, and such a rule watches for values above its limit.
    EXPECT_TRUE(c.devices[0].rules[0].above);
    EXPECT_FLOAT_EQ(c.devices[0].limits.at("A1").limit, 31.5f);
    EXPECT_EQ(c.devices[0].limits.at("A1").level, 2);
    // The text gives S1 a delta and a period but no percentage. Each condition has its own switch,
    // turned on by the presence of its member, so percent_on must stay false.
    const SMDVDevice::BAOSetting& report = c.devices[0].reports.at("S1");
    EXPECT_TRUE(report.delta_on);
    EXPECT_FLOAT_EQ(report.delta, 0.5f);
    EXPECT_FALSE(report.percent_on);
    EXPECT_TRUE(report.period_on);
    EXPECT_FLOAT_EQ(report.period_min, 10.0f);
    EXPECT_EQ(report.last_time, 0u);
    EXPECT_EQ(c.devices[1].slave, 1);
    EXPECT_EQ(c.devices[1].poll_ms, kDefaultPollMs);
    EXPECT_EQ(c.history_commit_ms, kDefaultHistoryCommitMs);
    // Parsed into the object that kGood has already filled. An explicit 0 has to come through as 0
    // and not turn into the default checked just before.
    ASSERT_TRUE(parse(R"({"history_commit_ms": 0, "ports":[{"name":"p","path":"tty"}],
                          "devices":[{"data_id":1,"port":"p"}]})",
                      &c, &error))
        << error;
    EXPECT_EQ(c.history_commit_ms, 0) << "a commit whenever the writer wakes";
}

TEST(AppConfig, WithoutPathsThePluginIsTheBuiltOneAndFilesLandInTheFileFolder)
{
    GatewayConfig c;
    std::string error;
    ASSERT_TRUE(parse(R"({"ports":[{"name":"p","path":"tty"}],"devices":[{"data_id":1,"port":"p"}]})",
                      &c, &error))
        << error;
    EXPECT_EQ(c.plugin, "");
    EXPECT_EQ(c.history, "/opt/gw/history.db");
    EXPECT_EQ(c.workdir, "/opt/gw");
    // A port path follows the same rule as the file paths, so a bare "tty" is looked for in the
    // gateway file's folder and not in /dev.
    EXPECT_EQ(c.ports[0].options.link.port, "/opt/gw/tty");
}

// The settings the gateway hands to InitSetting carry the port's line and the
// slave under "serial", in the keys the host's master reads.
TEST(AppConfig, DeviceSettingsCarryTheSerialKeysTheMasterAccepts)
{
    GatewayConfig c;
    std::string error;
    ASSERT_TRUE(parse(kGood, &c, &error)) << error;
    // The result joins two sources: the device's own settings, kept as written, and a "serial"
    // part made from its port and its slave number.
    const Json::Value s = DeviceSettings(c, c.devices[0]);
    EXPECT_EQ(s["appSetting"]["b_mode"].asInt(), 5);
    BareDevice dev(42);
    // The qualified call goes straight to the SPModbus reader even if a derived class overrides
    // InitSetting, so the result tells only whether that reader accepts the keys.
    ASSERT_EQ(dev.SPModbus::InitSetting(s), 0);
    const ModbusLink& link = dev.Link();
    EXPECT_EQ(link.port, "/dev/ttyS1");
    EXPECT_EQ(link.baud, 19200);
    EXPECT_EQ(link.parity, 'E');
    EXPECT_EQ(link.slave, 7);
    EXPECT_EQ(link.response_timeout_ms, 300);
}

// "events" names groups or single kinds; what none names is left out, and
// kinds of no group (errors, warnings) can never be.
TEST(AppConfig, EventsSelectsTheGroupsAndKindsWrittenAndWithoutItAllAre)
{
    // Left without its closing brace, so that each case can append an "events" member, or nothing,
    // before the brace is added.
    const std::string base = R"({"ports":[{"name":"p","path":"tty"}],"devices":[{"data_id":1,"port":"p"}])";
    struct Case {
        const char* events;
        // Compared as a vector, so order counts: the kinds come in one fixed order, whatever order
        // the file names them in.
        std::vector<std::string> unwritten;
    };
    // A missing "events" leaves nothing out, while an empty array leaves out all 13 kinds listed.
    // Groups and single kinds can be mixed: in the fifth case "values" is one kind of the group
    // "rounds", so the other two of that group, "stats" and "record", remain unwritten.
    const Case cases[] = {
        {"", {}},
        {R"(,"events":["all"])", {}},
        {R"(,"events":["state","alarms","changes","writes"])", {"values", "stats", "record"}},
        {R"(,"events":["rounds"])",
         {"start", "stop", "port", "mqtt", "restore", "backlog", "alarm", "change", "result", "control"}},
        {R"(,"events":["values","alarm","state","writes","changes"])", {"stats", "record"}},
        {R"(,"events":[])",
         {"start", "stop", "port", "mqtt", "restore", "backlog", "alarm", "change", "result", "control",
          "values", "stats", "record"}},
    };
    for (const Case& k : cases) {
        GatewayConfig c;
        std::string error;
        ASSERT_TRUE(parse(base + k.events + "}", &c, &error)) << error;
        EXPECT_EQ(c.unwritten_events, k.unwritten) << k.events;
    }
}

struct BadFile {
    const char* text;
    const char* error; // the whole one-line message
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadFile. Without it a failing case would be shown as the raw bytes of two pointers.
void PrintTo(const BadFile& b, std::ostream* os) { *os << b.text; }

class AppConfigBad : public ::testing::TestWithParam<BadFile> {};

TEST_P(AppConfigBad, GivesOneLineWithThePosition)
{
    GatewayConfig c;
    std::string error;
    ASSERT_FALSE(parse(GetParam().text, &c, &error));
    EXPECT_EQ(error, GetParam().error);
    // Names from the input are repeated in some messages, so a line break could slip in from
    // there. This also catches an expected text that was itself written with a break.
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

// A macro because the cases paste it between string literals at compile time. It is 38 characters
// long, and the columns expected below depend on that length; changing it shifts every later
// position on the same line.
#define PORTS R"("ports":[{"name":"p","path":"/dev/x"}])"

// Positions are line:column, counted from 1. After "{" and PORTS the comma is at column 40,
// "devices" starts at 41 and the first device's brace is at 52. A bad or unknown member is
// reported at its value: data_id at 63, port at 72, slave at 84. A missing member is reported at
// the object that lacks it, hence 52. Two devices that both fall back to slave 1 have no slave
// text to point at, so the second device's brace at 77 is given. The nesting fault carries the
// file name without a position.
INSTANTIATE_TEST_SUITE_P(
    Faults, AppConfigBad,
    ::testing::Values(
        BadFile{"{\n  \"ports\": []\n  \"devices\": []\n}",
                "gw.json:3:3: Missing ',' or '}' in object declaration"},
        BadFile{"{\"a\":1,\"a\":2}", "gw.json:1:8: Duplicate key: 'a'"},
        BadFile{"// comment\n{}", "gw.json:1:1: a comment: the gateway file is strict JSON, without comments"},
        // Between members the reader would skip one; a "//" inside a text is no comment.
        BadFile{"{\"ports\": [{\"name\": \"p\", \"path\": \"//x\\\"/*\"}], /* no */\n\"devices\": []}",
                "gw.json:1:47: a comment: the gateway file is strict JSON, without comments"},
        BadFile{"{} x", "gw.json:1:4: Extra non-whitespace after JSON value."},
        BadFile{"[1]", "gw.json:1:1: gateway file: must be an object"},
        BadFile{"{\"ports\":[{\"name\":\"p\",\"path\":\"/dev/x\"}]}",
                "gw.json:1:1: devices: must be a non-empty array"},
        BadFile{"{" PORTS ",\n\"devices\":[{\"data_id\":1,\"port\":\"p\",\"pol_ms\":5}]}",
                "gw.json:2:45: devices[0].pol_ms: unknown member"},
        BadFile{"{" PORTS ",\"devices\":[{\"data_id\":1,\"port\":\"q\"}]}",
                "gw.json:1:72: devices[0].port: no port named \"q\""},
        BadFile{"{" PORTS ",\"devices\":[{\"data_id\":1,\"port\":\"p\",\"slave\":248}]}",
                "gw.json:1:84: devices[0].slave: must be an integer from 1 to 247"},
        BadFile{"{" PORTS ",\"devices\":[{\"data_id\":-1,\"port\":\"p\"}]}",
                "gw.json:1:63: devices[0].data_id: must be an integer from 0 to 4294967295"},
        BadFile{"{" PORTS ",\"devices\":[{\"port\":\"p\"}]}",
                "gw.json:1:52: devices[0]: member \"data_id\" is missing"},
        BadFile{"{" PORTS ",\"devices\":[{\"data_id\":1,\"port\":\"p\"},{\"data_id\":1,\"port\":\"p\",\"slave\":2}]}",
                "gw.json:1:88: devices[1].data_id: repeats data id 1"},
        BadFile{"{" PORTS ",\"devices\":[{\"data_id\":1,\"port\":\"p\"},{\"data_id\":2,\"port\":\"p\"}]}",
                "gw.json:1:77: devices[1]: slave 1 is already used on port \"p\""},
        BadFile{"{" PORTS ",\"devices\":[{\"data_id\":1,\"port\":\"p\",\"settings\":{\"serial\":{}}}]}",
                "gw.json:1:97: devices[0].settings.serial: is set by the gateway from the port and the slave"},
        BadFile{"{" PORTS ",\"devices\":[{\"data_id\":1,\"port\":\"p\",\"rules\":[{\"id\":\"r\",\"signal\":\"x\",\"limit\":1}]}]}",
                "gw.json:1:104: devices[0].rules[0].signal: must be \"温度值\" or \"湿度值\""},
        BadFile{"{\"ports\":[{\"name\":\"p\",\"path\":\"/dev/x\",\"parity\":\"X\"}],\"devices\":[{\"data_id\":1,\"port\":\"p\"}]}",
                "gw.json:1:48: ports[0].parity: must be \"N\", \"E\" or \"O\""},
        BadFile{"{\"history_commit_ms\":60001," PORTS ",\"devices\":[{\"data_id\":1,\"port\":\"p\"}]}",
                "gw.json:1:22: gateway file.history_commit_ms: must be an integer from 0 to 60000"},
        BadFile{"{\"ports\":[{\"name\":\"p\",\"path\":\"\"}],\"devices\":[{\"data_id\":1,\"port\":\"p\"}]}",
                "gw.json:1:30: ports[0].path: must be a non-empty string"},
        // Quoted names keep the error on one line: control characters as escapes.
        BadFile{"{" PORTS ",\"devices\":[{\"data_id\":1,\"port\":\"p\",\"a\\nb\\t\":1}]}",
                "gw.json:1:85: devices[0].a\\nb\\t: unknown member"},
        BadFile{"{\"a\":" "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[" "1}",
                "gw.json: nested deeper than 64 levels"},
        BadFile{"{" PORTS ",\"devices\":[{\"data_id\":1,\"port\":\"p\"}],\"events\":\"state\"}",
                "gw.json:1:87: events: must be an array of event groups or kinds"},
        BadFile{"{" PORTS ",\"devices\":[{\"data_id\":1,\"port\":\"p\"}],\"events\":[\"state\",\"round\"]}",
                "gw.json:1:96: events[1]: unknown event group or kind \"round\" "
                "(groups: all, state, alarms, changes, writes, rounds)"},
        BadFile{"{" PORTS ",\"devices\":[{\"data_id\":1,\"port\":\"p\"}],\"events\":[1]}",
                "gw.json:1:88: events[0]: must be a string"},
        BadFile{"{" PORTS ",\"devices\":[{\"data_id\":1,\"port\":\"q\\r\\u0001\"}]}",
                "gw.json:1:72: devices[0].port: no port named \"q\\r\\x01\""}));
