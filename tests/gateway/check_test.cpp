// --check's reading of the devices' settings and threshold files: one case
// per warning and error, and what each mode reports; the files the run
// opens besides the ports (the plug-in, the broker's password and TLS
// files, made here with openssl) and the broker settings.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/check/SettingsCheck.h"
#include "support/TempWorkDir.h"
#include "tests/gateway/north_support.h"

namespace {

// Feeds small gateway configurations and threshold files to the settings check and compares what
// it says, finding by finding. Run wraps a device's settings in a complete configuration text,
// parses it and hands back that device's report lines and findings; gateway_findings does the same
// for the broker settings and the plug-in path. Threshold, password and TLS files are named
// relatively, so the files written and the absolute names expected both depend on the current
// directory. A finding case proves its point only if nothing else in its configuration is
// reported.
const char* const kIni = "[ALARM]\nA=alarm\n";
// The text before the comma is the signal id, the text after it the name. Mode 1 needs this [AI]
// section, so cases that run in mode 1, chosen or kept by default, use this file where [AI] itself
// is not the subject.
const char* const kIniAi = "[AI]\n温度值=0010010010,温度\n湿度值=0010020010,湿度\n[ALARM]\nA=alarm\n";

// Cases build their own files under a relative ini directory, and Run passes the current directory
// to the parser as the base for the configuration.
class Check : public InTempDir<> {
protected:
    // One device (data id 42) with the given settings and extra members.
    gateway::DeviceCheck Run(const std::string& settings, const std::string& extra = "")
    {
        // The settings text must be one complete JSON value. The extra text is pasted right behind
        // it, inside the same device object, so it has to start with a comma and hold whole
        // members, such as , "limits": {...}.
        const std::string text = R"({"ports": [{"name": "bus0", "path": "/dev/ttyUSB0"}],
 "devices": [{"data_id": 42, "port": "bus0", "settings": )" + settings + extra + "}]}";
        gateway::GatewayConfig config;
        std::string error;
        // A parse error is recorded without leaving the function, because the fatal ASSERT form
        // works only in functions returning void. The run then goes on with whatever the parser
        // left in config.
        EXPECT_TRUE(gateway::ParseGatewayText(text, "gw.json", std::filesystem::current_path().string(), &config, &error)) << error;
        const auto checks = gateway::CheckDevices(config);
        // One device in the text must give one check. An empty result is already a failure here,
        // and the next line returns a blank check so that checks[0] is not read out of range.
        EXPECT_EQ(checks.size(), 1u);
        return checks.empty() ? gateway::DeviceCheck{} : checks[0];
    }

    static std::string All(const gateway::DeviceCheck& c)
    {
        // Report lines come first and findings after them, each ending in a newline. The text
        // serves as the failure message and is also searched by the test of the chosen threshold
        // file.
        std::string s;
        for (const auto& l : c.report)
            s += l + "\n";
        for (const auto& f : c.findings)
            s += f.Line() + "\n";
        return s;
    }
};

} // namespace

