/*
 * Works out what each device would make of its settings and threshold file, and reports that
 * together with whatever would be ignored, misread or refused. CheckDevices runs a DeviceChecker
 * per device: the mode read from b_mode decides which tables count, the threshold file is then
 * read, and its [AI] entries reach the mode 1 check through ai_, while modes 3 and 5 take
 * thresholdSetting. That order matters, since the mode 1 check only sees what the file step has
 * stored. PrintCheck writes the collected lines and turns the counts into an exit status.
 * Mode5Thresholds and FindThresholdFile need no checker and can be called on their own.
 */
#include "gateway/check/SettingsCheck.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "gateway/cli/Suggest.h"
#include "gateway/history/Record.h"
#include "unidata/UniDataDevice.h"

namespace gateway {

// Also a file name: a threshold file called this serves a device that has none under its data id,
// see FindThresholdFile.
const char* const kDeviceType = "fentra_m4";

namespace {

namespace fs = std::filesystem;

// Section names are compared letter for letter, so [ai] counts as an unknown section.
const char* const kSectionAi = "AI";
const char* const kSectionAlarm = "ALARM";

// A mode-5 threshold group: its three keys and its alarm-id suffix.
struct Group {
    const char* name;
    const char* value_key;
    const char* recover_key;
    const char* level_key;
    // Appended to the row's ID to form the alarm id: ID "7" in group up2 gives "7002".
    const char* suffix;
    // True when the recover value belongs at or below the threshold, false when it belongs at or
    // above it.
    bool upper;
};
// Shared by Mode5Row and Mode5Thresholds, so the check and the list agree on the groups. The keys
// must match the settings letter for letter, "Reconver" included.
const Group kGroups[] = {
    {"up", "UpValue", "UpReconverValue", "UpAlarmLevel", "001", true},
    {"up2", "Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002", true},
    {"low", "LowValue", "LowReconverValue", "LowAlarmLevel", "003", false},
    {"low2", "Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004", false},
};
// In the order in which Mode3 joins them into the alarm id.
const char* const kMode3Fields[] = {"NMAlarmID", "ID", "SignalNumber"};

// One decimal after ToResolution. A number too long for the buffer is cut at 31 characters, not
// written past its end.
std::string num(double v)
{
    char buf[32];
    (void)std::snprintf(buf, sizeof(buf), "%.1f", ToResolution(v));
    return buf;
}

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

// "; did you mean \"x\"?" for the nearest known name, or "".
std::string did_you_mean(const std::string& word, const std::vector<std::string>& known)
{
    const std::string near = Nearest(word, known);
    return near.empty() ? std::string() : "; did you mean " + in_quotes(near) + "?";
}

// Findings and report lines of one device.
class DeviceChecker {
public:
    // Keeps references to config and device and a pointer to out, so all three must outlive the
    // checker. The data id is set here and so is there even when Run stops early.
    DeviceChecker(const GatewayConfig& config, const DeviceConfig& device, DeviceCheck* out)
        : config_(config), dev_(device), out_(out),
          who_("device " + std::to_string(device.data_id))
    {
        out_->data_id = device.data_id;
    }

    void Run();

private:
    void Warn(const std::string& where, const std::string& text) { Add(false, where, text); }
    void Error(const std::string& where, const std::string& text) { Add(true, where, text); }
    // Puts the device in front of the place, as in "device 7: limits.x"; an empty place leaves
    // just "device 7".
    void Add(bool error, const std::string& where, const std::string& text)
    {
        out_->findings.push_back({error, who_ + (where.empty() ? "" : ": " + where), text});
    }
    // The indent sets the line under the device's heading, which Run adds without one.
    void Say(const std::string& line) { out_->report.push_back("  " + line); }

