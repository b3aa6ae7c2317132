/*
 * Turns the text of a gateway file into a GatewayConfig, or into one error line that places the
 * first fault found. LoadGatewayFile reads the bytes and passes them, with the file's folder, to
 * ParseGatewayText, which looks for comments, parses strict JSON and then runs the parse functions
 * over one shared Checker. Each of them returns false at a fault, and the && and || chains carry
 * that up before a later check can replace the error. Ports are read before devices, because a
 * device names its port. The caller's config is assigned only once everything has passed;
 * DeviceSettings later joins a device's settings with its port's line settings.
 */
#include "gateway/config/GatewayConfig.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include <json/reader.h>

#include "gateway/Utf8.h"
#include "gateway/events/EventSink.h"
#include "gateway/history/Record.h"

namespace gateway {

namespace fs = std::filesystem;

namespace {

// Serves both as the reader's limit and as the number quoted in the error for nesting too deep, so
// the two stay in step.
constexpr int kJsonStackLimit = 64;

// Walks the parsed file, checking each member; the first fault ends the walk
// with "file:line:column: path: what" in error_.
class Checker {
public:
    Checker(const std::string& text, std::string file, std::string base)
        : text_(text), file_(std::move(file)), base_(std::move(base))
    {
    }

    const std::string& Error() const { return error_; }

    // Returns false in every case, so a check can end with "return Fail(...)" or "ok ||
    // Fail(...)". The position is where the value at begins in the text; for a missing member the
    // callers pass the enclosing object, since the member itself has no place. A second call would
    // overwrite the first error, so callers must stop at the first false.
    bool Fail(const Json::Value& at, const std::string& path, const std::string& what)
    {
        error_ = Where(at.getOffsetStart()) + OneLine(path + ": " + what);
        return false;
    }

    // Member names and values are quoted in errors: their control
    // characters are written as escapes, so the error stays one line.
    static std::string OneLine(const std::string& text)
    {
        std::string out;
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable in the error.
            if (c >= 0x20 && c != 0x7F) {
                out += ch;
                continue;
            }
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                // The longest escape is four characters, such as "\x1f", and its closing NUL.
                char esc[8];
                static_cast<void>(std::snprintf(esc, sizeof(esc), "\\x%02x", c));
                out += esc;
            }
        }
        return out;
    }