// Each case: settings and threshold file, and the one finding they give.
TEST_F(Check, EveryFindingOnItsOwn)
{
    // An empty ini_path means that no threshold file exists. The line member is a part of the
    // expected finding, so a row may leave out the severity and device prefix. Rows are kept free
    // of side findings: mode 5 without thresholdSetting draws a warning of its own, so the row for
    // the text "5" adds an empty object, and the row for null uses kIniAi because the device then
    // stays in mode 1.
    const struct {
        const char* settings;
        const char* ini_path;
        const char* ini;
        const char* extra;
        bool error;
        const char* line;
    } cases[] = {
        {R"({"appSetting": {"b_mode": 99}})", "ini/fentra_m4.ini", kIni, "", false,
         "warning: device 42: settings.appSetting.b_mode: 99 selects no mode"},
        {R"({"appSetting": {"b_mode": "5"}, "thresholdSetting": {}})", "ini/fentra_m4.ini", kIni, "", false,
         "warning: device 42: settings.appSetting.b_mode: the text \"5\" where a number is expected: read as 5"},
        {R"({"appSetting": {"b_mode": "abc"}})", "ini/fentra_m4.ini", kIni, "", false,
         "the text \"abc\" where a number is expected: read as 0"},
        {R"({"appSetting": {"b_mode": 5.9}, "thresholdSetting": {}})", "ini/fentra_m4.ini", kIni, "", false,
         "settings.appSetting.b_mode: 5.9 is read as the whole number 5"},
        {R"({"appSetting": {"b_mode": null}})", "ini/fentra_m4.ini", kIniAi, "", false,
         "settings.appSetting.b_mode: null is ignored: the device keeps mode 1"},
        {R"({"appSetting": {"b_mode": [5]}})", "ini/fentra_m4.ini", kIni, "", true,
         "error: device 42: settings.appSetting.b_mode: an object or array"},
        {R"({"appSetting": "5"})", "ini/fentra_m4.ini", kIniAi, "", false,
         "settings.appSetting: not an object: b_mode is not read"},
        {R"({"appSetting": {"b_mod": 5}})", "ini/fentra_m4.ini", kIniAi, "", false,
         "settings.appSetting.b_mod: unknown key, not read; did you mean \"b_mode\"?"},
        {R"({"appSetting": {"b_mode": 0}, "thresholdSeting": 1})", "ini/fentra_m4.ini", kIni, "", false,
         "settings.thresholdSeting: unknown key, not read; did you mean \"thresholdSetting\"?"},
        {R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"t": {"ID": "T", "SignalName": "温度值",
            "UpValue": 35, "UpReconverValue": 33, "UpAlarmLevel": 2, "LowValu": 5}}})", "ini/fentra_m4.ini",
         kIni, "", false,
         "settings.thresholdSetting.t.LowValu: unknown key, not read; did you mean \"LowValue\"?"},
        {R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"t": {"ID": "T", "SignalName": "温度值"}}})",
         "ini/fentra_m4.ini", kIni, "", false, "thresholdSetting.t: no threshold group"},
        {R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"t": {"ID": "T", "SignalName": "温度值",
            "UpValue": "35x", "UpReconverValue": 33, "UpAlarmLevel": 2}}})", "ini/fentra_m4.ini", kIni, "", false,
         "thresholdSetting.t.UpValue: the text \"35x\" where a number is expected: read as 35.0"},
        {R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"t": {"ID": "T", "SignalName": "温度值",
            "UpValue": 35, "UpReconverValue": 33, "UpAlarmLevel": 2.7}}})", "ini/fentra_m4.ini", kIni, "", false,
         "thresholdSetting.t.UpAlarmLevel: 2.7 is read as the whole number 2"},
        {R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"t": {"ID": "T", "SignalName": "温度",
            "UpValue": 35, "UpReconverValue": 33, "UpAlarmLevel": 2}}})", "ini/fentra_m4.ini", kIni, "", false,
         "\"温度\" is not a published value: never checked; did you mean \"温度值\"?"},
        {R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"t": {"SignalName": "温度值",
            "UpValue": 35, "UpReconverValue": 33, "UpAlarmLevel": 2}}})", "ini/fentra_m4.ini", kIni, "", false,
         "thresholdSetting.t: no ID: the row is skipped"},
        {R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"t": {"ID": "T", "SignalName": "温度值",
            "UpValue": 35, "UpAlarmLevel": 2}}})", "ini/fentra_m4.ini", kIni, "", false,
         "group up needs UpValue, UpReconverValue and UpAlarmLevel: not used"},
        {R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"t": {"ID": "T", "SignalName": "温度值",
            "UpValue": 35, "UpReconverValue": 36, "UpAlarmLevel": 2}}})", "ini/fentra_m4.ini", kIni, "", false,
         "UpReconverValue: 36.0 above UpValue 35.0: between the two the alarm is raised and cleared"},
        {R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"a": {"ID": "A", "SignalName": "温度值",
            "UpValue": 35, "UpReconverValue": 33, "UpAlarmLevel": 2}, "b": {"ID": "B", "SignalName": "温度值",
            "LowValue": 5, "LowReconverValue": 7, "LowAlarmLevel": 2}}})", "ini/fentra_m4.ini", kIni, "", false,
         "thresholdSetting.b: watches 温度值 like row a"},
        {R"({"appSetting": {"b_mode": 5}})", "ini/fentra_m4.ini", kIni, "", false,
         "settings.thresholdSetting: missing or not an object: no thresholds are checked"},
        {R"({"appSetting": {"b_mode": 0}})", "", "", "", false,
         "warning: device 42: threshold file: none found in "},
        {R"({"appSetting": {"b_mode": 0}})", "ini/42.yaml", "x: 1\n", "", false,
         "threshold file: ./ini/42.yaml is chosen but never read"},
        {R"({"appSetting": {"b_mode": 0}})", "ini/fentra_m4.ini", "[ALARM]\nA=1\n[alarm]\nB=2\n", "", false,
         "./ini/fentra_m4.ini [alarm]: unknown section, not read; did you mean [ALARM]?"},
        {R"({"appSetting": {"b_mode": 0}})", "ini/fentra_m4.ini", "[AI]\nx=1\n", "", true,
         "error: device 42: ./ini/fentra_m4.ini: no [ALARM] section with an entry"},
        {R"({"appSetting": {"b_mode": 0}})", "ini/fentra_m4.ini", "[ALARM\nA=1\n", "", true,
         "unmatched '[': the configuration fails"},
        {R"({"appSetting": {"b_mode": 1}})", "ini/fentra_m4.ini", kIni, "", true,
         "no [AI] section with an entry: mode 1 fails to configure"},
        {R"({"appSetting": {"b_mode": 1}})", "ini/fentra_m4.ini", "[AI]\n温度=0010010010,温度\n[ALARM]\nA=1\n", "", false,
         "[AI] 温度: not a published value"},
        {R"({"appSetting": {"b_mode": 1}})", "ini/fentra_m4.ini", "[AI]\n温度值=0010010010\n[ALARM]\nA=1\n", "", false,
         "[AI] 温度值: no comma: \"0010010010\" is taken as both the signal id and the name"},
        {R"({"appSetting": {"b_mode": 1}})", "ini/fentra_m4.ini", kIniAi,
         R"(, "limits": {"0016010110": {"limit": 30}})", false,
         "limits.0016010110: no [AI] signal has this alarm id: never checked; did you mean \"0016010010\"?"},
        {R"({"appSetting": {"b_mode": 1}})", "ini/fentra_m4.ini", kIniAi,
         R"(, "reports": {"001001001": {"delta": 1}})", false,
         "reports.001001001: no [AI] signal has this id: never reported; did you mean"},
        {R"({"appSetting": {"b_mode": 1}, "thresholdSetting": {}})", "ini/fentra_m4.ini", kIniAi, "", false,
         "settings.thresholdSetting: read in modes 3 and 5 only: ignored in mode 1"},
        {R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {}})", "ini/fentra_m4.ini", kIni,
         R"(, "limits": {"X": {"limit": 30}})", false, "limits: acted on in mode 1 only"},
        {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"r": {"ID": 7, "SignalNumber": 1, "SignalName": "温度值"}}})",
         "ini/fentra_m4.ini", kIni, "", false, "thresholdSetting.r: NMAlarmID missing"},
    };
    // The rows share one directory but no other state; each gets a new configuration and a new
    // check.
    for (const auto& c : cases) {
        // Clears the last row's file before the next is written. A leftover would be found by the
        // row that expects no threshold file, and a leftover ini/42.yaml could be chosen ahead of
        // the type's own ini/fentra_m4.ini.
        std::filesystem::remove_all("ini");
        // Looks at the first character only: for "" that is the terminating zero, so nothing is
        // written and the ini directory stays absent.
        if (*c.ini_path)
            WriteFile(c.ini_path, c.ini);
        const gateway::DeviceCheck r = Run(c.settings, c.extra);
        // Exactly one finding is required, so a second, unexpected warning fails the row as well.
        // The assertion is fatal because findings[0] is read next; a wrong count therefore also
        // ends the rows that follow.
        ASSERT_EQ(r.findings.size(), 1u) << c.settings << "\n" << All(r);
        // The severity is compared by itself, since many rows give a line without its "warning:"
        // or "error:" prefix.
        EXPECT_EQ(r.findings[0].error, c.error) << c.line;
        // The expected text may stand anywhere in the finding. The row for 5.9, for instance,
        // starts at "settings.appSetting.b_mode" and does not repeat the device.
        EXPECT_NE(r.findings[0].Line().find(c.line), std::string::npos) << All(r);
    }
}

