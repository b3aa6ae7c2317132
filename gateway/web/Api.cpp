/*
 * Turns the gateway's live state and its SQLite history into JSON for the web server. The status
 * functions take their figures from a StatusBoard and a StatusSource and give null where a figure
 * is not known. A history request passes through ParseHistoryQuery, which checks the range, then
 * HistoryReader::Query, which folds the rows into time buckets, then HistoryJson, which has to
 * work out the same bucket width. HistoryReader opens the database at first use and keeps the
 * connection and its prepared statements for later calls, so Ready comes before any other use of
 * them.
 */
#include "gateway/web/Api.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <json/reader.h>

namespace gateway::web {

namespace {

// A read waits up to a second for a lock held by a writer instead of failing at once with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 1000;

// Writes one time under two keys, as text and as a number: "since" with 1500 gives since
// "1970-01-01T00:00:01.500Z" and since_ms 1500. Zero stands for a time not known and gives null
// under both, so the keys are there either way.
Json::Value when(const char* name, int64_t ms, Json::Value& into)
{
    into[name] = ms ? Json::Value(IsoTime(ms)) : Json::Value();
    into[std::string(name) + "_ms"] = ms ? Json::Value(static_cast<Json::Int64>(ms)) : Json::Value();
    return into;
}

// Empty text, malformed JSON and JSON that is not an object all give an empty object, so a caller
// can walk the members without checking.
Json::Value parse_object(const std::string& text)
{
    Json::Value v;
    if (text.empty())
        return Json::Value(Json::objectValue);
    // One reader for the server's thread: a stream batch parses many.
    static thread_local std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &v, nullptr) || !v.isObject())
        return Json::Value(Json::objectValue);
    return v;
}

// The device renders its single-precision values widened (25.2999992):
// given to the sensor's resolution, tenths, as the gateway's events do.
Json::Value to_tenths(Json::Value values)
{
    for (const std::string& name : values.getMemberNames()) {
        Json::Value& v = values[name];
        // Only doubles with a fraction change: 25.2999992 becomes 252.999992, rounds to 253 and
        // gives 25.3. Integers, strings and nested objects pass through as they are.
        if (v.isDouble() && !v.isIntegral())
            v = std::round(v.asDouble() * 10.0) / 10.0;
    }
    return values;
}

// Without a reading the value is null but the unit is still given, so zero is not mistaken for a
// measurement.
Json::Value measured(bool reading, double value, const char* unit)
{
    Json::Value m(Json::objectValue);
    m["value"] = reading ? Json::Value(value) : Json::Value();
    m["unit"] = unit;
    return m;
}

Json::Value counters_json(const PollSample& c)
{
    Json::Value o(Json::objectValue);
    o["polls"] = static_cast<Json::UInt64>(c.polls);
    o["ok"] = static_cast<Json::UInt64>(c.good);
    o["timeouts"] = static_cast<Json::UInt64>(c.timeouts);
    o["crc_errors"] = static_cast<Json::UInt64>(c.crc_errors);
    o["exceptions"] = static_cast<Json::UInt64>(c.exceptions);
    o["malformed"] = static_cast<Json::UInt64>(c.malformed);
    o["link_errors"] = static_cast<Json::UInt64>(c.link_errors);
    o["retries"] = static_cast<Json::UInt64>(c.retries);
    o["foreign_frames"] = static_cast<Json::UInt64>(c.foreign_frames);
    o["late_frames"] = static_cast<Json::UInt64>(c.late_frames);
    return o;
}

// Sums the counters that counters_json prints. The two lists have to stay in step: one added only
// there would show as 0 for a port while its devices show real figures.
void add_counters(PollSample& sum, const PollSample& c)
{
    sum.polls += c.polls;
    sum.good += c.good;
    sum.timeouts += c.timeouts;
    sum.crc_errors += c.crc_errors;
    sum.exceptions += c.exceptions;
    sum.malformed += c.malformed;
    sum.link_errors += c.link_errors;
    sum.retries += c.retries;
    sum.foreign_frames += c.foreign_frames;
    sum.late_frames += c.late_frames;
}