    std::string Where(ptrdiff_t offset) const
    {
        int line = 1, column = 1;
        const size_t end = offset < 0 ? 0 : std::min(static_cast<size_t>(offset), text_.size());
        for (size_t i = 0; i < end; ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return file_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
    }

    // Every member of obj must be one of the names.
    bool Known(const Json::Value& obj, const std::string& path, const std::set<std::string>& names)
    {
        // The caller must have passed obj through Object first: getMemberNames throws on a value
        // that is neither an object nor null. Names come in sorted order, so with two unknown
        // members the one reported is the first by name, not by place in the file.
        for (const auto& name : obj.getMemberNames())
            if (!names.count(name))
                return Fail(obj[name], path + "." + name, "unknown member");
        return true;
    }

    bool Object(const Json::Value& v, const std::string& path)
    {
        return v.isObject() || Fail(v, path, "must be an object");
    }

    // The shared rule for a member read: if it is absent and not required, out is left alone, so
    // whatever default the caller put there stands. An explicit null counts as absent, because the
    // const lookup gives a null value for both. A wrong value leaves out alone as well.
    bool Text(const Json::Value& obj, const std::string& path, const char* key, bool required,
              std::string& out)
    {
        const Json::Value& v = obj[key];
        if (v.isNull())
            return !required || Fail(obj, path, std::string("member \"") + key + "\" is missing");
        if (!v.isString() || v.asString().empty())
            return Fail(v, path + "." + key, "must be a non-empty string");
        out = v.asString();
        return true;
    }

    bool Path(const Json::Value& obj, const std::string& path, const char* key, bool required,
              std::string& out)
    {
        std::string raw;
        if (!Text(obj, path, key, required, raw))
            return false;
        // Text refuses an empty string, so raw is empty only when an optional member is absent;
        // resolving it then would turn "not given" into the base folder.
        if (!raw.empty())
            out = Resolve(raw);
        return true;
    }

    // Works on the text of the path alone, without touching the disk, so the target need not exist
    // and symbolic links are not followed. With base "/etc/gw", "../run/h.db" becomes
    // "/etc/run/h.db"; an absolute path ignores the base.
    std::string Resolve(const std::string& p) const
    {
        const fs::path path(p);
        fs::path out = (path.is_absolute() ? path : fs::path(base_) / path).lexically_normal();
        // A normalized "dir/" has no file name and loses its trailing slash here; the root has
        // none either and must stay as it is.
        if (!out.has_filename() && out != out.root_path())
            out = out.parent_path(); // "dir/." is "dir"
        return out.string();
    }

    bool Int(const Json::Value& obj, const std::string& path, const char* key, long long lo,
             long long hi, long long& out, bool required = false)
    {
        const Json::Value& v = obj[key];
        if (v.isNull())
            return !required || Fail(obj, path, std::string("member \"") + key + "\" is missing");
        // A whole number written as 9600.0 passes, since isIntegral looks at the value and not the
        // spelling. The isInt64 test must come before asInt64, which throws on a number too large
        // for it; such a number gets the ordinary range error instead.
        if (!v.isIntegral() || (v.isInt64() ? v.asInt64() < lo || v.asInt64() > hi : true))
            return Fail(v, path + "." + key,
                        "must be an integer from " + std::to_string(lo) + " to " +
                            std::to_string(hi));
        out = v.asInt64();
        return true;
    }

    // The int form reads through the wide one. wide starts as out, so an absent member writes the
    // default back unchanged, and a present one was checked against int bounds, so the cast loses
    // nothing.
    bool Int(const Json::Value& obj, const std::string& path, const char* key, int lo, int hi,
             int& out, bool required = false)
    {
        long long wide = out;
        if (!Int(obj, path, key, static_cast<long long>(lo), static_cast<long long>(hi), wide,
                 required))
            return false;
        out = static_cast<int>(wide);
        return true;
    }

    bool Number(const Json::Value& obj, const std::string& path, const char* key, double lo,
                double hi, double& out, bool required = false)
    {
        const Json::Value& v = obj[key];
        if (v.isNull())
            return !required || Fail(obj, path, std::string("member \"") + key + "\" is missing");
        // Both bounds are inclusive, and an integer is accepted as a number too.
        if (!v.isNumeric() || v.asDouble() < lo || v.asDouble() > hi)
            return Fail(v, path + "." + key, "must be a number from " + Num(lo) + " to " + Num(hi));
        out = v.asDouble();
        return true;
    }

    bool Bool(const Json::Value& obj, const std::string& path, const char* key, bool& out)
    {
        const Json::Value& v = obj[key];
        if (v.isNull())
            return true;
        // Only the JSON words true and false pass; 0, 1 and "true" are refused rather than
        // converted.
        if (!v.isBool())
            return Fail(v, path + "." + key, "must be true or false");
        out = v.asBool();
        return true;
    }

private:
    static std::string Num(double d)
    {
        // A stream prints a bound briefly: -3276.8 stays "-3276.8", where std::to_string would
        // write "-3276.800000".
        std::ostringstream s;
        s << d;
        return s.str();
    }

    // A reference, not a copy: the text must outlive the Checker, because Where reads it when a
    // fault is reported.
    const std::string& text_;
    std::string file_;
    std::string base_;
    std::string error_;
};

// Fills port over its defaults, so each member except name and path may be left out. The chain
// stops at the first fault; port may then be half filled, and the caller drops it.
bool parse_port(Checker& c, const Json::Value& p, const std::string& path, PortConfig& port)
{
    if (!c.Object(p, path) ||
        !c.Known(p, path,
                 {"name", "path", "baud", "parity", "data_bits", "stop_bits", "timeout_ms",
                  "gap_ms", "late_guard_ms", "retries", "backoff_after", "backoff_max_ms",
                  "reopen_min_ms", "reopen_max_ms"}))
        return false;
    PortOptions& o = port.options;
    ModbusLink& l = o.link;
    // Parity is a single character in the link but a string in the file, so it is read here first
    // and copied over once it is known to be one of the three letters.
    std::string parity = "N";
    if (!c.Text(p, path, "name", true, port.name) || !c.Path(p, path, "path", true, l.port) ||
        !c.Int(p, path, "baud", 50, 4000000, l.baud) || !c.Text(p, path, "parity", false, parity) ||
        !c.Int(p, path, "data_bits", 5, 8, l.data_bits) ||
        !c.Int(p, path, "stop_bits", 1, 2, l.stop_bits) ||
        !c.Int(p, path, "timeout_ms", 1, 60000, l.response_timeout_ms) ||
        !c.Int(p, path, "gap_ms", 0, 10000, o.gap_ms) ||
        !c.Int(p, path, "late_guard_ms", 0, 60000, o.late_guard_ms) ||
        !c.Int(p, path, "retries", 0, 10, o.retries) ||
        !c.Int(p, path, "backoff_after", 1, 1000, o.backoff_after) ||
        !c.Int(p, path, "backoff_max_ms", 1, 3600000, o.backoff_max_ms) ||
        !c.Int(p, path, "reopen_min_ms", 1, 3600000, o.reopen_min_ms) ||
        !c.Int(p, path, "reopen_max_ms", 1, 3600000, o.reopen_max_ms))
        return false;
    if (parity != "N" && parity != "E" && parity != "O")
        return c.Fail(p["parity"], path + ".parity", "must be \"N\", \"E\" or \"O\"");
    l.parity = parity[0];
    // Compared after both are read, so a file that gives only one of the two is held against the
    // other's default. The error points at the whole port, as either member may be the one to
    // change.
    if (o.reopen_max_ms < o.reopen_min_ms)
        return c.Fail(p, path, "reopen_max_ms is below reopen_min_ms");
    return true;
}

// Appends the rules in file order; no "rules" member means none are added. A rule without "above"
// keeps the default of rule_value, while id, signal and limit must be given.
bool parse_rules(Checker& c, const Json::Value& d, const std::string& path, DeviceConfig& dev)
{
    const Json::Value& rules = d["rules"];
    if (rules.isNull())
        return true;
    if (!rules.isArray())
        return c.Fail(rules, path + ".rules", "must be an array");
    for (Json::ArrayIndex i = 0; i < rules.size(); ++i) {
        const Json::Value& r = rules[i];
        const std::string at = path + ".rules[" + std::to_string(i) + "]";
        rule_value rule;
        double limit = 0;
        if (!c.Object(r, at) || !c.Known(r, at, {"id", "signal", "limit", "above"}) ||
            !c.Text(r, at, "id", true, rule.id) || !c.Text(r, at, "signal", true, rule.name) ||
            !c.Number(r, at, "limit", -1e9, 1e9, limit, true) || !c.Bool(r, at, "above", rule.above))
            return false;
        if (!IsRecordSignal(rule.name))
            return c.Fail(r["signal"], at + ".signal",
                          std::string("must be \"") + kSignalTemperature + "\" or \"" +
                              kSignalHumidity + "\"");
        // The range is checked on the double, then the value is narrowed to float, so 0.1 is
        // stored as the nearest float.
        rule.limit = static_cast<float>(limit);
        dev.rules.push_back(rule);
    }
    return true;
}

bool parse_limits(Checker& c, const Json::Value& d, const std::string& path, DeviceConfig& dev)
{
    const Json::Value& limits = d["limits"];
    if (limits.isNull())
        return true;
    if (!c.Object(limits, path + ".limits"))
        return false;
    // The member name is itself the key into dev.limits, so no separate id is read. "limit" is
    // required in each entry; "level" falls back to the default of ThresholdLimit.
    for (const auto& id : limits.getMemberNames()) {
        const Json::Value& l = limits[id];
        const std::string at = path + ".limits." + id;
        ThresholdLimit limit;
        double value = 0;
        if (!c.Object(l, at) || !c.Known(l, at, {"limit", "level"}) ||
            !c.Number(l, at, "limit", -1e9, 1e9, value, true) ||
            !c.Int(l, at, "level", 0, 1000, limit.level))
            return false;
        limit.limit = static_cast<float>(value);
        dev.limits[id] = limit;
    }
    return true;
}

bool parse_reports(Checker& c, const Json::Value& d, const std::string& path, DeviceConfig& dev)
{
    const Json::Value& reports = d["reports"];
    if (reports.isNull())
        return true;
    if (!c.Object(reports, path + ".reports"))
        return false;
    for (const auto& id : reports.getMemberNames()) {
        const Json::Value& r = reports[id];
        const std::string at = path + ".reports." + id;
        // -1 marks a member as absent; the file cannot produce it, because the ranges below begin
        // at 0. That keeps "delta": 0, which is on with step 0, apart from no delta at all, which
        // is off. An entry {"delta": 0.5} ends with delta on at 0.5, and percent and period off at
        // 0.
        double delta = -1, percent = -1, period = -1;
        if (!c.Object(r, at) || !c.Known(r, at, {"delta", "percent", "period_min"}) ||
            !c.Number(r, at, "delta", 0, 1e9, delta) || !c.Number(r, at, "percent", 0, 1e6, percent) ||
            !c.Number(r, at, "period_min", 0, 1e7, period))
            return false;
        SMDVDevice::BAOSetting s;
        s.delta_on = delta >= 0;
        s.delta = static_cast<float>(delta < 0 ? 0 : delta);
        s.percent_on = percent >= 0;
        s.percent = static_cast<float>(percent < 0 ? 0 : percent);
        s.period_on = period >= 0;
        s.period_min = static_cast<float>(period < 0 ? 0 : period);
        // Nothing reported yet: a period rule reports in the first round, a
        // step rule once the value moves its step away from 0.
        s.last_time = 0;
        s.last_value = 0.0f;
        dev.reports[id] = s;
    }
    return true;
}

// Needs config.ports complete, since the port name is looked up there. Uniqueness of the data id
// and of the slave on its port is left to parse_lists, which sees the other devices.
bool parse_device(Checker& c, const Json::Value& d, const std::string& path,
                  const GatewayConfig& config, DeviceConfig& dev)
{
    // Read wide because a data id may reach 4294967295, beyond a 32-bit int; after the range check
    // the cast to uint32_t is exact.
    long long id = 0;
    if (!c.Object(d, path) ||
        !c.Known(d, path, {"data_id", "port", "slave", "poll_ms", "settings", "rules", "limits", "reports"}) ||
        !c.Int(d, path, "data_id", 0LL, 4294967295LL, id, true) ||
        !c.Text(d, path, "port", true, dev.port) || !c.Int(d, path, "slave", 1, 247, dev.slave) ||
        !c.Int(d, path, "poll_ms", kMinPollMs, kMaxPollMs, dev.poll_ms))
        return false;
    dev.data_id = static_cast<uint32_t>(id);
    if (!config.Port(dev.port))
        return c.Fail(d["port"], path + ".port", "no port named \"" + dev.port + "\"");
    const Json::Value& settings = d["settings"];
    if (!settings.isNull()) {
        if (!c.Object(settings, path + ".settings"))
            return false;
        // DeviceSettings writes its own "serial" over whatever is there, so one given in the file
        // would be lost without a word; it is refused instead.
        if (settings.isMember("serial"))
            return c.Fail(settings["serial"], path + ".settings.serial",
                          "is set by the gateway from the port and the slave");
        dev.settings = settings;
    }
    return parse_rules(c, d, path, dev) && parse_limits(c, d, path, dev) &&
           parse_reports(c, d, path, dev);
}

// Writes straight into sim, so absent members, or no "simulator" at all, keep its defaults. On a
// fault sim may be partly changed, which does no harm because ParseGatewayText then discards the
// whole result.
bool parse_simulator(Checker& c, const Json::Value& root, SimOptions& sim)
{
    const Json::Value& s = root["simulator"];
    if (s.isNull())
        return true;
    const std::string path = "simulator";
    // Goes through the wide reader for the same reason as the data id: the upper bound does not
    // fit a 32-bit int.
    long long seed = sim.seed;
    if (!c.Object(s, path) ||
        !c.Known(s, path, {"period_s", "temp_min", "temp_max", "hum_min", "hum_max", "line_timing",
                           "turnaround_us", "seed", "faults"}) ||
        !c.Int(s, path, "period_s", 1, 86400, sim.period_s) ||
        !c.Number(s, path, "temp_min", -3276.8, 3276.7, sim.temp_min) ||
        !c.Number(s, path, "temp_max", -3276.8, 3276.7, sim.temp_max) ||
        !c.Number(s, path, "hum_min", -3276.8, 3276.7, sim.hum_min) ||
        !c.Number(s, path, "hum_max", -3276.8, 3276.7, sim.hum_max) ||
        !c.Bool(s, path, "line_timing", sim.line_timing) ||
        !c.Int(s, path, "turnaround_us", 0, 1000000, sim.turnaround_us) ||
        !c.Int(s, path, "seed", 0LL, 4294967295LL, seed))
        return false;
    sim.seed = static_cast<unsigned>(seed);
    const Json::Value& f = s["faults"];
    if (f.isNull())
        return true;
    const std::string at = path + ".faults";
    SimFaults& faults = sim.faults;
    return c.Object(f, at) &&
           c.Known(f, at, {"no_reply", "bad_crc", "late_reply", "exception", "wrong_echo", "foreign",
                           "broadcast", "late_ms"}) &&
           c.Number(f, at, "no_reply", 0, 1, faults.no_reply) &&
           c.Number(f, at, "bad_crc", 0, 1, faults.bad_crc) &&
           c.Number(f, at, "late_reply", 0, 1, faults.late_reply) &&
           c.Number(f, at, "exception", 0, 1, faults.exception) &&
           c.Number(f, at, "wrong_echo", 0, 1, faults.wrong_echo) &&
           c.Number(f, at, "foreign", 0, 1, faults.foreign) &&
           c.Number(f, at, "broadcast", 0, 1, faults.broadcast) &&
           c.Int(f, at, "late_ms", 0, 60000, faults.late_ms);
}

// A name the broker sees (a topic level, the client id): UTF-8 text
// without control characters, which the library would cut at a NUL and
// the broker drops or refuses.
bool mqtt_text(Checker& c, const Json::Value& m, const std::string& path, const char* key,
               std::string& out)
{
    if (!c.Text(m, path, key, false, out))
        return false;
    // Also runs when the member is absent, and then checks the default that out already holds.
    if (!ValidUtf8(out))
        return c.Fail(m[key], path + "." + key, "must be UTF-8 text");
    if (HasControl(out))
        return c.Fail(m[key], path + "." + key, "must not hold control characters");
    return true;
}

// A topic level: no wildcards, no level separator, and not a "$" topic,
// which brokers keep for themselves.
bool topic_level(Checker& c, const Json::Value& m, const std::string& path, const char* key,
                 std::string& out, bool slash_ok)
{
    // slash_ok is true for the prefixes, which may span several levels such as "site/a", and false
    // for the gateway's name, which must stay one level.
    if (!mqtt_text(c, m, path, key, out))
        return false;
    if (out.find_first_of(slash_ok ? "+#" : "+#/") != std::string::npos)
        return c.Fail(m[key], path + "." + key,
                      slash_ok ? "must not hold \"+\" or \"#\"" : "must not hold \"+\", \"#\" or \"/\"");
    // Reading out[0] is defined even for an empty string, where it is the closing NUL, so a name
    // left out with an empty default passes.
    if (out[0] == '$')
        return c.Fail(m[key], path + "." + key, "must not begin with \"$\" (the broker's own topics)");
    return true;
}

bool parse_tls(Checker& c, const Json::Value& m, north::MqttTls& tls)
{
    const Json::Value& t = m["tls"];
    if (t.isNull())
        return true;
    const std::string path = "mqtt.tls";
    // The member's presence alone turns TLS on; there is no separate switch. An empty object is
    // still an error, because ca_file is required.
    tls.on = true;
    if (!c.Object(t, path) || !c.Known(t, path, {"ca_file", "cert_file", "key_file", "verify"}) ||
        !c.Path(t, path, "ca_file", true, tls.ca_file) ||
        !c.Path(t, path, "cert_file", false, tls.cert_file) ||
        !c.Path(t, path, "key_file", false, tls.key_file) || !c.Bool(t, path, "verify", tls.verify))
        return false;
    // True when exactly one of the two is given. Both or neither is accepted.
    if (tls.cert_file.empty() != tls.key_file.empty())
        return c.Fail(t, path, "cert_file and key_file go together");
    return true;
}

// Each entry becomes a first and last address, both included, so [7, 7] allows the single address
// 7. Overlapping ranges are kept as written. Without the member the list is left as it was.
bool parse_writable(Checker& c, const Json::Value& m, north::MqttConfig& mqtt)
{
    const Json::Value& w = m["writable"];
    if (w.isNull())
        return true;
    const std::string path = "mqtt.writable";
    if (!w.isArray())
        return c.Fail(w, path, "must be an array of [first, last] address ranges");
    for (Json::ArrayIndex i = 0; i < w.size(); ++i) {
        const Json::Value& r = w[i];
        const std::string at = path + "[" + std::to_string(i) + "]";
        // Evaluated left to right: r is indexed only once it is known to be an array of two, as
        // indexing another kind of value could throw.
        const bool shape = r.isArray() && r.size() == 2 && r[0].isIntegral() && r[1].isIntegral();
        // isInt64 again guards asInt64. Checking first >= 0, last <= 65535 and first <= last
        // bounds both numbers, so asInt below cannot overflow; [100, 50] fails on the last test.
        if (!shape || !r[0].isInt64() || !r[1].isInt64() || r[0].asInt64() < 0 ||
            r[1].asInt64() > 65535 || r[0].asInt64() > r[1].asInt64())
            return c.Fail(r, at, "must be [first, last] with 0 <= first <= last <= 65535");
        mqtt.writable.push_back({r[0].asInt(), r[1].asInt()});
    }
    return true;
}

bool parse_mqtt(Checker& c, const Json::Value& root, GatewayConfig& config)
{
    const Json::Value& m = root["mqtt"];
    if (m.isNull())
        return true;
    const std::string path = "mqtt";
    // Built apart from config and moved in at the end, so config.mqtt is set only by a section
    // that passed as a whole and otherwise stays as it was.
    north::MqttConfig mqtt;
    if (!c.Object(m, path) ||
        !c.Known(m, path,
                 {"host", "port", "client_id", "gateway", "username", "password_file", "tls",
                  "keepalive_s", "topic_prefix", "qos", "stats_interval_s", "backlog_per_s",
                  "discovery", "discovery_prefix", "commands", "writable"}) ||
        !c.Text(m, path, "host", true, mqtt.host) || !c.Int(m, path, "port", 1, 65535, mqtt.port) ||
        !mqtt_text(c, m, path, "client_id", mqtt.client_id) ||
        !topic_level(c, m, path, "gateway", mqtt.gateway, false) ||
        !c.Text(m, path, "username", false, mqtt.username) ||
        !c.Path(m, path, "password_file", false, mqtt.password_file) || !parse_tls(c, m, mqtt.tls) ||
        !c.Int(m, path, "keepalive_s", 5, 65535, mqtt.keepalive_s) ||
        !topic_level(c, m, path, "topic_prefix", mqtt.topic_prefix, true) ||
        !c.Int(m, path, "qos", 0, 2, mqtt.qos) ||
        !c.Int(m, path, "stats_interval_s", 0, 86400, mqtt.stats_interval_s) ||
        !c.Int(m, path, "backlog_per_s", 1, north::kMaxBacklogPerS, mqtt.backlog_per_s) ||
        !c.Bool(m, path, "discovery", mqtt.discovery) ||
        !topic_level(c, m, path, "discovery_prefix", mqtt.discovery_prefix, true) ||
        !c.Bool(m, path, "commands", mqtt.commands) || !parse_writable(c, m, mqtt))
        return false;
    // A username without a password file is accepted; only the reverse is refused.
    if (!mqtt.password_file.empty() && mqtt.username.empty())
        return c.Fail(m, path, "password_file needs a username");
    config.mqtt = std::move(mqtt);
    return true;
}

bool parse_http(Checker& c, const Json::Value& root, GatewayConfig& config)
{
    const Json::Value& h = root["http"];
    if (h.isNull())
        return true;
    const std::string path = "http";
    web::HttpConfig http;
    if (!c.Object(h, path) ||
        !c.Known(h, path,
                 {"listen", "token_file", "tls", "ready_after_s", "max_connections", "request_timeout_s",
                  "idle_timeout_s"}) ||
        !c.Text(h, path, "listen", false, http.listen) ||
        !c.Path(h, path, "token_file", false, http.token_file) ||
        !c.Int(h, path, "ready_after_s", 1, 86400, http.ready_after_s) ||
        !c.Int(h, path, "max_connections", 1, 10000, http.max_connections) ||
        !c.Int(h, path, "request_timeout_s", 1, 3600, http.request_timeout_s) ||
        !c.Int(h, path, "idle_timeout_s", 1, 86400, http.idle_timeout_s))
        return false;
    // Unlike the broker's TLS section, this one takes no CA file, and both the certificate and the
    // key are required once "tls" is present.
    const Json::Value& t = h["tls"];
    if (!t.isNull()) {
        http.tls.on = true;
        if (!c.Object(t, "http.tls") || !c.Known(t, "http.tls", {"cert_file", "key_file"}) ||
            !c.Path(t, "http.tls", "cert_file", true, http.tls.cert_file) ||
            !c.Path(t, "http.tls", "key_file", true, http.tls.key_file))
            return false;
    }
    std::string host, why;
    int port = 0;
    // Runs on the default address too when "listen" is absent, since the loopback test needs the
    // host in either case. The error then points at the http object, there being no member to
    // point at.
    if (!web::SplitListen(http.listen, &host, &port, &why))
        return c.Fail(h["listen"].isNull() ? h : h["listen"], path + ".listen", why);
    // An address other hosts could reach is accepted only with a token file named. Only the name
    // is checked at this point; the file is not opened here.
    if (!web::IsLoopbackHost(host) && http.token_file.empty())
        return c.Fail(h["listen"], path + ".listen",
                      "\"" + http.listen +
                          "\" is not a loopback address: set http.token_file to serve it, or listen on 127.0.0.1");
    config.http = std::move(http);
    return true;
}

// Checks what single entries cannot see: names, data ids and slaves that repeat. Each entry is
// compared with those already stored, so the error lands on the later of two duplicates.
bool parse_lists(Checker& c, const Json::Value& root, GatewayConfig& config)
{
    const Json::Value& ports = root["ports"];
    // A missing member reads as null and fails isArray, so absent, wrong type and empty share one
    // message; a missing one is placed at the root.
    if (!ports.isArray() || ports.empty())
        return c.Fail(ports.isNull() ? root : ports, "ports", "must be a non-empty array");
    for (Json::ArrayIndex i = 0; i < ports.size(); ++i) {
        PortConfig port;
        const std::string path = "ports[" + std::to_string(i) + "]";
        if (!parse_port(c, ports[i], path, port))
            return false;
        if (config.Port(port.name))
            return c.Fail(ports[i]["name"], path + ".name", "repeats port \"" + port.name + "\"");
        config.ports.push_back(port);
    }
    const Json::Value& devices = root["devices"];
    if (!devices.isArray() || devices.empty())
        return c.Fail(devices.isNull() ? root : devices, "devices", "must be a non-empty array");
    // A slave number has to be unique per port only: slave 1 on port "A" and slave 1 on port "B"
    // may stand together. The default slave counts as well, so two devices on one port that both
    // leave it out clash.
    std::set<std::pair<std::string, int>> slaves;
    // Sized once: a grown vector's spare room stays with the run.
    config.devices.reserve(config.devices.size() + devices.size());
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
        DeviceConfig dev;
        const std::string path = "devices[" + std::to_string(i) + "]";
        if (!parse_device(c, devices[i], path, config, dev))
            return false;
        if (config.Device(dev.data_id))
            return c.Fail(devices[i]["data_id"], path + ".data_id", "repeats data id " + std::to_string(dev.data_id));
        // insert reports false in second when the pair was already there, so this one call both
        // tests and records it.
        if (!slaves.insert({dev.port, dev.slave}).second)
            return c.Fail(devices[i], path, "slave " + std::to_string(dev.slave) +
                                                " is already used on port \"" + dev.port + "\"");
        config.devices.push_back(std::move(dev));
    }
    return true;
}