// What each mode tells, and that clean settings give no finding.
TEST_F(Check, EachModeInWords)
{
    // Each text in lines is the start of a report line. The rows pin how ids are formed: in mode 1
    // signal id 0010010010 gives alarm id 0016010010, and limits are keyed by the alarm id while
    // reports are keyed by the signal id. In mode 3, NMAlarmID N, ID 7 and SignalNumber 2 give
    // "N;7;2;". In mode 5, ID T7 becomes T7001 for the up group and T7004 for low2.
    const struct {
        const char* settings;
        const char* ini;
        const char* extra;
        std::vector<const char*> lines;
    } cases[] = {
        {R"({"appSetting": {"b_mode": 0}})", kIni, "",
         {"  mode 0: no threshold checks of the device", "  threshold file: ./ini/fentra_m4.ini (",
          "    [ALARM]: 1 alarm text(s)"}},
        {R"({"appSetting": {"b_mode": 1}})", kIniAi,
         R"(, "limits": {"0016010010": {"limit": 30, "level": 2}}, "reports": {"0010020010": {"delta": 1}})",
         {"  mode 1: each round the values named in the threshold file's [AI] section",
          "    温度值: signal id 0010010010 (温度), alarm id 0016010010, alarm above 30.0 level 2, no change reports",
          "    湿度值: signal id 0010020010 (湿度), alarm id 0016020010, no limit, change reports on"}},
        {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"r": {"NMAlarmID": "N", "ID": 7, "SignalNumber": 2,
            "SignalName": "温度值"}}})", kIni, "",
         {"  mode 3: alarm id texts and signal names are taken from thresholdSetting",
          "    r: alarm id N;7;2;, signal 温度值"}},
        {R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"t": {"ID": "T7", "SignalName": "温度值",
            "UpValue": 35, "UpReconverValue": 33, "UpAlarmLevel": 2, "Low2Value": -5, "Low2ReconverValue": -3,
            "Low2AlarmLevel": 3}}})", kIni, R"(, "rules": [{"id": "R1", "signal": "湿度值", "limit": 20, "above": false}])",
         {"  mode 5: up to four thresholds per signal", "    温度值 up 35.0 (clears at 33.0) level 2, alarm T7001",
          "    温度值 low2 -5.0 (clears at -3.0) level 3, alarm T7004",
          "    rule R1: alarm while 湿度值 below 20.0, every round"}},
        {R"({})", kIniAi, "", {"  b_mode not given: the device keeps mode 1", "  mode 1: "}},
    };
    for (const auto& c : cases) {
        // All rows use this one path, so there is no file under another name to remove between
        // them.
        WriteFile("ini/fentra_m4.ini", c.ini);
        const gateway::DeviceCheck r = Run(c.settings, c.extra);
        // Clean settings must stay silent: even a warning fails the row, and the message then
        // shows the whole report.
        EXPECT_TRUE(r.findings.empty()) << All(r);
        // Stops before report[0] would be read from an empty list.
        ASSERT_FALSE(r.report.empty());
        // The first report line is the same in all rows. Run's text names only the port's name and
        // path, so 9600 8N1, slave 1 and 1000 ms are the values that apply when the configuration
        // leaves them out.
        EXPECT_EQ(r.report[0], "device 42 on bus0 (/dev/ttyUSB0 9600 8N1), slave 1, polled every 1000 ms");
        for (const char* l : c.lines) {
            // Searches the whole report for each text, so the order of the lines and any
            // additional lines do not matter.
            bool found = false;
            for (const auto& have : r.report)
                found = found || have.rfind(l, 0) == 0;
            // A match counts only at the start of a line, because rfind with position 0 can match
            // at index 0 alone. The leading spaces in the expected texts are therefore part of the
            // comparison.
            EXPECT_TRUE(found) << l << "\n" << All(r);
        }
    }
}

