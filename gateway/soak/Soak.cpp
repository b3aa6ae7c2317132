// The fault soak. How each value is judged: a sensor serves its clock (ms)
// at each request; the gateway's "stats" event ends a poll on the port's
// worker before the next poll of that device starts, so the clock read there
// is a lower bound for the next poll's start. A record whose value is older
// than that bound was served before its poll (stale); one from the future,
// from before the run or naming another device is wrong. At the end every
// recorded value must be in the history file, and nothing else.
#include "gateway/soak/Soak.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "gateway/app/Gateway.h"
#include "gateway/app/Simulation.h"
#include "gateway/config/GatewayConfig.h"
#include "gateway/events/EventSink.h"
#include "gateway/history/HistoryStore.h"
#include "gateway/history/Record.h"
#include "gateway/sim/SimulatedSensor.h"

namespace gateway {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFirstDataId = 100;
constexpr int kHoldingRegisters = 64;
constexpr int kHistoryBound = 100000000; // nothing is pruned during a soak
// check_history reads the file back this many rows at a time, so the record blobs of a long soak
// are not all in memory at once.
constexpr size_t kHistoryPage = 10000;
constexpr auto kControlWait = std::chrono::seconds(10);
constexpr size_t kMaxNotes = 10;
constexpr int kForeignSlave = 247; // devices have 1 .. devices_per_port

const char* const kIni =
    "[AI]\n"
    "温度值=0010010010,温度\n"
    "湿度值=0010020010,湿度\n"
    "[ALARM]\n"
    "0010010010=温度告警\n";

// Mode 5 on even devices, mode 1 (the file above, change reports) on odd.
const char* const kMode5 =
    R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"t": {"ID": "T1",)"
    R"( "SignalName": "温度值", "UpValue": 3000, "UpReconverValue": 2900, "UpAlarmLevel": 1,)"
    R"( "LowValue": 100, "LowReconverValue": 200, "LowAlarmLevel": 1}}})";
const char* const kMode1 = R"({"appSetting": {"b_mode": 1}})";
// These are members beside "settings", not inside it. The text therefore has no braces of its own,
// and gateway_text puts it after a comma within the device object.
const char* const kMode1Extras =
    R"("limits": {"0016010010": {"limit": 3000}}, "reports": {"0010010010": {"delta": 100}})";

// Resident memory of this process in kB, from the Linux proc file. strtol starts past the six
// characters of "VmRSS:", skips the blanks and stops at the unit, so "VmRSS:  5124 kB" gives 5124.
// The result is -1 when the file or the line is missing.
long rss_kb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Signed distance a - b of two wrapping millisecond clocks.
int32_t ms_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// What the soak knows of one device. Once the gateway runs, its workers change everything but port
// and slave under the Checker's lock, so the main thread may read only those two until the gateway
// has stopped.
struct Track {
    std::string port;
    int slave = 1;
    uint32_t poll_floor_ms = 0;     // the latest a next poll can have started
    std::vector<uint32_t> recorded; // values of the records, in order
    uint64_t polls = 0, good = 0;
    SoakFailures failures;           // the last stats event's counters
};

// Sees every event on the emitting thread (the port workers).
class Checker {
public:
    explicit Checker(uint32_t start_ms) : start_ms_(start_ms) {}

    // Must be called for each device before the gateway starts: OnEvent only looks tracks up, and
    // a record or stats event for an id not added here counts as wrong. With no poll seen yet, the
    // start of the run serves as the first bound.
    void Add(uint32_t data_id, const std::string& port, int slave)
    {
        Track t;
        t.port = port;
        t.slave = slave;
        t.poll_floor_ms = start_ms_;
        tracks_[data_id] = t;
    }