// "Line 3, Column 7" at the start of text, as the JSON reader writes it.
bool read_position(const char* text, long* line, long* column)
{
    // Returns true only when both numbers were read; on false the outputs may already have been
    // written and must not be used. The array sizes include the closing NUL, hence the "- 1"
    // wherever a prefix is compared or skipped.
    static const char kLine[] = "Line ";
    static const char kColumn[] = ", Column ";
    if (std::strncmp(text, kLine, sizeof(kLine) - 1) != 0)
        return false;
    const char* p = text + sizeof(kLine) - 1;
    char* end = nullptr;
    *line = std::strtol(p, &end, 10);
    // strtol leaves end at p when it finds no digits, which is how a missing number is told from a
    // 0.
    if (end == p || std::strncmp(end, kColumn, sizeof(kColumn) - 1) != 0)
        return false;
    p = end + sizeof(kColumn) - 1;
    *column = std::strtol(p, &end, 10);
    return end != p;
}

// "* Line 3, Column 5\n  Missing ',' ..." from the reader, as "file:3:5: Missing ...".
std::string syntax_error(const std::string& file, const std::string& errs)
{
    long line = 0, column = 0;
    // Searching for "Line " skips the "* " before it. The newline is then looked for from that
    // point, so the two belong to the same message.
    const size_t at = errs.find("Line ");
    const size_t nl = errs.find('\n', at == std::string::npos ? 0 : at);
    if (at != std::string::npos && nl != std::string::npos &&
        read_position(errs.c_str() + at, &line, &column)) {
        std::string what = errs.substr(nl + 1);
        // Keeps the first line of the explanation. Without a newline find gives npos, and min
        // turns that into the size, where erase removes nothing; erase at npos would throw.
        what.erase(std::min(what.size(), what.find('\n')));
        what.erase(0, what.find_first_not_of(' '));
        return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what;
    }
    // The fallback when the reader's message has another form: its first line without a position,
    // or "not JSON" when it is empty.
    const std::string first = errs.substr(0, errs.find('\n'));
    return file + ": " + (first.empty() ? "not JSON" : first);
}