// The file that the device will choose: data id before type, ./ini/ before
// ./ini/corvan/, .yaml before .ini.
TEST_F(Check, TheThresholdFileTheDeviceChooses)
{
    // The files are added from the lowest rank to the highest and none is removed, so each step
    // shows the new file winning over those already there. In the reverse order the first file
    // would keep winning and the later expectations would fail.
    WriteFile("ini/corvan/42.ini", kIni);
    EXPECT_NE(All(Run(R"({"appSetting": {"b_mode": 0}})")).find("threshold file: ./ini/corvan/42.ini"),
              std::string::npos);
    // The directory outweighs the kind of name: a file named after the type in ./ini/ is taken
    // ahead of one named after the data id in ./ini/corvan/.
    WriteFile("ini/fentra_m4.ini", kIni);
    EXPECT_NE(All(Run(R"({"appSetting": {"b_mode": 0}})")).find("threshold file: ./ini/fentra_m4.ini"),
              std::string::npos);
    // Within ./ini/ the data id wins over the type. All three files exist by now.
    WriteFile("ini/42.ini", kIni);
    EXPECT_NE(All(Run(R"({"appSetting": {"b_mode": 0}})")).find("threshold file: ./ini/42.ini"),
              std::string::npos);
}

namespace {

// The gateway's own findings for a file with the given mqtt member (and
// device members), the plug-in at plugin.
std::vector<gateway::CheckFinding> gateway_findings(const std::string& mqtt, const std::string& plugin,
                                                    const std::string& device_extra = "")
{
    // An empty mqtt text leaves the whole mqtt member out. Otherwise the text follows the host
    // inside the object and must begin with a comma, as device_extra must within the device.
    const std::string text = R"({"ports": [{"name": "bus0", "path": "/dev/ttyUSB0"}],
 "devices": [{"data_id": 42, "port": "bus0", "settings": {"appSetting": {"b_mode": 0}})" + device_extra + "}]" +
                             (mqtt.empty() ? "" : ", \"mqtt\": {\"host\": \"127.0.0.1\"" + mqtt + "}") + "}";
    gateway::GatewayConfig config;
    std::string error;
    // Parsing is expected to succeed even for rows with missing or wrong files: those are to be
    // reported by the check below, not by the parser.
    EXPECT_TRUE(gateway::ParseGatewayText(text, "gw.json", std::filesystem::current_path().string(),
                                          &config, &error)) << error << "\n" << text;
    return gateway::CheckGateway(config, plugin, "gw-host");
}

} // namespace