    // Judges a record against the bound left by the device's previous stats event, so within one
    // poll the record event has to arrive before the stats event. The other way round, the bound
    // would already lie past the value and a good record would count as stale.
    void OnEvent(const Json::Value& e)
    {
        const std::string kind = e["event"].asString();
        // Read before taking the lock, so that waiting for another port's worker does not add to
        // the age.
        const uint32_t now = SimulatedSensor::ClockNowMs();
        std::lock_guard<std::mutex> lock(mu_);
        if (kind == "error") {
            ++errors_;
            if (first_error_.empty())
                first_error_ = EventSink::Line(e);
            return;
        }
        if (kind != "record" && kind != "stats")
            return;
        const auto it = tracks_.find(e["data_id"].asUInt());
        if (it == tracks_.end()) {
            ++wrong_;
            return;
        }
        Track& t = it->second;
        if (kind == "stats")
            return Stats(t, e, now);
        // A restored record is neither judged nor listed in recorded, so check_history does not
        // expect a row for it.
        if (e["restored"].asBool())
            return;
        // The sensor's 32-bit clock travels split over the two 16-bit values. The cast keeps the
        // low 16 bits of a negative figure, so -1 becomes 65535 again.
        const uint32_t v = SimulatedSensor::ClockValueMs(
            static_cast<uint16_t>(e["temperature_tenths"].asInt()),
            static_cast<uint16_t>(e["humidity_tenths"].asInt()));
        // Listed even when it turns out wrong or stale below: check_history compares what was
        // recorded with what was stored, whatever the value is worth.
        t.recorded.push_back(v);
        // Wrong is tested before stale, so a record counts once. The comparisons go through
        // ms_diff because the clock wraps: 5 minus 0xFFFFFFFE is 7 as a signed difference, so a
        // value from just after the wrap is still the later one.
        if (e["record_data_id"].asUInt() != it->first || ms_diff(v, now) > 0 ||
            ms_diff(start_ms_, v) > 0) {
            ++wrong_;
            Note("wrong", e, v, now, t.poll_floor_ms);
        } else if (ms_diff(t.poll_floor_ms, v) > 0) {
            ++stale_;
            Note("stale", e, v, now, t.poll_floor_ms);
        }
    }

    // The first findings, for the report.
    void Note(const char* what, const Json::Value& e, uint32_t v, uint32_t now, uint32_t floor)
    {
        // OnEvent calls this with the lock held, so it must not take it again. Findings past the
        // tenth are still counted, just not described.
        if (notes_.size() >= kMaxNotes)
            return;
        std::ostringstream s;
        s << what << ": device " << e["data_id"].asUInt() << " record of device "
          << e["record_data_id"].asUInt() << ", value 0x" << std::hex << v << std::dec << " is "
          << ms_diff(now, v) << " ms old, " << ms_diff(floor, v) << " ms before its poll ("
          << e["temperature_tenths"].asInt() << ", " << e["humidity_tenths"].asInt() << ")";
        notes_.push_back(s.str());
    }
    const std::vector<std::string>& Notes() const { return notes_; }

    // After the gateway stopped: no more events.
    std::map<uint32_t, Track>& Tracks() { return tracks_; }
    uint64_t Wrong() const { return wrong_; }
    uint64_t Stale() const { return stale_; }
    uint64_t Errors() const { return errors_; }
    const std::string& FirstError() const { return first_error_; }

private:
    static void Stats(Track& t, const Json::Value& e, uint32_t now)
    {
        t.poll_floor_ms = now;
        ++t.polls;
        if (e["ok"].asBool())
            ++t.good;
        SoakFailures& f = t.failures;
        f.timeouts = e["timeouts"].asUInt64();
        f.crc_errors = e["crc_errors"].asUInt64();
        f.exceptions = e["exceptions"].asUInt64();
        f.malformed = e["malformed"].asUInt64();
        f.link_errors = e["link_errors"].asUInt64();
        f.retries = e["retries"].asUInt64();
    }