// "events": the groups (or single kinds) of events written to the stream;
// without it, every event. What no entry names goes into unwritten_events.
bool parse_events(Checker& c, const Json::Value& root, GatewayConfig& out)
{
    const Json::Value& v = root["events"];
    if (v.isNull())
        return true;
    if (!v.isArray())
        return c.Fail(v, "events", "must be an array of event groups or kinds");
    // Holds kinds, not the names as written, so a group and one of its own kinds can both be
    // listed without effect. An empty array chooses nothing, and every kind then goes into
    // unwritten_events.
    std::set<std::string> chosen;
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        const std::string at = "events[" + std::to_string(i) + "]";
        if (!v[i].isString())
            return c.Fail(v[i], at, "must be a string");
        const std::string name = v[i].asString();
        bool known = false;
        for (const EventGroup& g : EventGroups()) {
            for (const char* kind : g.kinds) {
                // One name may match on three levels: "all" takes each kind of each group, a
                // group's name takes its kinds, and a kind's name just that kind.
                if (name == "all" || name == g.name || name == kind) {
                    chosen.insert(kind);
                    known = true;
                }
            }
        }
        if (!known) {
            std::string groups = "all";
            for (const EventGroup& g : EventGroups())
                groups += std::string(", ") + g.name;
            return c.Fail(v[i], at, "unknown event group or kind \"" + name + "\" (groups: " + groups + ")");
        }
    }
    for (const EventGroup& g : EventGroups())
        for (const char* kind : g.kinds)
            if (!chosen.count(kind))
                out.unwritten_events.emplace_back(kind);
    return true;
}