// What the run would open, opened: each broken file or setting gives its
// one error, a sound set gives none.
TEST_F(Check, TheFilesTheRunOpensAndTheBrokerSettings)
{
    north_test::MakeCa("t");    // t-ca.crt, t-ca.key, t-server.crt, t-server.key
    // A sound password file in the good configuration, and further down the example of a file
    // without any PEM text.
    WriteFile("right.pw", "secret\n");
    // The configuration names files relatively, while the findings show them under this directory,
    // so the expected lines are built from it.
    const std::string dir = std::filesystem::current_path().string();
    const char* plugin = std::getenv("FENTRA_PLUGIN");
    // Fatal, because a null pointer must not reach the conversion to std::string in the calls
    // below.
    ASSERT_NE(plugin, nullptr);
    const std::string tls_ok = R"(, "tls": {"ca_file": "t-ca.crt", "cert_file": "t-server.crt", "key_file": "t-server.key"})";
    // Puts all the parts together once: user, password file, TLS files, discovery, and commands
    // with the writable range they require.
    const std::string sound = R"(, "username": "gw", "password_file": "right.pw")" + tls_ok +
                              R"(, "discovery": true, "commands": true, "writable": [[10, 20]])";
    // The baseline for the table: the full broker settings and a configuration without a broker
    // must both give no finding, so that each error below can be put down to the one thing its row
    // changes.
    for (const std::string& mqtt : {sound, std::string()})
        for (const auto& f : gateway_findings(mqtt, plugin))
            ADD_FAILURE() << f.Line();

    // The TLS rows separate the wrong kind of file from the wrong partner: t-server.crt given as
    // the key holds no key at all, whereas t-ca.key is a real private key that belongs to another
    // certificate. The last two rows show that commands and writable are each an error without the
    // other.
    const struct {
        std::string mqtt;
        std::string plugin;
        std::string device_extra;
        std::string line;
    } cases[] = {
        {R"(, "username": "gw", "password_file": "missing.pw")", plugin, "",
         "error: mqtt.password_file: " + dir + "/missing.pw: cannot read it (No such file or directory)"},
        {R"(, "tls": {"ca_file": "missing.crt"})", plugin, "",
         "error: mqtt.tls.ca_file: " + dir + "/missing.crt: cannot read it (No such file or directory)"},
        {R"(, "tls": {"ca_file": "t-ca.key"})", plugin, "",
         "error: mqtt.tls.ca_file: " + dir + "/t-ca.key: holds no certificate (it holds PRIVATE KEY)"},
        {R"(, "tls": {"ca_file": "right.pw"})", plugin, "",
         "error: mqtt.tls.ca_file: " + dir + "/right.pw: holds no certificate (no PEM text)"},
        {R"(, "tls": {"ca_file": "t-ca.crt", "cert_file": "t-server.key", "key_file": "t-server.key"})", plugin, "",
         "error: mqtt.tls.cert_file: " + dir + "/t-server.key: holds no certificate (it holds PRIVATE KEY)"},
        {R"(, "tls": {"ca_file": "t-ca.crt", "cert_file": "t-server.crt", "key_file": "t-server.crt"})", plugin, "",
         "error: mqtt.tls.key_file: " + dir + "/t-server.crt: holds no private key (it holds CERTIFICATE)"},
        {R"(, "tls": {"ca_file": "t-ca.crt", "cert_file": "t-server.crt", "key_file": "t-ca.key"})", plugin, "",
         "error: mqtt.tls.key_file: " + dir + "/t-ca.key: not the key of the certificate in " + dir + "/t-server.crt"},
        {"", dir + "/lib/none.so", "", "error: plugin: cannot load plug-in"},
        {R"(, "commands": true)", plugin, "", "error: mqtt.commands: true without a writable range"},
        {R"(, "writable": [[1, 2]])", plugin, "", "error: mqtt.writable: ranges without \"commands\": true"},
    };
    for (const auto& c : cases) {
        const auto f = gateway_findings(c.mqtt, c.plugin, c.device_extra);
        std::string all;
        for (const auto& one : f)
            all += one.Line() + "\n";
        // Guards f[0] below and ensures that one broken setting does not set off further findings.
        ASSERT_EQ(f.size(), 1u) << c.line << "\n" << all;
        EXPECT_TRUE(f[0].error);
        // Compares the start only, so the plug-in row need not spell out the rest of the message.
        EXPECT_EQ(f[0].Line().rfind(c.line, 0), 0u) << f[0].Line();
    }
}