    const uint32_t start_ms_;
    // Guards the members below against the port workers. The accessors do not take it, so their
    // results are steady only once the gateway has shut down.
    std::mutex mu_;
    std::map<uint32_t, Track> tracks_;
    uint64_t wrong_ = 0, stale_ = 0, errors_ = 0;
    std::string first_error_;
    std::vector<std::string> notes_;
};

// Builds the configuration as JSON text, so that the soak goes through the ordinary parser. Ids
// count up from 100 across the ports while slave addresses restart at 1 on each: with two devices
// per port, p1 gets ids 102 and 103 with slaves 1 and 2.
std::string gateway_text(const SoakOptions& o)
{
    std::ostringstream s;
    s << R"({"history": "history.db", "history_rows": )" << kHistoryBound
      << R"(, "workdir": ".", "ports": [)";
    for (int p = 0; p < o.ports; ++p)
        s << (p ? ", " : "") << R"({"name": "p)" << p << R"(", "path": "sim", "timeout_ms": )"
          << o.timeout_ms << R"(, "gap_ms": )" << o.gap_ms << R"(, "retries": )" << o.retries
          << R"(, "backoff_after": 3, "backoff_max_ms": )" << 10 * o.poll_ms << "}";
    s << R"(], "devices": [)";
    for (int p = 0, n = 0; p < o.ports; ++p)
        for (int d = 0; d < o.devices_per_port; ++d, ++n) {
            // n runs on across the ports, so the modes alternate over the whole set: with three
            // devices per port, the first port gets 5, 1, 5 and the second 1, 5, 1.
            const bool five = n % 2 == 0;
            s << (n ? ", " : "") << R"({"data_id": )" << kFirstDataId + n << R"(, "port": "p)" << p
              << R"(", "slave": )" << d + 1 << R"(, "poll_ms": )" << o.poll_ms
              << R"(, "settings": )" << (five ? kMode5 : kMode1);
            if (!five)
                s << ", " << kMode1Extras;
            s << "}";
        }
    s << "]}";
    return s.str();
}

void set_faults(const SoakOptions& o, SimOptions& sim)
{
    SimFaults& f = sim.faults;
    f.no_reply = f.bad_crc = f.late_reply = f.exception = f.wrong_echo = o.fault_rate;
    f.foreign = f.broadcast = o.fault_rate;
    // Foreign frames come from an address no device of the soak has: one
    // that named a polled slave would carry made-up values in its name, and
    // a sensor that answers a request this late (a loaded machine) would
    // pass it off as that slave's reply.
    f.foreign_slave = kForeignSlave;
    f.late_ms = o.late_ms;
    sim.line_timing = false;
    // The whole check rests on this: without clock readings as values, OnEvent could not tell when
    // a value was served.
    sim.clock_values = true;
    sim.holding_registers = kHoldingRegisters;
    sim.seed = o.seed;
}