// The JSON reader skips a comment between members even in strict mode: the
// first "//" or "/*" outside a text is reported as such. Lines and columns
// count from 1, as the reader's.
bool find_comment(const std::string& text, long* line, long* column)
{
    bool in_text = false, escaped = false;
    long l = 1, c = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        // Counted before the character is looked at, so the first one on a line is column 1; a
        // newline sets it back to 0.
        ++c;
        if (ch == '\n') {
            ++l;
            c = 0;
        } else if (in_text) {
            // Both lines depend on the old value of escaped, so their order matters. An escaped
            // quote does not end the text, and a backslash that is itself escaped escapes nothing:
            // in "a\\" the second backslash clears the flag and the next quote closes the text.
            in_text = escaped || ch != '"';
            escaped = !escaped && ch == '\\';
        } else if (ch == '"') {
            in_text = true;
        } else if (ch == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
            *line = l;
            *column = c;
            return true;
        }
    }
    return false;
}

} // namespace


// Gives a pointer into ports, or null for an unknown name. It is valid only until ports changes,
// as a growing vector moves its elements. Names are unique after parsing, so the first match is
// the only one.
const PortConfig* GatewayConfig::Port(const std::string& name) const
{
    for (const auto& p : ports)
        if (p.name == name)
            return &p;
    return nullptr;
}

