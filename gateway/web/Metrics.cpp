/*
 * Writes the gateway's state as Prometheus text. The constructor prepares the label strings once,
 * by device and port index; each Render then goes through devices, ports, history, broker link,
 * the endpoint itself and the process. Devices has to run before Ports, because it fills figures_,
 * from which Ports adds up its frame counts. Since figures_ is shared by the calls, two renders on
 * one object must not overlap. Figures that cannot be had are left out rather than written as
 * zero.
 */
#include "gateway/web/Metrics.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace gateway::web {

namespace {

// One metric family: the strings that go into its HELP and TYPE lines. The name is also passed to
// sample, so header and samples cannot drift apart.
struct Family {
    const char* name;
    const char* type;
    const char* help;
};

// Goes once before all samples of a family. The format wants a family's lines in one group, which
// is why the callers loop over the devices or ports again for each family instead of writing one
// device at a time.
void head(std::string& out, const Family& f)
{
    out += "# HELP ";
    out += f.name;
    out += ' ';
    out += f.help;
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += f.type;
    out += '\n';
}

// Handles NaN and the infinities itself because to_chars would spell them differently from what
// the format expects ("+Inf", not "inf").
void number(std::string& out, double v)
{
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    char buf[32];
    // Without a precision to_chars gives the shortest text that reads back as the same double,
    // whatever the locale: 0.1 stays "0.1" and 1.0 becomes "1". The longest such text is 24
    // characters, so the buffer suffices.
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

// Keeps counters exact, where a double would lose digits above 2^53. A plain int would be
// ambiguous between the two overloads, so callers turn flags and signed counts into uint64_t
// first.
void number(std::string& out, uint64_t v)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, r.ptr);
}

// name{labels[,extra]} value
template <class V>
void sample(std::string& out, const char* name, const std::string& labels, const char* extra, V v)
{
    out += name;
    // Labels and extra go in as they are, so their values must be escaped already. With labels
    // port="a" and extra le="0.5" the braces hold port="a",le="0.5"; with neither the braces are
    // left out altogether.
    if (!labels.empty() || extra) {
        out += '{';
        out += labels;
        if (extra) {
            if (!labels.empty())
                out += ',';
            out += extra;
        }
        out += '}';
    }
    out += ' ';
    number(out, v);
    out += '\n';
}

double seconds(int64_t ms) { return static_cast<double>(ms) / 1000.0; }

long long resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    // The second field of statm is the resident size in pages, hence the page size below: 2500
    // pages of 4096 bytes are 10240000 bytes. On a failed read -1 tells Render to skip the family.
    if (!(statm >> size >> resident))
        return -1;
    return resident * ::sysconf(_SC_PAGESIZE);
}