// The working folder of a run. A folder the caller named is made if needed and kept; only one made
// by mkdtemp is owned and removed with its contents. RunSoak declares it first, so it is destroyed
// last, after the gateway and the sensors.
class TempDir {
public:
    bool Make(const std::string& wanted, std::string* error)
    {
        if (!wanted.empty()) {
            path_ = fs::absolute(wanted).string();
            std::error_code ec;
            // create_directories returns false for a folder that is already there, so the error
            // code decides, not the return value.
            fs::create_directories(path_, ec);
            if (ec)
                *error = "cannot make " + path_ + ": " + ec.message();
            return !ec;
        }
        std::string name = (fs::temp_directory_path() / "fentra-soak-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) {
            *error = "cannot make a temporary folder";
            return false;
        }
        path_ = name;
        owned_ = true;
        return true;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (owned_)
            fs::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    bool owned_ = false;
};

// Writes one register of some device and waits for the driver's verdict;
// a confirmed value must be what the sensor holds.
void write_once(Gateway& gw, Simulation& sim, const Track& t, uint32_t data_id, uint64_t n,
                const SoakOptions& o, SoakReport* r)
{
    // Register 0 is where injected broadcasts write.
    const auto address = static_cast<uint16_t>(1 + n % (kHoldingRegisters - 1));
    // Address and value both follow from n: write 10 to device 102 goes to register 11 with 79190
    // + 102 = 79292, cut to 16 bits as 13756. The changing value lets the check below tell this
    // write from an earlier one.
    const auto value = static_cast<uint16_t>(n * 7919 + data_id);
    // Address first, then value, each low byte first: register 11 and 13756 (0x35BC) become 0B 00
    // BC 35.
    const std::vector<unsigned char> in{static_cast<unsigned char>(address & 0xFF),
                                        static_cast<unsigned char>(address >> 8),
                                        static_cast<unsigned char>(value & 0xFF),
                                        static_cast<unsigned char>(value >> 8)};
    const ControlResult c = gw.Control(data_id, kCtrlWriteRegister, in, 0, kControlWait);
    if (!c.done || c.rc != 0)
        return;
    ++r->writes;
    // Long enough for each attempt to time out, plus a late reply and some slack: with the
    // defaults (1 + 1) * (50 + 5) + 75 + 200 = 385 ms.
    const auto budget = std::chrono::milliseconds((o.retries + 1) * (o.timeout_ms + o.gap_ms) +
                                                  o.late_ms + 200);
    const int result = gw.WaitWriteResult(data_id, budget);
    if (result == 1) {
        ++r->writes_confirmed;
        SimulatedSensor* s = sim.ForPort(t.port);
        const std::vector<uint16_t> regs = s ? s->HoldingRegisters(t.slave) : std::vector<uint16_t>{};
        if (address >= regs.size() || regs[address] != value)
            ++r->writes_not_applied;
    } else if (result == 3) {
        ++r->writes_refused;
    } else {
        ++r->writes_unanswered;
    }
}

// Compares what the records carried with what the history file holds.
bool check_history(const std::string& path, std::map<uint32_t, Track>& tracks, SoakReport* r,
                   std::string* error)
{
    HistoryStore h;
    h.TrackDelivery(true);
    if (!h.Open(path, kHistoryBound, error))
        return false;
    std::map<uint32_t, std::vector<uint32_t>> stored;
    std::vector<HistoryRow> rows;
    // Pages by id: each round asks for the rows after the last id seen, and an empty page ends the
    // loop.
    for (int64_t after = 0;; after = rows.back().id) {
        rows.clear();
        if (!h.Undelivered(after, kHistoryPage, &rows, error))
            return false;
        if (rows.empty())
            break;
        for (const HistoryRow& row : rows) {
            ++r->history_rows;
            TempHumRecord rec;
            // A row that does not decode, names another device in its record or belongs to no
            // device of the soak is wrong. It stays out of the comparison, so the value it stood
            // for can show up as lost too.
            if (!DecodeTempHum(row.record.data(), static_cast<unsigned>(row.record.size()), &rec) ||
                rec.data_id != row.data_id || !tracks.count(row.data_id)) {
                ++r->wrong_values;
                continue;
            }
            stored[row.data_id].push_back(SimulatedSensor::ClockValueMs(
                static_cast<uint16_t>(rec.temperature), static_cast<uint16_t>(rec.humidity)));
        }
    }
    h.Close();
    for (auto& [id, t] : tracks) {
        const std::vector<uint32_t>& s = stored[id];
        // Both in order: the stored list must be the recorded one.
        size_t i = 0, j = 0;
        // For recorded 5, 7, 9 and stored 5, 9, 11: 5 matches, 7 is nowhere in the rest of the
        // stored list and counts as lost, 9 matches, and 11 is left over as an extra row.
        while (i < t.recorded.size() && j < s.size()) {
            if (t.recorded[i] == s[j]) {
                ++i;
                ++j;
            } else if (std::find(s.begin() + static_cast<long>(j), s.end(), t.recorded[i]) == s.end()) {
                ++r->lost_replies;
                ++i;
            } else {
                ++r->extra_rows;
                ++j;
            }
        }
        r->lost_replies += t.recorded.size() - i;
        r->extra_rows += s.size() - j;
        // A good reply must have made a record.
        if (t.good > t.recorded.size())
            r->lost_replies += t.good - t.recorded.size();
    }
    return true;
}

void add_injected(const SimCounters& c, SoakInjected& in)
{
    in.requests += c.requests;
    in.replies += c.replies;
    in.no_reply += c.no_reply;
    in.bad_crc += c.bad_crc;
    in.late += c.late;
    in.exceptions += c.exceptions;
    in.wrong_echo += c.wrong_echo;
    in.garbage += c.garbage;
    in.foreign += c.foreign;
    in.broadcast += c.broadcast;
}

// Asks the gateway instead of summing Track::polls, which the port workers change under a lock
// this thread does not hold. Only the keys of the map are read.
uint64_t total_polls(const Gateway& gw, const std::map<uint32_t, Track>& tracks)
{
    uint64_t n = 0;
    for (const auto& entry : tracks)
        n += gw.Polls(entry.first);
    return n;
}

} // namespace