Json::Value alarm_json(const Alarm& a)
{
    Json::Value o(Json::objectValue);
    o["id"] = a.id;
    o["source"] = a.source;
    o["signal"] = a.signal;
    // A negative level means there is none and goes out as null.
    o["level"] = a.level >= 0 ? Json::Value(a.level) : Json::Value();
    o["message"] = a.message;
    o["value"] = a.value;
    o["limit"] = a.limit;
    when("since", a.since_ms, o);
    return o;
}

// Digits only, within int64.
bool digits(const std::string& s, int64_t* out)
{
    // Eighteen digits at most stay below the int64 limit of about 9.2e18, so strtoll cannot
    // overflow. The character test also refuses signs and blanks, which strtoll would accept.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = std::strtoll(s.c_str(), nullptr, 10);
    return true;
}

// Decodes a query value: "12%3A30" gives "12:30" and a plus gives a blank. A percent sign without
// two hex digits after it is copied as it stands, so "100%" stays "100%".
std::string url_decode(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

// Renders UTC with milliseconds: 1700000000123 gives 2023-11-14T22:13:20.123Z.
std::string IsoTime(int64_t epoch_ms)
{
    const std::time_t secs = static_cast<std::time_t>(epoch_ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    const size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    (void)std::snprintf(buf + n, sizeof(buf) - n, ".%03dZ", static_cast<int>(epoch_ms % 1000));
    return buf;
}

// Text of digits alone is taken as epoch milliseconds before any date is tried, so "2024" means
// 2024 ms after the epoch, not a year. epoch_ms is written only on success.
bool ParseTime(const std::string& text, int64_t* epoch_ms)
{
    if (digits(text, epoch_ms))
        return true;
    // YYYY-MM-DDTHH:MM:SS, then .fff, then Z, +hh:mm or -hh:mm (or nothing: UTC).
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd";
    constexpr size_t kShapeLen = sizeof(kShape) - 1;
    if (text.size() < kShapeLen)
        return false;
    // A d in the shape stands for a digit and other characters must match exactly. After this loop
    // num can subtract '0' without checking again.
    for (size_t i = 0; i < kShapeLen; ++i)
        if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != kShape[i])
            return false;
    const auto num = [&text](size_t at, size_t n) {
        int v = 0;
        for (size_t i = at; i < at + n; ++i)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    // Needed because timegm normalises instead of refusing: month 13 would become January of the
    // next year. Second 60 is let through for leap seconds.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return false;
    size_t at = kShapeLen;
    int64_t ms = 0;
    if (at < text.size() && text[at] == '.') {
        int64_t scale = 100;
        size_t n = ++at;
        while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) {
            // The scale goes 100, 10, 1 and then 0, so ".5" gives 500 ms and ".1239" gives 123;
            // digits past the third are read but add nothing.
            ms += (text[n] - '0') * scale;
            scale /= 10;
            ++n;
        }
        if (n == at)
            return false;
        at = n;
    }
    int64_t offset_min = 0;
    const std::string zone = text.substr(at);
    if (!zone.empty() && zone != "Z") {
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
            !std::isdigit(static_cast<unsigned char>(zone[1])) || !std::isdigit(static_cast<unsigned char>(zone[2])) ||
            !std::isdigit(static_cast<unsigned char>(zone[4])) || !std::isdigit(static_cast<unsigned char>(zone[5])))
            return false;
        // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00 with
        // +02:00 gives 120 minutes and ends as 10:00 UTC.
        offset_min = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 60 + (zone[4] - '0') * 10 + (zone[5] - '0');
        if (zone[0] == '-')
            offset_min = -offset_min;
    }
    // timegm reads the fields as UTC whatever the time zone of the process; mktime would apply the
    // local one.
    const std::time_t t = ::timegm(&tm);
    *epoch_ms = (static_cast<int64_t>(t) - offset_min * 60) * 1000 + ms;
    return true;
}