    void UnknownKeys(const Json::Value& obj, const std::string& where,
                     const std::vector<std::string>& known);
    int ReadMode();
    void DescribeMode(int mode);
    std::string FindThresholdFile(std::vector<std::string>* tried) const;
    void ReadThresholdFile(int mode);
    bool TextOf(const Json::Value& v, const std::string& where, std::string* text);
    bool NumberOf(const Json::Value& v, const std::string& where, bool integer, double* read);
    void Mode1();
    void Mode3();
    void Mode5();
    void Mode5Row(const std::string& name, const Json::Value& row,
                  std::map<std::string, std::string>* watched);
    void HostChecks(int mode);

    const GatewayConfig& config_;
    const DeviceConfig& dev_;
    // Not owned; CheckDevices holds it.
    DeviceCheck* out_;
    std::string who_;
    const Json::Value& settings() const { return dev_.settings; }
    // Filled by ReadThresholdFile in mode 1 only, and read by Mode1. It stays empty when the file
    // is missing, is a .yaml or does not parse.
    std::map<std::string, std::pair<std::string, std::string>> ai_; // AI key -> (signal id, name)
};

// Warns of each key in obj that is not in known, and names the nearest known one if there is one.
// Nothing fails by it.
void DeviceChecker::UnknownKeys(const Json::Value& obj, const std::string& where,
                                const std::vector<std::string>& known)
{
    // getMemberNames may be called on an object or null only, so another type has to stop here; it
    // gives no warning of its own.
    if (!obj.isObject())
        return;
    for (const std::string& key : obj.getMemberNames()) {
        bool ok = false;
        for (const auto& k : known)
            ok = ok || k == key;
        if (ok)
            continue;
        std::string path = where;
        path += ".";
        path += key;
        Warn(path, "unknown key, not read" + did_you_mean(key, known));
    }
}

// The text form the device takes of a value; false (an error) for an object
// or an array, which the JSON library refuses to convert.
bool DeviceChecker::TextOf(const Json::Value& v, const std::string& where, std::string* text)
{
    if (v.isObject() || v.isArray()) {
        Error(where, "an object or array where a number or text is expected: the configuration fails");
        return false;
    }
    *text = v.asString();
    // A null would come out as an empty text, which is why the callers test for null beforehand.
    return true;
}

// A number slot: the device converts the text form with atof or atoi. Warns
// when what it reads is not what was written.
bool DeviceChecker::NumberOf(const Json::Value& v, const std::string& where, bool integer, double* read)
{
    // False only for an object or array. A doubtful value still gives true and sets *read to what
    // the device would get, so the caller can go on with the real outcome: the text "12abc" in a
    // whole-number slot warns and reads as 12.
    std::string text;
    if (!TextOf(v, where, &text))
        return false;
    // As the device converts: a text that is no number gives 0.
    *read = integer ? std::atoi(text.c_str()) : std::atof(text.c_str()); // NOLINT(cert-err34-c)
    // Warned of even when the text is a proper number. A boolean's text is "true" or "false",
    // which converts to 0 either way.
    if (v.isString() || v.isBool()) {
        Warn(where, std::string(v.isBool() ? "a boolean" : "the text " + in_quotes(text)) +
                        " where a number is expected: read as " +
                        (integer ? std::to_string(static_cast<int>(*read)) : num(*read)) +
                        "; write a number");
    } else if (integer && v.isDouble() && std::floor(v.asDouble()) != v.asDouble()) {
        // 5.7 in a whole-number slot is read as 5, since atoi stops at the point; 5.0 passes
        // without a word. Fifteen digits show the value as it was written, without the binary
        // rounding tail.
        char shown[32];
        (void)std::snprintf(shown, sizeof(shown), "%.15g", v.asDouble());
        Warn(where, std::string(shown) + " is read as the whole number " +
                        std::to_string(static_cast<int>(*read)));
    }
    return true;
}

// Gives the mode the device will run in; a missing, null or unusable b_mode means mode 1. An
// object or array gives -1, with the error already added, and Run goes no further.
int DeviceChecker::ReadMode()
{
    // Looking up a missing key in a const value gives a null value, so this reference is valid
    // even before isMember is asked.
    const Json::Value& app = settings()["appSetting"];
    if (!settings().isMember("appSetting")) {
        Say("b_mode not given: the device keeps mode 1");
        return unidata::kModeIniSignals;
    }
    if (!app.isObject()) {
        Warn("settings.appSetting", "not an object: b_mode is not read, the device keeps mode 1");
        return unidata::kModeIniSignals;
    }
    UnknownKeys(app, "settings.appSetting", {"b_mode"});
    const Json::Value& mode = app["b_mode"];
    if (!app.isMember("b_mode") || mode.isNull()) {
        // A null that somebody wrote gets a warning; a key left out is normal and only gets a
        // report line.
        if (app.isMember("b_mode"))
            Warn("settings.appSetting.b_mode", "null is ignored: the device keeps mode 1");
        else
            Say("b_mode not given: the device keeps mode 1");
        return unidata::kModeIniSignals;
    }
    double read = 0;
    if (!NumberOf(mode, "settings.appSetting.b_mode", true, &read))
        return -1;
    const int m = static_cast<int>(read);
    // An unknown number such as 2 is warned of but still returned, so the later steps can say what
    // is ignored in that mode.
    if (m != 0 && m != unidata::kModeIniSignals && m != unidata::kModeAlarmIds &&
        m != unidata::kModeFourLevel)
        Warn("settings.appSetting.b_mode",
             std::to_string(m) + " selects no mode: the device runs no threshold checks of its own "
                                 "(modes are 0, 1, 3 and 5)");
    return m;
}

void DeviceChecker::DescribeMode(int mode)
{
    switch (mode) {
    case unidata::kModeIniSignals:
        Say("mode 1: each round the values named in the threshold file's [AI] section go to the "
            "host's limits (\"limits\") and change reports (\"reports\")");
        break;
    case unidata::kModeAlarmIds:
        Say("mode 3: alarm id texts and signal names are taken from thresholdSetting into the log; "
            "no check runs round by round");
        break;
    case unidata::kModeFourLevel:
        Say("mode 5: up to four thresholds per signal from thresholdSetting (up, up2, low, low2), "
            "each raised at its value and cleared at its recover value, checked every round");
        break;
    case 0:
        Say("mode 0: no threshold checks of the device; the threshold file's [ALARM] section is "
            "still read and the host's rules still run");
        break;
    default:
        // Reached by numbers that ReadMode has already warned about.
        Say("mode " + std::to_string(mode) + ": selects nothing, like mode 0");
    }
}

std::string DeviceChecker::FindThresholdFile(std::vector<std::string>* tried) const
{
    // The qualifier is needed: the member of the same name hides the free function, and a bare
    // call would look no further than the class.
    return gateway::FindThresholdFile(config_.workdir, dev_.data_id, tried);
}

// Runs in each mode, because the [ALARM] section is required in all of them; only mode 1 goes on
// to the [AI] entries.
void DeviceChecker::ReadThresholdFile(int mode)
{
    std::vector<std::string> tried;
    const std::string rel = FindThresholdFile(&tried);
    if (rel.empty()) {
        // With nothing found, tried holds all 8 paths: 2 folders, 2 names, 2 extensions. For data
        // id 7, entry 0 is "./ini/7.yaml" and entry 3 "./ini/fentra_m4.ini", which leaves the 6 of
        // the message. A change to the search list has to be followed here.
        Warn("threshold file", "none found in " + config_.workdir + " (looked for " + tried[0] +
                                   ", " + tried[3] + " and 6 more): no [AI] signals or [ALARM] texts" +
                                   (mode == unidata::kModeIniSignals ? "; mode 1 checks nothing" : ""));
        return;
    }
    // Tidies the path as text, without touching the disk: "/srv/gw" and "./ini/7.ini" become
    // "/srv/gw/ini/7.ini".
    const std::string path = (fs::path(config_.workdir) / rel).lexically_normal().string();
    // As .yaml is tried before .ini, a 7.yaml keeps a 7.ini beside it from being found.
    if (unidata::ends_with(rel, ".yaml")) {
        Warn("threshold file", rel + " is chosen but never read (a .yaml file only ends the "
                                     "search): no tables from a file");
        return;
    }
    Say("threshold file: " + rel + " (" + path + ")");
    boost::property_tree::ptree tree;
    // read_ini throws for a file it cannot open, for a malformed line and for a repeated section
    // or key. Caught here, it costs this device its tables but not the rest of the check.
    try {
        boost::property_tree::ini_parser::read_ini(path, tree);
    } catch (const boost::property_tree::ini_parser_error& e) {
        Error("threshold file", std::string(e.what()) + ": the configuration fails");
        return;
    }
    for (const auto& section : tree) {
        const std::string& name = section.first;
        if (name == kSectionAi || name == kSectionAlarm)
            continue;
        const std::string near = Nearest(name, {kSectionAi, kSectionAlarm});
        std::string where = rel;
        where += " [" + name + "]";
        Warn(where, "unknown section, not read" +
                        (near.empty() ? std::string() : "; did you mean [" + near + "]?"));
    }
    // The optional form gives an empty result for a missing section, where get_child would throw.
    const auto alarm = tree.get_child_optional(kSectionAlarm);
    if (!alarm || alarm->empty())
        Error(rel, "no [ALARM] section with an entry: the configuration fails in every mode");
    else
        Say("  [ALARM]: " + std::to_string(alarm->size()) + " alarm text(s)");
    const auto ai = tree.get_child_optional(kSectionAi);
    if (mode != unidata::kModeIniSignals) {
        if (ai)
            Say("  [AI]: not read in this mode");
        return;
    }
    // Only mode 1 gets this far, so a missing [AI] section is an error here and no more than a
    // missing report line in the other modes.
    if (!ai || ai->empty()) {
        Error(rel, "no [AI] section with an entry: mode 1 fails to configure");
        return;
    }
    for (const auto& entry : *ai) {
        const std::string& key = entry.first;
        const std::string value = entry.second.data();
        // Stored before the warnings below, so that even a doubtful entry is listed by Mode1 and
        // its ids count as known for limits and reports.
        ai_[key] = unidata::split_first_comma(value);
        std::string where = rel;
        where += " [AI] " + key;
        if (!IsRecordSignal(key)) {
            Warn(where, "not a published value (" + std::string(kSignalTemperature) + " or " +
                            kSignalHumidity + "): never checked" + did_you_mean(key, {kSignalTemperature, kSignalHumidity}));
        }
        if (value.find(',') == std::string::npos)
            Warn(where, "no comma: " + in_quotes(value) + " is taken as both the signal id and the name");
    }
}

// Goes both ways: first from each [AI] signal to the limit and report that apply to it, then from
// each limit and report back to a signal. The second pass finds the settings that nothing would
// ever use.
void DeviceChecker::Mode1()
{
    for (const auto& [key, pair] : ai_) {
        const std::string alarm = unidata::alarm_form_id(pair.first);
        std::string l = "  " + key;
        l += ": signal id " + pair.first;
        l += " (" + pair.second + "), alarm id " + alarm;
        // Limits are looked up by the alarm form of the id only.
        const auto limit = dev_.limits.find(alarm);
        l += limit == dev_.limits.end() ? ", no limit"
                                        : ", alarm above " + num(limit->second.limit) + " level " +
                                              std::to_string(limit->second.level);
        // Reports, unlike limits, may be given under the signal id or under its alarm form.
        const bool report = dev_.reports.count(pair.first) || dev_.reports.count(alarm);
        Say(l + (report ? ", change reports on" : ", no change reports"));
    }
    std::vector<std::string> alarms, signals;
    for (const auto& [key, pair] : ai_) {
        alarms.push_back(unidata::alarm_form_id(pair.first));
        signals.push_back(pair.first);
    }
    // With no [AI] entries the list of alarm ids is empty, and each limit is warned of.
    for (const auto& [id, limit] : dev_.limits) {
        bool used = false;
        for (const auto& a : alarms)
            used = used || a == id;
        if (!used) {
            Warn("limits." + id, "no [AI] signal has this alarm id: never checked" + did_you_mean(id, alarms));
        }
    }
    // Holds both forms of each id, as either is accepted, so the suggestion can come from either
    // too.
    std::vector<std::string> report_ids = signals;
    report_ids.insert(report_ids.end(), alarms.begin(), alarms.end());
    for (const auto& [id, setting] : dev_.reports) {
        bool used = false;
        for (const auto& s : report_ids)
            used = used || s == id;
        if (!used) {
            Warn("reports." + id, "no [AI] signal has this id: never reported" + did_you_mean(id, report_ids));
        }
    }
}

// Shows the alarm id text each row would give. Faults in a row are warned of, yet the row is still
// listed with what is left of it.
void DeviceChecker::Mode3()
{
    const Json::Value& rows = settings()["thresholdSetting"];
    if (!rows.isObject()) {
        Warn("settings.thresholdSetting", "missing or not an object: no alarm ids");
        return;
    }
    const std::vector<std::string> known = {"SignalName", "NMAlarmID", "ID", "SignalNumber"};
    for (const std::string& name : rows.getMemberNames()) {
        const Json::Value& row = rows[name];
        const std::string where = "settings.thresholdSetting." + name;
        if (!row.isObject()) {
            Warn(where, "not an object: skipped");
            continue;
        }
        UnknownKeys(row, where, known);
        std::string alarm_id, text;
        // The separator follows each field, filled or not, so the positions stay fixed: NMAlarmID
        // 12, ID 7 and no SignalNumber give "12;7;;".
        for (const char* field : kMode3Fields) {
            if (row[field].isNull())
                Warn(where, std::string(field) + " missing: its field of the alarm id is empty");
            else if (TextOf(row[field], where + "." + field, &text))
                alarm_id += text;
            alarm_id += ";";
        }
        std::string signal;
        // The result can be ignored: a value that cannot be converted has added its error and
        // leaves signal empty, and the line then goes without it.
        if (!row["SignalName"].isNull())
            TextOf(row["SignalName"], where + ".SignalName", &signal);
        std::string l = "  " + name;
        l += ": alarm id " + alarm_id;
        if (!signal.empty())
            l += ", signal " + signal;
        Say(l);
    }
}

// Checks one row and lists each complete group. watched carries the signals of the earlier rows,
// which is how two rows for one signal are noticed.
void DeviceChecker::Mode5Row(const std::string& name, const Json::Value& row,
                             std::map<std::string, std::string>* watched)
{
    const std::string where = "settings.thresholdSetting." + name;
    std::vector<std::string> known = {"ID", "SignalName"};
    for (const Group& g : kGroups)
        known.insert(known.end(), {g.value_key, g.recover_key, g.level_key});
    UnknownKeys(row, where, known);
    std::string id, signal;
    // The order of the tests matters: null is ruled out first, then the text is taken, and only
    // then is it tested for being empty.
    if (row["ID"].isNull() || !TextOf(row["ID"], where + ".ID", &id) || id.empty()) {
        Warn(where, "no ID: the row is skipped");
        return;
    }
    if (row["SignalName"].isNull() || !TextOf(row["SignalName"], where + ".SignalName", &signal) ||
        signal.empty()) {
        Warn(where, "no SignalName: the row is skipped");
        return;
    }
    // No return here: the groups are still looked at, so the row's other mistakes show in the same
    // run.
    if (!IsRecordSignal(signal)) {
        Warn(where + ".SignalName", in_quotes(signal) + " is not a published value: never checked" + did_you_mean(signal, {kSignalTemperature, kSignalHumidity}));
    }
    // Rows arrive sorted by name as text, so "row10" comes before "row9" and row9 wins. The
    // contest is per group: a later row that has only the low keys leaves the earlier row's up
    // group in force.
    const auto earlier = watched->find(signal);
    if (earlier != watched->end())
        Warn(where, "watches " + signal + " like row " + earlier->second +
                        ": for each group the row whose name sorts later wins");
    (*watched)[signal] = name;
    // Counts keys, not complete groups: a row with one half-filled group gets the warning for that
    // group and not also the one at the end.
    int given = 0;
    for (const Group& g : kGroups) {
        const char* keys[] = {g.value_key, g.recover_key, g.level_key};
        int present = 0;
        for (const char* k : keys)
            present += row[k].isNull() ? 0 : 1;
        given += present;
        if (present == 0)
            continue;
        // A group works only with all three keys; one left out altogether is normal and passes
        // silently.
        if (present < 3) {
            Warn(where, std::string("group ") + g.name + " needs " + g.value_key + ", " + g.recover_key +
                            " and " + g.level_key + ": not used");
            continue;
        }
        double value = 0, recover = 0, level = 0;
        // Stops at the first value that is an object or array, which has its error by then; the
        // row's other groups are still checked.
        if (!NumberOf(row[g.value_key], where + "." + g.value_key, false, &value) ||
            !NumberOf(row[g.recover_key], where + "." + g.recover_key, false, &recover) ||
            !NumberOf(row[g.level_key], where + "." + g.level_key, true, &level))
            continue;
        // With UpValue 30 and a recover value of 32, a reading of 31 is both high enough to raise
        // the alarm and low enough to clear it. Equal values pass; for the low groups the
        // comparison is turned round.
        if (g.upper ? recover > value : recover < value)
            Warn(where + "." + g.recover_key,
                 num(recover) + (g.upper ? " above " : " below ") + g.value_key + " " + num(value) +
                     ": between the two the alarm is raised and cleared in turn");
        std::string l = "  " + signal;
        l += std::string(" ") + g.name + " " + num(value);
        l += " (clears at " + num(recover) + ") level " + std::to_string(static_cast<int>(level));
        l += ", alarm " + id + g.suffix;
        Say(l);
    }
    if (given == 0)
        Warn(where, "no threshold group (UpValue, Up2Value, LowValue, Low2Value with their "
                    "recover values and levels): the row checks nothing");
}

void DeviceChecker::Mode5()
{
    const Json::Value& rows = settings()["thresholdSetting"];
    if (!rows.isObject()) {
        Warn("settings.thresholdSetting", "missing or not an object: no thresholds are checked");
        return;
    }
    // Lives across all rows of the device, so that each row is compared with the ones before it.
    std::map<std::string, std::string> watched;
    for (const std::string& name : rows.getMemberNames()) {
        if (!rows[name].isObject())
            Warn("settings.thresholdSetting." + name, "not an object: skipped");
        else
            Mode5Row(name, rows[name], &watched);
    }
}

// The rules are listed in any mode, while limits and reports take effect in mode 1 alone and are
// warned of elsewhere.
void DeviceChecker::HostChecks(int mode)
{
    for (const rule_value& r : dev_.rules)
        Say("  rule " + r.id + ": alarm while " + r.name + (r.above ? " above " : " below ") +
            num(r.limit) + ", every round");
    if (mode != unidata::kModeIniSignals && !dev_.limits.empty())
        Warn("limits", "acted on in mode 1 only: never checked in mode " + std::to_string(mode));
    if (mode != unidata::kModeIniSignals && !dev_.reports.empty())
        Warn("reports", "acted on in mode 1 only: never reported in mode " + std::to_string(mode));
}

// Runs the steps in the order they depend on each other: the mode first, then the threshold file,
// then the check that belongs to the mode.
void DeviceChecker::Run()
{
    // Expects dev_.port to name a port of the configuration.
    const PortConfig* port = config_.Port(dev_.port);
    const ModbusLink& l = port->options.link;
    // The link reads in the usual short form: 9600 baud, 8 data bits, parity N and 1 stop bit show
    // as "9600 8N1".
    out_->report.push_back(who_ + " on " + dev_.port + " (" + l.port + " " + std::to_string(l.baud) + " " +
        std::to_string(l.data_bits) + l.parity + std::to_string(l.stop_bits) + "), slave " +
        std::to_string(dev_.slave) + ", polled every " + std::to_string(dev_.poll_ms) + " ms");
    UnknownKeys(settings(), "settings", {"appSetting", "thresholdSetting"});
    const int mode = ReadMode();
    // Without a usable mode nothing further can be judged; the heading and the error are already
    // stored.
    if (mode < 0)
        return;
    DescribeMode(mode);
    // Has to come before Mode1, which works from the ai_ entries stored here.
    ReadThresholdFile(mode);
    if (mode != unidata::kModeAlarmIds && mode != unidata::kModeFourLevel &&
        settings().isMember("thresholdSetting"))
        Warn("settings.thresholdSetting", "read in modes 3 and 5 only: ignored in mode " +
                                              std::to_string(mode));
    if (mode == unidata::kModeIniSignals)
        Mode1();
    else if (mode == unidata::kModeAlarmIds)
        Mode3();
    else if (mode == unidata::kModeFourLevel)
        Mode5();
    HostChecks(mode);
}

} // namespace

std::string CheckFinding::Line() const
{
    // Gives, for instance, "warning: device 7: limits.x: ..." with the device part already inside
    // where.
    return std::string(error ? "error: " : "warning: ") + where + ": " + text;
}

std::vector<DeviceCheck> CheckDevices(const GatewayConfig& config)
{
    std::vector<DeviceCheck> out;
    for (const DeviceConfig& d : config.devices) {
        out.emplace_back();
        // The pointer into out is used only within this turn: the next emplace_back may move the
        // elements, and the checker is gone by then.
        DeviceChecker(config, d, &out.back()).Run();
    }
    return out;
}

// Prints the gateway's findings first, then for each device its report followed by its findings,
// and returns the exit status.
int PrintCheck(const GatewayConfig& config, const std::vector<CheckFinding>& gateway,
               const std::vector<DeviceCheck>& checks, bool strict, std::FILE* out)
{
    (void)std::fprintf(out, "gateway file %s: %zu port(s), %zu device(s); working folder %s\n",
                 config.file.c_str(), config.ports.size(), config.devices.size(),
                 config.workdir.c_str());
    // The joined token text is a temporary that lasts until the fprintf call is over, so its
    // c_str() is valid there.
    if (config.http)
        (void)std::fprintf(out, "http: listens on %s, %s, %s\n", config.http->listen.c_str(),
                           config.http->token_file.empty() ? "no token"
                                                           : ("token from " + config.http->token_file).c_str(),
                           config.http->tls.on ? "TLS" : "no TLS");
    size_t errors = 0, warnings = 0;
    for (const CheckFinding& f : gateway) {
        (void)std::fprintf(out, "%s\n", f.Line().c_str());
        // The conditional picks the counter itself, not a copy of it, so the increment lands in
        // errors or warnings.
        ++(f.error ? errors : warnings);
    }
    for (const DeviceCheck& c : checks) {
        for (const std::string& l : c.report)
            (void)std::fprintf(out, "%s\n", l.c_str());
        for (const CheckFinding& f : c.findings) {
            (void)std::fprintf(out, "%s\n", f.Line().c_str());
            ++(f.error ? errors : warnings);
        }
    }
    (void)std::fprintf(out, "check: %zu error(s), %zu warning(s)%s\n", errors, warnings,
                 errors == 0 && warnings == 0 ? ", nothing to mend" : "");
    // Two warnings and no error give 0, or 1 when strict is set; an error gives 1 in both cases.
    return errors > 0 || (strict && warnings > 0) ? 1 : 0;
}

// Lists the thresholds mode 5 would use, at most one per signal and group. Unusable rows and
// incomplete groups are left out without a word, as Mode5Row is the one that warns; any other mode
// gives an empty list.
std::vector<ThresholdLine> Mode5Thresholds(const Json::Value& settings)
{
    std::vector<ThresholdLine> out;
    const Json::Value& app = settings["appSetting"];
    const Json::Value& rows = settings["thresholdSetting"];
    if (!app.isObject() || !rows.isObject() || app["b_mode"].isObject() || app["b_mode"].isArray())
        return out;
    // As the device converts a number slot: its text form through atoi/atof.
    auto number = [](const Json::Value& v, bool integer) {
        // The empty text converts to 0 and avoids asString, which throws for an object or array.
        const std::string text = v.isObject() || v.isArray() ? std::string() : v.asString();
        return integer ? std::atoi(text.c_str()) : std::atof(text.c_str()); // NOLINT(cert-err34-c)
    };
    // A missing or null b_mode converts to 0 here, which is not mode 5 either.
    if (number(app["b_mode"], true) != unidata::kModeFourLevel)
        return out;
    for (const std::string& name : rows.getMemberNames()) { // sorted: a later row replaces
        const Json::Value& row = rows[name];
        // Rules out objects and arrays before asString is called. A null passes as convertible and
        // becomes an empty text, which the next test drops.
        if (!row.isObject() || !row["ID"].isConvertibleTo(Json::stringValue) ||
            !row["SignalName"].isConvertibleTo(Json::stringValue))
            continue;
        const std::string id = row["ID"].asString();
        const std::string signal = row["SignalName"].asString();
        if (id.empty() || !IsRecordSignal(signal))
            continue;
        for (const Group& g : kGroups) {
            if (row[g.value_key].isNull() || row[g.recover_key].isNull() || row[g.level_key].isNull())
                continue;
            ThresholdLine t{signal, g.name, number(row[g.value_key], false), number(row[g.recover_key], false),
                            static_cast<int>(number(row[g.level_key], true)), id + g.suffix};
            // A later row takes over the earlier line in its place, so the list keeps the order in
            // which each signal and group first came up.
            auto same = std::find_if(out.begin(), out.end(), [&](const ThresholdLine& o) {
                return o.signal == signal && o.group == g.name;
            });
            if (same != out.end())
                *same = std::move(t);
            else
                out.push_back(std::move(t));
        }
    }
    return out;
}

// Gives the first existing path, relative to workdir and starting with "./ini/", or "" when there
// is none. The order of the loops is the order of preference.
std::string FindThresholdFile(const std::string& workdir, uint32_t data_id,
                              std::vector<std::string>* tried)
{
    const std::string id = std::to_string(data_id);
    const std::string type = kDeviceType;
    // For data id 7 the first four are 7.yaml, 7.ini, fentra_m4.yaml and fentra_m4.ini in ./ini/,
    // then the same names in ./ini/corvan/. So a shared file in ./ini/ comes before the device's
    // own file in the subfolder.
    for (const char* dir : {"./ini/", "./ini/corvan/"})
        for (const std::string& name : {id, type})
            for (const char* ext : {".yaml", ".ini"}) {
                std::string rel = dir + name;
                rel += ext;
                // Noted before the test, so on success the last entry is the path that was found.
                // The list is optional and may be null.
                if (tried)
                    tried->push_back(rel);
                // With an error code, a path that cannot be examined counts as not there instead
                // of throwing.
                std::error_code ec;
                if (fs::exists(fs::path(workdir) / rel, ec))
                    return rel;
            }
    return "";
}

} // namespace gateway