double cpu_seconds()
{
    // This clock counts the CPU time of all threads of the process; 2 s and 500000000 ns come out
    // as 2.5.
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long open_fds()
{
    std::error_code ec;
    long n = 0;
    // The error_code overloads keep a failure from throwing; an error at opening or while stepping
    // ends the loop and yields -1. Reading the directory needs a descriptor that is listed too, so
    // 8 entries mean 7 open files.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return ec ? -1 : n - 1; // the directory's own
}

const Family kBuildInfo{"fentra_build_info", "gauge", "The gateway's version; always 1."};
const Family kRequests{"fentra_device_requests_total", "counter",
                       "Requests to the device by result (polls and writes)."};
const Family kPolls{"fentra_device_polls_total", "counter", "Poll requests sent to the device."};
const Family kRetries{"fentra_device_retries_total", "counter", "Requests resent after a time-out."};
const Family kUp{"fentra_device_up", "gauge", "1 while the device communicates (its comm state)."};
const Family kLastGood{"fentra_device_last_good_reading_timestamp_seconds", "gauge",
                       "When the device last answered a poll (0: not yet)."};
const Family kTemperature{"fentra_device_temperature_celsius", "gauge", "Newest temperature reading."};
const Family kHumidity{"fentra_device_humidity_percent", "gauge", "Newest relative humidity reading."};
const Family kRtt{"fentra_device_round_trip_seconds", "histogram",
                  "Round trip of answered polls; buckets from the port's line speed."};
const Family kAlarmActive{"fentra_device_alarm_active", "gauge", "1 while the alarm is raised."};
const Family kAlarmLevel{"fentra_device_alarm_level", "gauge", "The alarm's level, where its rule has one."};
const Family kPortOpen{"fentra_port_open", "gauge", "1 while the serial port is open."};
const Family kPortForeign{"fentra_port_foreign_frames_total", "counter",
                          "Frames of other addresses skipped while a reply was awaited."};
const Family kPortLate{"fentra_port_late_frames_total", "counter",
                       "Replies that came after their time-out, dropped."};
const Family kPortReopen{"fentra_port_reopen_attempts_total", "counter",
                         "Opens tried after a failed open or a lost port."};
const Family kHistoryRows{"fentra_history_rows", "gauge", "Rows in the history."};
const Family kHistoryInserts{"fentra_history_inserts_total", "counter", "Records stored in the history."};
const Family kHistoryFailures{"fentra_history_commit_failures_total", "counter",
                              "History batches that could not be committed (their records are lost)."};
const Family kMqttConnected{"fentra_mqtt_connected", "gauge", "1 while the broker link is up."};
const Family kMqttPublished{"fentra_mqtt_published_total", "counter", "Messages published to the broker."};
const Family kMqttAcked{"fentra_mqtt_acknowledged_total", "counter",
                        "Published messages the broker acknowledged."};
const Family kMqttBacklog{"fentra_mqtt_backlog_rows", "gauge",
                          "History rows not yet delivered to the broker."};
const Family kMqttOldest{"fentra_mqtt_oldest_undelivered_age_seconds", "gauge",
                         "Age of the oldest undelivered row (0: none)."};
const Family kMqttPruned{"fentra_mqtt_pruned_undelivered_total", "counter",
                         "Rows pruned from the history before they were delivered."};
const Family kHttpConnections{"fentra_http_connections", "gauge", "Open connections to this endpoint."};
const Family kHttpStreams{"fentra_http_event_streams", "gauge", "Clients of /api/events."};
const Family kHttpDrops{"fentra_http_event_stream_drops_total", "counter",
                        "Event stream clients dropped for not keeping up."};
const Family kRss{"process_resident_memory_bytes", "gauge", "Resident memory size in bytes."};
const Family kCpu{"process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds."};
const Family kStart{"process_start_time_seconds", "gauge",
                    "Start time of the gateway since the epoch in seconds."};
const Family kFds{"process_open_fds", "gauge", "Number of open file descriptors."};

} // namespace