Json::Value StatusJson(const StatusBoard& board, const StatusSource& source, const ServerInfo& info,
                       const ServerFigures& server)
{
    // Taken once, so that the uptime and the backlog age refer to the same moment.
    const int64_t now = NowMs();
    Json::Value out(Json::objectValue);
    Json::Value& g = out["gateway"];
    g["version"] = info.version;
    g["config_file"] = info.config_file;
    when("started", board.StartMs(), g);
    g["uptime_s"] = static_cast<Json::Int64>((now - board.StartMs()) / 1000);
    g["devices"] = static_cast<Json::UInt>(board.DeviceCount());
    when("last_answer", board.LastAnswerMs(), g);

    // Counters are kept per device; one pass over the devices gives each port its sum and its list
    // of ids, both indexed by PortOf.
    std::vector<PollSample> sums(board.PortCount());
    std::vector<Json::Value> ids(board.PortCount(), Json::Value(Json::arrayValue));
    for (size_t i = 0; i < board.DeviceCount(); ++i) {
        add_counters(sums[board.PortOf(i)], board.Figures(i).counters);
        ids[board.PortOf(i)].append(board.Device(i).data_id);
    }
    Json::Value& ports = out["ports"] = Json::Value(Json::arrayValue);
    for (size_t p = 0; p < board.PortCount(); ++p) {
        const PortInfo& pi = board.Port(p);
        const PortState st = board.PortNow(p);
        const PortFigures pf = source.Port(p);
        Json::Value o(Json::objectValue);
        o["name"] = pi.name;
        o["path"] = pi.path;
        o["baud"] = pi.baud;
        o["state"] = st.state;
        o["open"] = pf.open;
        o["error"] = pf.error.empty() ? Json::Value() : Json::Value(pf.error);
        when("since", st.since_ms, o);
        o["reopen_attempts"] = static_cast<Json::UInt64>(pf.reopen_attempts);
        o["devices"] = ids[p];
        o["counters"] = counters_json(sums[p]);
        ports.append(o);
    }

    const LinkFigures link = source.Mqtt();
    Json::Value& m = out["mqtt"];
    m["configured"] = link.configured;
    // Without a configured link, the object holds just "configured": false and none of the keys
    // below.
    if (link.configured) {
        const MqttState ms = board.Mqtt();
        m["state"] = ms.state;
        m["connected"] = ms.state == "connected";
        m["broker"] = ms.broker;
        m["reason"] = ms.reason.empty() ? Json::Value() : Json::Value(ms.reason);
        when("since", ms.since_ms, m);
        m["published"] = static_cast<Json::UInt64>(link.published);
        m["acknowledged"] = static_cast<Json::UInt64>(link.acknowledged);
        // Negative means the count could not be read, as HistoryReader::Backlog reports it, and
        // becomes null; 0 is a real, empty backlog.
        m["backlog_rows"] = server.backlog_rows >= 0 ? Json::Value(static_cast<Json::Int64>(server.backlog_rows))
                                                     : Json::Value();
        when("oldest_undelivered", server.oldest_undelivered_ms, m);
        m["oldest_undelivered_age_s"] =
            server.oldest_undelivered_ms ? Json::Value(static_cast<double>(now - server.oldest_undelivered_ms) / 1000.0) : Json::Value();
        m["pruned_undelivered"] = static_cast<Json::UInt64>(ms.pruned_undelivered);
    }

    const HistoryFigures h = source.History();
    Json::Value& hist = out["history"];
    hist["rows"] = h.rows >= 0 ? Json::Value(static_cast<Json::Int64>(h.rows)) : Json::Value();
    hist["inserts"] = static_cast<Json::UInt64>(h.inserts);
    hist["commit_failures"] = static_cast<Json::UInt64>(h.commit_failures);

    Json::Value& http = out["http"];
    http["connections"] = server.connections;
    http["event_streams"] = server.event_streams;
    return out;
}

// Gives one device's values under the same keys and with the same rounding as its entry in
// DevicesJson, so a client can lay the event over that entry.
Json::Value ValuesEventJson(const StatusBoard& board, size_t device)
{
    const DeviceFigures f = board.Figures(device);
    Json::Value e(Json::objectValue);
    e["event"] = "values";
    e["data_id"] = board.Device(device).data_id;
    e["values"] = to_tenths(parse_object(board.Text(device).values));
    e["temperature"] = measured(f.reading, f.temperature, kUnitTemperature);
    e["humidity"] = measured(f.reading, f.humidity, kUnitHumidity);
    // A device not polled yet is "unknown", whatever its up flag says; the flag counts only after
    // the first poll.
    e["comm_state"] = !f.polled ? "unknown" : f.counters.up ? "online" : "offline";
    when("last_good", f.last_good_ms, e);
    return e;
}