// Sets up the folder, the configuration and the sensors, runs the gateway until enough polls have
// ended, then stops it and collects the figures. The inner block ends the gateway's life before
// the tracks are read in full and before check_history opens the same file.
bool RunSoak(const SoakOptions& o, SoakReport* r, std::string* error)
{
    *r = SoakReport{};
    TempDir dir;
    if (!dir.Make(o.dir, error))
        return false;
    fs::create_directories(dir.Path() + "/ini");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // gateway starts.
    std::ofstream(dir.Path() + "/ini/fentra_m4.ini", std::ios::trunc) << kIni;

    GatewayConfig config;
    if (!ParseGatewayText(gateway_text(o), dir.Path() + "/gateway.json", dir.Path(), &config, error))
        return false;
    config.plugin = o.plugin;
    set_faults(o, config.simulator);
    Simulation sim;
    if (!sim.Start(config, error))
        return false;

    const fs::path old_cwd = fs::current_path();
    const auto t0 = Clock::now();
    // The start bound is taken before the gateway exists, so no request of this run can be older.
    // The checker and the sink are declared ahead of the gateway because it emits events to them
    // until it has shut down.
    Checker checker(SimulatedSensor::ClockNowMs());
    for (const DeviceConfig& d : config.devices)
        checker.Add(d.data_id, d.port, d.slave);
    EventSink sink(nullptr);
    sink.AddObserver([&checker](const Json::Value& e) { checker.OnEvent(e); });
    {
        Gateway gw(config, sink);
        gw.History().TrackDelivery(true);
        if (!gw.Open(error) || !gw.OpenPorts(error) || !gw.Start(error))
            return false;
        r->rss_start_kb = rss_kb();
        const auto& tracks = checker.Tracks(); // ids and ports only, while running
        uint64_t n = 0;
        uint64_t next_tenth = o.polls / 10;
        auto next_write = Clock::now();
        // Ends at the first look that finds enough polls, so a few more than asked may have been
        // done.
        for (uint64_t polls = 0; (polls = total_polls(gw, tracks)) < o.polls;) {
            // With 100000 polls the samples fall at 10000, 20000 and so on up to 90000; reaching
            // the full number ends the loop, and rss_end_kb covers that point.
            if (polls >= next_tenth) {
                r->rss_tenths_kb.push_back(rss_kb());
                if (o.progress)
                    std::cerr << "soak: " << polls << " polls" << std::endl;
                next_tenth += o.polls / 10;
            }
            if (o.write_every_ms > 0 && Clock::now() >= next_write) {
                auto it = tracks.begin();
                std::advance(it, static_cast<long>(n % tracks.size()));
                write_once(gw, sim, it->second, it->first, n++, o, r);
                // Counted from the end of the write, which may have waited for its verdict, so
                // slow writes do not pile up.
                next_write = Clock::now() + std::chrono::milliseconds(o.write_every_ms);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        r->rss_end_kb = rss_kb();
        gw.Shutdown();
    }
    r->seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const PortConfig& p : config.ports)
        if (SimulatedSensor* s = sim.ForPort(p.name))
            add_injected(s->Counters(), r->injected);
    sim.Stop();
    std::error_code ec;
    fs::current_path(old_cwd, ec);

    for (const auto& [id, t] : checker.Tracks()) {
        // Capacity, not size: this is the memory the vectors hold, to be set against the growth of
        // the RSS.
        r->bookkeeping_bytes += t.recorded.capacity() * sizeof(uint32_t);
        r->polls += t.polls;
        r->good += t.good;
        r->failures.timeouts += t.failures.timeouts;
        r->failures.crc_errors += t.failures.crc_errors;
        r->failures.exceptions += t.failures.exceptions;
        r->failures.malformed += t.failures.malformed;
        r->failures.link_errors += t.failures.link_errors;
        r->failures.retries += t.failures.retries;
    }
    // Assigned before check_history adds undecodable or misplaced rows to the same counter; done
    // after it, this would wipe them out.
    r->wrong_values = checker.Wrong();
    r->stale_values = checker.Stale();
    r->errors = checker.Errors();
    if (r->errors > 0)
        std::cerr << "soak: first error event: " << checker.FirstError() << std::endl;
    r->notes = checker.Notes();
    return check_history(config.history, checker.Tracks(), r, error);
}

std::string FormatSoakReport(const SoakOptions& o, const SoakReport& r)
{
    std::ostringstream s;
    auto line = [&s](const char* what, auto value) { s << "  " << what << ": " << value << "\n"; };
    const SoakInjected& in = r.injected;
    const uint64_t faults = in.no_reply + in.bad_crc + in.late + in.exceptions + in.wrong_echo +
                            in.foreign + in.broadcast;
    s << "fault soak: " << o.ports << " ports x " << o.devices_per_port << " devices, "
      << o.fault_rate * 100 << " % of each fault kind, line timing off, " << r.seconds << " s\n";
    line("polls", r.polls);
    line("good poll replies", r.good);
    line("requests sent (writes included)", in.requests);
    s << "  injected faults: " << faults << " of " << in.requests << " requests ("
      << (in.requests ? 100.0 * static_cast<double>(faults) / static_cast<double>(in.requests) : 0.0)
      << " %): no reply " << in.no_reply
      << ", bad CRC " << in.bad_crc << ", late " << in.late << ", exception " << in.exceptions
      << ", wrong echo " << in.wrong_echo << ", foreign frame " << in.foreign << ", broadcast "
      << in.broadcast << "\n";
    const SoakFailures& f = r.failures;
    s << "  failures seen by the master: time-outs " << f.timeouts << ", CRC " << f.crc_errors
      << ", exceptions " << f.exceptions << ", malformed " << f.malformed << ", link "
      << f.link_errors << ", retries " << f.retries << "\n";
    s << "  writes: " << r.writes << " (confirmed " << r.writes_confirmed << ", refused "
      << r.writes_refused << ", no answer " << r.writes_unanswered << ", confirmed but not held "
      << r.writes_not_applied << ")\n";
    line("rows in history", r.history_rows);
    line("wrong values recorded", r.wrong_values);
    line("values older than their poll", r.stale_values);
    line("good replies not recorded", r.lost_replies);
    line("rows without a good reply", r.extra_rows);
    line("error events", r.errors);
    for (const std::string& note : r.notes)
        s << "  " << note << "\n";
    s << "  RSS: start " << r.rss_start_kb << " kB, by tenths of the polls";
    for (long kb : r.rss_tenths_kb)
        s << " " << kb;
    s << " kB, end " << r.rss_end_kb << " kB (the soak's own record of the values: "
      << r.bookkeeping_bytes / 1024 << " kB)\n";
    return s.str();
}

// Goes through the table in order and names only the first finding; why stays untouched on
// success. The last row fails a run in which some fault kind did not come up, since such a run
// shows nothing about it. With a rate of 0 that row does not apply.
bool SoakPassed(const SoakOptions& o, const SoakReport& r, std::string* why)
{
    const SoakInjected& in = r.injected;
    const struct {
        bool bad;
        const char* what;
    } checks[] = {
        {r.polls < o.polls, "fewer polls than asked"},
        {r.wrong_values > 0, "wrong values recorded"},
        {r.stale_values > 0, "values older than their poll"},
        {r.lost_replies > 0, "good replies not recorded"},
        {r.extra_rows > 0, "rows without a good reply"},
        {r.writes_not_applied > 0, "a confirmed write the sensor does not hold"},
        {r.errors > 0, "error events"},
        {o.fault_rate > 0 && (in.no_reply == 0 || in.bad_crc == 0 || in.late == 0 ||
                              in.exceptions == 0 || in.wrong_echo == 0 || in.foreign == 0 ||
                              in.broadcast == 0),
         "a fault kind was never injected"},
    };
    for (const auto& c : checks)
        if (c.bad) {
            *why = c.what;
            return false;
        }
    return true;
}

} // namespace gateway