// A linear search with the same lifetime rule as Port: the pointer must not be kept across a
// change to devices.
const DeviceConfig* GatewayConfig::Device(uint32_t data_id) const
{
    for (const auto& d : devices)
        if (d.data_id == data_id)
            return &d;
    return nullptr;
}

// On failure returns false with error set and config unchanged; on success fills config and leaves
// error alone. base_dir is the folder that relative paths in the text are taken from.
bool ParseGatewayText(const std::string& text, const std::string& file_name,
                      const std::string& base_dir, GatewayConfig* config, std::string* error)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Must follow strictMode, which sets a stack limit of its own and would overwrite this one.
    builder["stackLimit"] = kJsonStackLimit;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errs;
    long comment_line = 0, comment_column = 0;
    // Runs before the parse, so a comment is reported as a comment even when the text also has a
    // syntax error ahead of it.
    if (find_comment(text, &comment_line, &comment_column)) {
        *error = file_name + ":" + std::to_string(comment_line) + ":" + std::to_string(comment_column) +
                 ": a comment: the gateway file is strict JSON, without comments";
        return false;
    }
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errs)) {
            *error = syntax_error(file_name, errs);
            return false;
        }
    } catch (const Json::Exception&) {
        // The reader throws, rather than fails, past its stack limit.
        *error = file_name + ": nested deeper than " + std::to_string(kJsonStackLimit) + " levels";
        return false;
    }
    GatewayConfig out;
    out.file = file_name;
    // Defaults are written here as relative paths, so that they pass through Resolve below like
    // values from the file: without "history" the database lands beside the gateway file.
    out.history = "history.db";
    out.workdir = ".";
    Checker c(text, file_name, base_dir);
    long long rows = out.history_rows;
    long long commit_ms = out.history_commit_ms;
    long long log_kb = out.history_log_kb;
    // The order of this chain decides which fault is reported when there are several: one in
    // "ports" is named before one in "http", wherever they stand in the file. Object has to come
    // first, as the lookups after it need an object.
    const bool ok = c.Object(root, "gateway file") &&
                    c.Known(root, "gateway file",
                            {"plugin", "history", "history_rows", "history_commit_ms",
                             "history_log_kb", "workdir", "ports", "devices", "simulator", "mqtt",
                             "events", "http"}) &&
                    c.Path(root, "gateway file", "plugin", false, out.plugin) &&
                    c.Text(root, "gateway file", "history", false, out.history) &&
                    c.Int(root, "gateway file", "history_rows", 1LL, 100000000LL, rows) &&
                    c.Int(root, "gateway file", "history_commit_ms", 0LL, kMaxHistoryCommitMs,
                          commit_ms) &&
                    c.Int(root, "gateway file", "history_log_kb", 64LL, 1048576LL, log_kb) &&
                    c.Text(root, "gateway file", "workdir", false, out.workdir) &&
                    parse_lists(c, root, out) && parse_simulator(c, root, out.simulator) &&
                    parse_mqtt(c, root, out) && parse_events(c, root, out) &&
                    parse_http(c, root, out);
    if (!ok) {
        *error = c.Error();
        return false;
    }
    // The rows and log bounds, 100000000 and 1048576, both fit an int, so these casts keep the
    // value.
    out.history_rows = static_cast<int>(rows);
    out.history_commit_ms = static_cast<int>(commit_ms);
    out.history_log_kb = static_cast<int>(log_kb);
    // history and workdir were read with Text so that they are resolved once, here. With a
    // relative base such as "conf", a second pass would turn "conf/h.db" into "conf/conf/h.db".
    out.history = c.Resolve(out.history);
    out.workdir = c.Resolve(out.workdir);
    *config = std::move(out);
    return true;
}