// The argument only is a position on the board, not a data id. A negative one selects all devices,
// and one past the end gives an empty list.
Json::Value DevicesJson(const StatusBoard& board, long only)
{
    const int64_t now = NowMs();
    Json::Value list(Json::arrayValue);
    for (size_t i = 0; i < board.DeviceCount(); ++i) {
        if (only >= 0 && static_cast<size_t>(only) != i)
            continue;
        const DeviceInfo& d = board.Device(i);
        const DeviceFigures f = board.Figures(i);
        const DeviceText t = board.Text(i);
        Json::Value o(Json::objectValue);
        o["data_id"] = d.data_id;
        o["port"] = d.port;
        o["slave"] = d.slave;
        o["poll_ms"] = d.poll_ms;
        Json::Value& lines = o["thresholds"] = Json::Value(Json::arrayValue);
        for (const Threshold& th : d.thresholds) {
            Json::Value l(Json::objectValue);
            l["signal"] = th.signal;
            l["group"] = th.group;
            l["value"] = th.value;
            l["recover"] = th.recover;
            l["level"] = th.level;
            l["alarm_id"] = th.alarm_id;
            lines.append(l);
        }
        o["comm_state"] = !f.polled ? "unknown" : f.counters.up ? "online" : "offline";
        when("last_good", f.last_good_ms, o);
        o["age_s"] = f.last_good_ms ? Json::Value(static_cast<double>(now - f.last_good_ms) / 1000.0) : Json::Value();
        o["temperature"] = measured(f.reading, f.temperature, kUnitTemperature);
        o["humidity"] = measured(f.reading, f.humidity, kUnitHumidity);
        o["update_time"] = t.update_time.empty() ? Json::Value() : Json::Value(t.update_time);
        o["values"] = to_tenths(parse_object(t.values));
        Json::Value& alarms = o["alarms"] = Json::Value(Json::arrayValue);
        // The board's list may hold alarms that have ended; just the active ones are reported.
        for (const Alarm& a : t.alarms)
            if (a.active)
                alarms.append(alarm_json(a));
        o["counters"] = counters_json(f.counters);
        // The key is left out until a round trip has been measured, which also avoids dividing by
        // zero. A sum of 0.5 s over 20 round trips gives 25 ms.
        if (f.rtt_count)
            o["mean_rtt_ms"] = f.rtt_sum_s * 1000.0 / static_cast<double>(f.rtt_count);
        list.append(o);
    }
    Json::Value out(Json::objectValue);
    out["devices"] = list;
    return out;
}

// Fills a local query and copies it out at the end, so q is untouched when this returns false. A
// parameter given twice takes its last value, and an unknown one is an error.
bool ParseHistoryQuery(const std::string& query, int64_t now_ms, HistoryQuery* q, std::string* error)
{
    HistoryQuery out;
    out.to_ms = now_ms;
    out.points = HistoryQuery::kDefaultPoints;
    bool from_set = false;
    size_t at = 0;
    while (at < query.size()) {
        size_t amp = query.find('&', at);
        if (amp == std::string::npos)
            amp = query.size();
        const std::string pair = query.substr(at, amp - at);
        at = amp + 1;
        if (pair.empty())
            continue;
        // Without an equals sign the whole pair is the key and the value is empty, which the
        // checks below refuse.
        const size_t eq = pair.find('=');
        const std::string key = pair.substr(0, eq);
        // Since a plus decodes to a blank, a zone offset such as +02:00 has to be sent as
        // %2B02:00.
        const std::string value = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
        int64_t n = 0;
        if (key == "from" || key == "to") {
            if (!ParseTime(value, &n)) {
                *error = key + " must be epoch milliseconds or an ISO 8601 time";
                return false;
            }
            (key == "from" ? out.from_ms : out.to_ms) = n;
            from_set = from_set || key == "from";
        } else if (key == "points") {
            if (!digits(value, &n) || n < 1 || n > HistoryQuery::kMaxPoints) {
                *error = "points must be a number from 1 to " + std::to_string(HistoryQuery::kMaxPoints);
                return false;
            }
            out.points = static_cast<int>(n);
        } else {
            *error = "unknown parameter \"" + key + "\" (from, to, points)";
            return false;
        }
    }
    // Done after the loop because "to" may follow in the query: the default span ends at the
    // requested "to", not at now.
    if (!from_set)
        out.from_ms = out.to_ms - HistoryQuery::kDefaultSpanMs;
    // An empty range is refused too, so the span is positive when Query and HistoryJson derive the
    // bucket width.
    if (out.from_ms >= out.to_ms) {
        *error = "from must lie before to";
        return false;
    }
    *q = out;
    return true;
}