// Ids the run changes for discovery: one warning each, saying what it made
// of them; the run takes them (only --strict fails).
TEST_F(Check, DiscoveryIdsTheRunChangesAreToldOneLineEach)
{
    const char* plugin = std::getenv("FENTRA_PLUGIN");
    // The plug-in must be given, as a load failure would add a finding of its own to each row.
    ASSERT_NE(plugin, nullptr);
    // The ending shared by the warnings, which names the characters that are kept.
    const char* const kRule = " (Home Assistant takes only a-z, A-Z, 0-9, _ and -)";
    // A replaced character becomes one underscore, also when it takes several bytes in UTF-8:
    // "Halle Süd" turns into "Halle_S_d". In the same row "T 1" becomes "T_1" and is reported,
    // while "T_2" is already valid and gives no line.
    const struct {
        std::string mqtt;
        std::string device_extra;
        std::vector<std::string> lines;
    } cases[] = {
        {R"(, "discovery": true, "gateway": "gw.1")", "",
         {std::string("warning: mqtt.gateway: \"gw.1\" goes into discovery topics and unique_id as \"gw_1\"") + kRule}},
        {R"(, "discovery": true, "gateway": "Halle Süd")",
         R"(, "rules": [{"id": "T 1", "signal": "温度值", "limit": 25}, {"id": "T_2", "signal": "温度值", "limit": 26}])",
         {std::string("warning: mqtt.gateway: \"Halle Süd\" goes into discovery topics and unique_id as \"Halle_S_d\"") + kRule,
          std::string("warning: device 42: alarm id: \"T 1\" goes into discovery topics and unique_id as \"T_1\"") + kRule}},
        {R"(, "gateway": "gw.1")", "", {}}, // no discovery: nothing changed
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        for (const auto& f : gateway_findings(c.mqtt, plugin, c.device_extra)) {
            // A changed id is never an error in these rows, since the ids remain distinct after
            // the change.
            EXPECT_FALSE(f.error) << f.Line();
            lines.push_back(f.Line());
        }
        // Comparing the whole lists pins number and order too, and for the row without discovery
        // it demands that nothing is reported.
        EXPECT_EQ(lines, c.lines) << c.mqtt;
    }
    // Two ids that become one: an error, as one entity would replace the other.
    const auto f = gateway_findings(R"(, "discovery": true)", plugin,
                                    R"(, "rules": [{"id": "T.1", "signal": "温度值", "limit": 25}, {"id": "T_1", "signal": "温度值", "limit": 26}])");
    // "T.1" is changed to "T_1", which gives the warning, and then meets the other rule's
    // unchanged "T_1", which gives the error. The unchanged id has no warning of its own, hence
    // two findings and not three.
    ASSERT_EQ(f.size(), 2u);
    EXPECT_FALSE(f[0].error);
    EXPECT_TRUE(f[1].error);
    EXPECT_EQ(f[1].Line(), "error: device 42: alarm id: \"T_1\" and \"T.1\" both go into discovery as \"T_1\": "
                           "one entity would replace the other");
}