bool LoadGatewayFile(const std::string& path, GatewayConfig* config, std::string* error)
{
    // Binary mode keeps the bytes as they are on every platform, so the offsets behind line and
    // column match the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot read the gateway file";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::error_code ec;
    // The error code form does not throw; if the absolute path cannot be had, the path as given is
    // used. "conf/gw.json" started from "/srv" gives the base "/srv/conf".
    const fs::path abs = fs::absolute(path, ec);
    const std::string base = (ec ? fs::path(path) : abs).parent_path().string();
    // Errors quote path as the caller wrote it, not the absolute form. A bare file name in the
    // fallback has an empty parent, which becomes ".".
    return ParseGatewayText(text.str(), path, base.empty() ? "." : base, config, error);
}

// Builds a fresh value on each call and leaves the config unchanged. Devices on one port get the
// same line settings and differ in "slave".
Json::Value DeviceSettings(const GatewayConfig& config, const DeviceConfig& device)
{
    Json::Value settings = device.settings;
    const PortConfig* port = config.Port(device.port);
    Json::Value serial(Json::objectValue);
    // Parsing guarantees that the port exists; for a config put together otherwise, an unknown
    // name leaves "serial" with the slave alone.
    if (port) {
        const ModbusLink& l = port->options.link;
        serial["port"] = l.port;
        serial["baud"] = l.baud;
        // Wrapped in a string because a bare char would be stored as its number, 78 for 'N'.
        serial["parity"] = std::string(1, l.parity);
        serial["data_bits"] = l.data_bits;
        serial["stop_bits"] = l.stop_bits;
        serial["timeout_ms"] = l.response_timeout_ms;
    }
    serial["slave"] = device.slave;
    // Also works for a device without settings: assigning a member turns a null value into an
    // object.
    settings["serial"] = serial;
    return settings;
}

} // namespace gateway