// Escapes the three characters that would break a quoted label value: a backslash, a quote and a
// newline. All other bytes pass unchanged. Going through the input once, character by character,
// keeps the added backslashes from being escaped again.
std::string LabelValue(const std::string& v)
{
    std::string out;
    out.reserve(v.size());
    for (const char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

MetricsRenderer::MetricsRenderer(const StatusBoard& board) : board_(board)
{
    // The labels are found by index later on, so the board must not gain devices or ports after
    // this constructor has run.
    for (size_t i = 0; i < board.DeviceCount(); ++i) {
        const DeviceInfo& d = board.Device(i);
        device_labels_.push_back("data_id=\"" + std::to_string(d.data_id) + "\",port=\"" +
                                 LabelValue(d.port) + "\",slave=\"" + std::to_string(d.slave) + "\"");
    }
    for (size_t p = 0; p < board.PortCount(); ++p) {
        port_labels_.push_back("port=\"" + LabelValue(board.Port(p).name) + "\"");
        std::vector<std::string> le;
        // Port bounds of 0.5 and 1 give three entries: le="0.5", le="1" and le="+Inf". The list is
        // thus one longer than the board's bounds, which the histogram loop in Devices relies on.
        for (const double b : board.Buckets(p)) {
            std::string text = "le=\"";
            number(text, b);
            le.push_back(text + "\"");
        }
        le.emplace_back("le=\"+Inf\"");
        le_.push_back(std::move(le));
    }
}

void MetricsRenderer::Devices(std::string& out)
{
    const size_t n = board_.DeviceCount();
    // Each device's figures are fetched once and all the families below read that copy, so its
    // requests, polls and round trips in one output belong together. Ports reads the same copy
    // afterwards.
    figures_.resize(n);
    for (size_t i = 0; i < n; ++i)
        figures_[i] = board_.Figures(i);

    // Pairs each result label with the counter it reports, so one loop writes six samples per
    // device. A further result needs only a new row, provided its counter is a uint64_t member of
    // PollSample.
    static const struct {
        const char* label;
        uint64_t PollSample::*count;
    } kResults[] = {
        {"result=\"ok\"", &PollSample::good},
        {"result=\"timeout\"", &PollSample::timeouts},
        {"result=\"crc\"", &PollSample::crc_errors},
        {"result=\"exception\"", &PollSample::exceptions},
        {"result=\"malformed\"", &PollSample::malformed},
        {"result=\"link_error\"", &PollSample::link_errors},
    };
    head(out, kRequests);
    for (size_t i = 0; i < n; ++i)
        for (const auto& r : kResults)
            sample(out, kRequests.name, device_labels_[i], r.label, figures_[i].counters.*r.count);
    head(out, kPolls);
    for (size_t i = 0; i < n; ++i)
        sample(out, kPolls.name, device_labels_[i], nullptr, figures_[i].counters.polls);
    head(out, kRetries);
    for (size_t i = 0; i < n; ++i)
        sample(out, kRetries.name, device_labels_[i], nullptr, figures_[i].counters.retries);
    head(out, kUp);
    for (size_t i = 0; i < n; ++i)
        sample(out, kUp.name, device_labels_[i], nullptr, uint64_t{figures_[i].counters.up});
    head(out, kLastGood);
    for (size_t i = 0; i < n; ++i)
        sample(out, kLastGood.name, device_labels_[i], nullptr, seconds(figures_[i].last_good_ms));
    head(out, kTemperature);
    // A device without a reading gets no sample, since a 0 here would pass for a measured value.
    for (size_t i = 0; i < n; ++i)
        if (figures_[i].reading)
            sample(out, kTemperature.name, device_labels_[i], nullptr, figures_[i].temperature);
    head(out, kHumidity);
    for (size_t i = 0; i < n; ++i)
        if (figures_[i].reading)
            sample(out, kHumidity.name, device_labels_[i], nullptr, figures_[i].humidity);

    head(out, kRtt);
    const std::string bucket = std::string(kRtt.name) + "_bucket";
    const std::string sum = std::string(kRtt.name) + "_sum";
    const std::string count = std::string(kRtt.name) + "_count";
    for (size_t i = 0; i < n; ++i) {
        const DeviceFigures& f = figures_[i];
        // The bounds belong to the port, so devices on different ports may have different bucket
        // counts. f.rtt is read at one index fewer than le has entries.
        const std::vector<std::string>& le = le_[board_.PortOf(i)];
        uint64_t cumulative = 0;
        for (size_t b = 0; b < le.size(); ++b) {
            // The last bound is +Inf: what lies past the time-out goes there too.
            cumulative += b + 1 < le.size() ? f.rtt[b] : f.rtt_count - cumulative;
            sample(out, bucket.c_str(), device_labels_[i], le[b].c_str(), cumulative);
        }
        sample(out, sum.c_str(), device_labels_[i], nullptr, f.rtt_sum_s);
        sample(out, count.c_str(), device_labels_[i], nullptr, f.rtt_count);
    }

    // Alarms are few: their texts are copied only here.
    std::vector<std::pair<size_t, Alarm>> alarms;
    for (size_t i = 0; i < n; ++i) {
        // Text returns a copy of its own, so the alarms can be moved out of it. The device index
        // is kept beside each alarm to find its labels.
        DeviceText text = board_.Text(i);
        for (Alarm& a : text.alarms)
            alarms.emplace_back(i, std::move(a));
    }
    head(out, kAlarmActive);
    // Built once and used by both alarm families; the strings must stay alive while sample reads
    // them through c_str().
    std::vector<std::string> alarm_labels;
    alarm_labels.reserve(alarms.size());
    for (const auto& [i, a] : alarms)
        alarm_labels.push_back("alarm_id=\"" + LabelValue(a.id) + "\",source=\"" + LabelValue(a.source) + "\"");
    for (size_t k = 0; k < alarms.size(); ++k)
        sample(out, kAlarmActive.name, device_labels_[alarms[k].first], alarm_labels[k].c_str(),
               uint64_t{alarms[k].second.active});
    head(out, kAlarmLevel);
    for (size_t k = 0; k < alarms.size(); ++k)
        if (alarms[k].second.level >= 0)
            sample(out, kAlarmLevel.name, device_labels_[alarms[k].first], alarm_labels[k].c_str(),
                   static_cast<uint64_t>(alarms[k].second.level));
}

// Sums the per-device frame counters by port: two devices on one port with 2 and 5 foreign frames
// give 7. They come from figures_, so without a preceding Devices call the sums would be missing
// or stale.
void MetricsRenderer::Ports(const StatusSource& source, std::string& out)
{
    const size_t ports = board_.PortCount();
    std::vector<uint64_t> foreign(ports), late(ports);
    for (size_t i = 0; i < figures_.size(); ++i) {
        foreign[board_.PortOf(i)] += figures_[i].counters.foreign_frames;
        late[board_.PortOf(i)] += figures_[i].counters.late_frames;
    }
    std::vector<PortFigures> figures;
    figures.reserve(ports);
    for (size_t p = 0; p < ports; ++p)
        figures.push_back(source.Port(p));
    head(out, kPortOpen);
    for (size_t p = 0; p < ports; ++p)
        sample(out, kPortOpen.name, port_labels_[p], nullptr, uint64_t{figures[p].open});
    head(out, kPortForeign);
    for (size_t p = 0; p < ports; ++p)
        sample(out, kPortForeign.name, port_labels_[p], nullptr, foreign[p]);
    head(out, kPortLate);
    for (size_t p = 0; p < ports; ++p)
        sample(out, kPortLate.name, port_labels_[p], nullptr, late[p]);
    head(out, kPortReopen);
    for (size_t p = 0; p < ports; ++p)
        sample(out, kPortReopen.name, port_labels_[p], nullptr, figures[p].reopen_attempts);
}

// Replaces whatever text held before. The order of the sections matters only in that Devices
// precedes Ports.
void MetricsRenderer::Render(const StatusSource& source, const ServerFigures& server, std::string* text)
{
    std::string& out = *text;
    out.clear();
    head(out, kBuildInfo);
    sample(out, kBuildInfo.name, "version=\"" + LabelValue(server.version) + "\"", nullptr, uint64_t{1});
    Devices(out);
    Ports(source, out);

    const HistoryFigures h = source.History();
    // A negative row count drops all three history families, which also keeps the cast to unsigned
    // from turning it into a huge number.
    if (h.rows >= 0) {
        head(out, kHistoryRows);
        sample(out, kHistoryRows.name, {}, nullptr, static_cast<uint64_t>(h.rows));
        head(out, kHistoryInserts);
        sample(out, kHistoryInserts.name, {}, nullptr, h.inserts);
        head(out, kHistoryFailures);
        sample(out, kHistoryFailures.name, {}, nullptr, h.commit_failures);
    }

    const LinkFigures link = source.Mqtt();
    if (link.configured) {
        // The broker figures have two origins: the message counters come from the source, the
        // state and the pruned rows from the board. Any state other than "connected" is reported
        // as 0.
        const MqttState m = board_.Mqtt();
        head(out, kMqttConnected);
        sample(out, kMqttConnected.name, {}, nullptr, uint64_t{m.state == "connected"});
        head(out, kMqttPublished);
        sample(out, kMqttPublished.name, {}, nullptr, link.published);
        head(out, kMqttAcked);
        sample(out, kMqttAcked.name, {}, nullptr, link.acknowledged);
        // A negative backlog means no figure, and then the age is left out with it.
        if (server.backlog_rows >= 0) {
            head(out, kMqttBacklog);
            sample(out, kMqttBacklog.name, {}, nullptr, static_cast<uint64_t>(server.backlog_rows));
            head(out, kMqttOldest);
            // Zero stands for no undelivered row, not for a time. With now at 10000 ms and the
            // oldest row at 7500 ms the age is 2.5 s; a row dated ahead of the clock gives a
            // negative difference, written as 0.
            const int64_t age = server.oldest_undelivered_ms ? NowMs() - server.oldest_undelivered_ms : 0;
            sample(out, kMqttOldest.name, {}, nullptr, seconds(age < 0 ? 0 : age));
        }
        head(out, kMqttPruned);
        sample(out, kMqttPruned.name, {}, nullptr, m.pruned_undelivered);
    }

    head(out, kHttpConnections);
    sample(out, kHttpConnections.name, {}, nullptr, static_cast<uint64_t>(server.connections));
    head(out, kHttpStreams);
    sample(out, kHttpStreams.name, {}, nullptr, static_cast<uint64_t>(server.event_streams));
    head(out, kHttpDrops);
    sample(out, kHttpDrops.name, {}, nullptr, server.stream_drops);

    const long long rss = resident_bytes();
    if (rss >= 0) {
        head(out, kRss);
        sample(out, kRss.name, {}, nullptr, static_cast<uint64_t>(rss));
    }
    head(out, kCpu);
    sample(out, kCpu.name, {}, nullptr, cpu_seconds());
    head(out, kStart);
    sample(out, kStart.name, {}, nullptr, seconds(board_.StartMs()));
    const long fds = open_fds();
    // Zero is a valid count here; only the -1 of a failed listing leaves the family out.
    if (fds >= 0) {
        head(out, kFds);
        sample(out, kFds.name, {}, nullptr, static_cast<uint64_t>(fds));
    }
}

} // namespace gateway::web