HistoryReader::~HistoryReader()
{
    // Statements go first: sqlite3_close refuses to close a connection that still has some.
    // Finalising a null statement does nothing, so a reader that was never opened passes through.
    for (sqlite3_stmt* s : {range_, count_, oldest_})
        sqlite3_finalize(s);
    if (db_)
        sqlite3_close(db_);
}

// Opens the database and prepares the statements on first use. A failure leaves db_ and the
// statements null, so the next call starts afresh, for instance once the history file exists.
bool HistoryReader::Ready(std::string* error)
{
    if (db_)
        return true;
    // Read-only, so a missing file is an error and is not created. SQLite usually hands back a
    // handle even when opening fails; it carries the message and must still be closed.
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *error = "cannot open the history " + path_ + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    const bool ok =
        sqlite3_prepare_v2(db_,
                           "SELECT time_ms, record FROM history WHERE data_id = ?1 AND time_ms >= ?2 "
                           "AND time_ms < ?3 ORDER BY id",
                           -1, &range_, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db_, "SELECT count(*) FROM history WHERE delivered = 0", -1, &count_, nullptr) ==
            SQLITE_OK &&
        sqlite3_prepare_v2(db_, "SELECT time_ms FROM history WHERE delivered = 0 ORDER BY id LIMIT 1", -1,
                           &oldest_, nullptr) == SQLITE_OK;
    if (!ok) {
        *error = "history " + path_ + ": " + sqlite3_errmsg(db_);
        // Comes after the message was read, as closing the connection takes its error text along.
        for (sqlite3_stmt** s : {&range_, &count_, &oldest_}) {
            sqlite3_finalize(*s);
            *s = nullptr;
        }
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    return true;
}

bool HistoryReader::Query(uint32_t data_id, const HistoryQuery& q, const StatusSource& decoder,
                          std::vector<Bucket>* buckets, uint64_t* rows, std::string* error)
{
    buckets->clear();
    *rows = 0;
    if (!Ready(error))
        return false;
    const int64_t span = q.to_ms - q.from_ms;
    // Rounded up, so that there are at most q.points buckets: an hour in 7 points gives (3600000 +
    // 6) / 7 = 514286 ms, and seven of those cover 3600002 ms. Rounded down, an eighth would be
    // needed. The lower limit of 1 ms avoids a division by zero further on.
    const int64_t width = std::max<int64_t>(1, (span + q.points - 1) / q.points);
    sqlite3_bind_int64(range_, 1, data_id);
    sqlite3_bind_int64(range_, 2, q.from_ms);
    sqlite3_bind_int64(range_, 3, q.to_ms);
    int rc;
    while ((rc = sqlite3_step(range_)) == SQLITE_ROW) {
        const int64_t t = sqlite3_column_int64(range_, 0);
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(range_, 1));
        const int len = sqlite3_column_bytes(range_, 1);
        double temp = 0, hum = 0;
        // A record the decoder refuses is skipped and is not part of rows either.
        if (!blob || !decoder.DecodeRecord(blob, static_cast<size_t>(len), &temp, &hum))
            continue;
        ++*rows;
        // The integer division drops the remainder and so finds the bucket's start: from 1000 with
        // width 300, a row at 1750 gives 1000 + 2 * 300 = 1600. Buckets are made only when a row
        // falls in them, so a quiet stretch leaves a gap.
        const int64_t start = q.from_ms + (t - q.from_ms) / width * width;
        if (buckets->empty() || buckets->back().start_ms != start) {
            Bucket b;
            b.start_ms = start;
            b.t_min = b.t_max = temp;
            b.h_min = b.h_max = hum;
            buckets->push_back(b);
        }
        Bucket& b = buckets->back();
        ++b.count;
        b.t_min = std::min(b.t_min, temp);
        b.t_max = std::max(b.t_max, temp);
        b.t_sum += temp;
        b.h_min = std::min(b.h_min, hum);
        b.h_max = std::max(b.h_max, hum);
        b.h_sum += hum;
    }
    // Runs after a failed step as well: the statement is kept for the next call, and SQLite
    // refuses to bind to one that has not been reset.
    sqlite3_reset(range_);
    sqlite3_clear_bindings(range_);
    if (rc != SQLITE_DONE) {
        *error = std::string("history: ") + sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// Counts the undelivered rows and finds the time of the first by id. No such row is normal and
// gives SQLITE_DONE with an oldest time of 0, while count(*) yields a row even for an empty table,
// so anything else there is an error and gives -1.
bool HistoryReader::Backlog(long long* rows, int64_t* oldest_ms, std::string* error)
{
    if (!Ready(error))
        return false;
    const int rc_count = sqlite3_step(count_);
    *rows = rc_count == SQLITE_ROW ? sqlite3_column_int64(count_, 0) : -1;
    sqlite3_reset(count_);
    const int rc_oldest = sqlite3_step(oldest_);
    *oldest_ms = rc_oldest == SQLITE_ROW ? sqlite3_column_int64(oldest_, 0) : 0;
    sqlite3_reset(oldest_);
    if (rc_count != SQLITE_ROW || (rc_oldest != SQLITE_ROW && rc_oldest != SQLITE_DONE)) {
        *error = std::string("history: ") + sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// Copies a JSON tree with its secrets masked, going down through arrays and objects; the input is
// not changed.
Json::Value Redacted(const Json::Value& v)
{
    static const char* const kSecret[] = {"password", "token", "secret", "key_file"};
    if (v.isArray()) {
        Json::Value out(Json::arrayValue);
        for (const Json::Value& item : v)
            out.append(Redacted(item));
        return out;
    }
    if (!v.isObject())
        return v;
    Json::Value out(Json::objectValue);
    for (const std::string& name : v.getMemberNames()) {
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool secret = false;
        // A name matches when it contains one of the words in any case, so "MqttPassword" is
        // masked. The whole value is replaced, even if it is an object.
        for (const char* s : kSecret)
            secret = secret || lower.find(s) != std::string::npos;
        out[name] = secret ? Json::Value("***") : Redacted(v[name]);
    }
    return out;
}

Json::Value HistoryJson(uint32_t data_id, const HistoryQuery& q,
                        const std::vector<HistoryReader::Bucket>& buckets, uint64_t rows)
{
    // Tenths are the sensor's resolution; a mean gets one digit more.
    auto round_to = [](double v, double scale) { return std::round(v * scale) / scale; };
    Json::Value out(Json::objectValue);
    out["data_id"] = data_id;
    when("from", q.from_ms, out);
    when("to", q.to_ms, out);
    out["points"] = q.points;
    // The same formula as in HistoryReader::Query; if one changes alone, the reported width no
    // longer fits the bucket starts.
    out["bucket_ms"] = static_cast<Json::Int64>(std::max<int64_t>(1, (q.to_ms - q.from_ms + q.points - 1) / q.points));
    out["rows"] = static_cast<Json::UInt64>(rows);
    out["units"]["temperature"] = kUnitTemperature;
    out["units"]["humidity"] = kUnitHumidity;
    Json::Value& list = out["buckets"] = Json::Value(Json::arrayValue);
    for (const HistoryReader::Bucket& b : buckets) {
        Json::Value o(Json::objectValue);
        when("t", b.start_ms, o);
        o["count"] = b.count;
        Json::Value& t = o["temperature"];
        t["min"] = round_to(b.t_min, 10);
        t["max"] = round_to(b.t_max, 10);
        // Query makes a bucket only for a row, so the count is at least 1. A mean of 25.347 is
        // given as 25.35.
        t["mean"] = round_to(b.t_sum / b.count, 100);
        Json::Value& h = o["humidity"];
        h["min"] = round_to(b.h_min, 10);
        h["max"] = round_to(b.h_max, 10);
        h["mean"] = round_to(b.h_sum / b.count, 100);
        list.append(o);
    }
    return out;
}

} // namespace gateway::web
