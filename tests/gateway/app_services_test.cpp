// The gateway's host services: records become events with decoded fields,
// alarms are reported on their transitions, batched rules are evaluated.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/FENTRA_M4_Data.h"
#include "gateway/config/GatewayConfig.h"
#include "gateway/history/Record.h"
#include "gateway/services/GatewayServices.h"
#include "support/TempWorkDir.h"
#include "tests/gateway/app_support.h"

using namespace gateway;

namespace {

// A sink without a file, a log of its events and services without a history store, all around
// device 42. The sink is declared first because the log and the services are built on it; members
// are destroyed in reverse, so it also outlives them.
class AppServices : public ::testing::Test {
protected:
    AppServices() : sink_(nullptr), log_(sink_), services_(sink_, nullptr), dev_(42) {}

    // Makes device 42 known to the services with these rules. Tests that skip this call work with
    // a device that has no settings.
    void AddRules(std::vector<rule_value> rules)
    {
        DeviceConfig dc;
        dc.data_id = 42;
        dc.rules = std::move(rules);
        services_.AddDevice(dc);
    }

    // The record as the raw bytes a device hands to SendSP, with temperature and humidity in
    // tenths: -105 stands for -10.5. The update time is fixed so that its text can be compared.
    static std::vector<unsigned char> Record(int16_t t, int16_t h)
    {
        FENTRA_M4_Data_t r{};
        r.data_id = 42;
        r.temperature = t;
        r.humidity = h;
        r.update_time = ttime{2026, 12, 18, 9, 5, 3};
        std::vector<unsigned char> out(sizeof(r));
        std::memcpy(out.data(), &r, sizeof(r));
        return out;
    }

    EventSink sink_;
    EventLog log_;
    GatewayServices services_;
    BareDevice dev_;
};

// A rule that fires above its limit, or below it when above is false. SendSP replaces the value
// given here with the record's; DoBatchCheckThreshold judges it as given.
rule_value rule(const char* id, float value, float limit, bool above)
{
    rule_value r;
    r.id = id;
    r.name = "温度值";
    r.value = value;
    r.limit = limit;
    r.above = above;
    return r;
}

} // namespace

TEST_F(AppServices, SendSpForwardsTheDecodedRecordAndQueuesTheRulesWithItsValues)
{
    // Both rules start at 0, so the -10.5 found in the queue further down can only come from the
    // record.
    AddRules({rule("R1", 0, 30, true), rule("R2", 0, 5, false)});
    const auto rec = Record(-105, 553);
    services_.SendSP(dev_, 5156, rec.data(), 15, false);
    const auto records = log_.Of("record");
    ASSERT_EQ(records.size(), 1u);
    const Json::Value& e = records[0];
    EXPECT_EQ(e["data_id"].asUInt(), 42u);
    EXPECT_EQ(e["data_type"].asInt(), 5156);
    EXPECT_EQ(e["temperature_tenths"].asInt(), -105);
    EXPECT_EQ(e["humidity_tenths"].asInt(), 553);
    EXPECT_DOUBLE_EQ(e["temperature"].asDouble(), -10.5);
    EXPECT_DOUBLE_EQ(e["humidity"].asDouble(), 55.3);
    EXPECT_EQ(e["update_time"].asString(), "2026-12-18 09:05:03");
    EXPECT_FALSE(e["restored"].asBool());
    // SendSP only queues the rules on the device; no alarm is judged here. DoBatchCheckThreshold
    // evaluates such a batch in the tests below.
    ASSERT_EQ(dev_.batch_rules_.size(), 2u);
    EXPECT_FLOAT_EQ(dev_.batch_rules_[0].value, -10.5f);
    EXPECT_EQ(dev_.batch_rules_[1].id, "R2");
}

TEST_F(AppServices, ARecordOfAnotherShapeIsForwardedUndecoded)
{
    AddRules({rule("R1", 0, 30, true)});
    // The type is that of a temperature and humidity record, but 3 bytes are not its 15. The event
    // then carries the bytes as hex, and the rule stays out of the queue since there is no value
    // to give it.
    const unsigned char bytes[3] = {0xab, 0x01, 0xff};
    services_.SendSP(dev_, 5156, bytes, 3, false);
    const auto records = log_.Of("record");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["hex"].asString(), "ab01ff");
    EXPECT_FALSE(records[0].isMember("temperature"));
    EXPECT_TRUE(dev_.batch_rules_.empty());
}

TEST_F(AppServices, RecordsDuringARestoreAreMarked)
{
    const auto rec = Record(1, 2);
    {
        // The mark lasts as long as this object: the same record sent after the closing brace is
        // an ordinary one again.
        GatewayServices::RestoreScope scope;
        services_.SendSP(dev_, 5156, rec.data(), 15, false);
    }
    services_.SendSP(dev_, 5156, rec.data(), 15, false);
    const auto records = log_.Of("record");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0]["restored"].asBool());
    EXPECT_FALSE(records[1]["restored"].asBool());
}

// The record event of a port is reused by its devices' rounds: each one
// carries exactly the members and values a new event would, whichever
// device sent what before.
TEST_F(AppServices, AReusedRecordEventEqualsAFreshOneAfterEveryShape)
{
    // No rules, but the call is needed: it makes device 42 known, and the services reuse the event
    // for known devices only.
    AddRules({});
    DeviceConfig neighbour; // on the same port
    neighbour.data_id = 43;
    services_.AddDevice(neighbour);
    BareDevice other(43);
    EventSink fresh_sink(nullptr);
    EventLog fresh_log(fresh_sink);
    GatewayServices fresh(fresh_sink, nullptr); // knows no device: a new event each time
    const auto a = Record(-105, 553);
    const auto b = Record(7, 1000);
    const unsigned char odd[3] = {0xab, 0x01, 0xff};
    struct Send {
        BareDevice* dev;
        int type;
        const unsigned char* data;
        unsigned len;
        bool delayed;
    };
    // The order matters, as each send inherits what the one before left in the event: decoded
    // after decoded, hex after decoded, decoded after hex, an empty record, another type, and the
    // two devices in turn. The checks below use the positions in this table, counted from 0.
    const Send sends[] = {
        {&dev_, 5156, a.data(), 15, false},  {&dev_, 5156, b.data(), 15, true},
        {&dev_, 5156, odd, 3, false},        {&dev_, 7, a.data(), 15, false},
        {&dev_, 5156, a.data(), 15, false},  {&dev_, 5156, a.data(), 15, false},
        {&dev_, 5156, nullptr, 0, false},    {&dev_, 5156, b.data(), 15, false},
        {&other, 5156, b.data(), 15, false}, {&dev_, 5156, odd, 3, true},
        {&other, 5156, a.data(), 15, false}, {&dev_, 5156, a.data(), 15, false},
        {&other, 7, b.data(), 15, false}};
    for (const Send& s : sends) {
        services_.SendSP(*s.dev, s.type, s.data, s.len, s.delayed);
        fresh.SendSP(*s.dev, s.type, s.data, s.len, s.delayed);
    }
    auto reused = log_.Of("record");
    auto expected = fresh_log.Of("record");
    ASSERT_EQ(reused.size(), std::size(sends));
    ASSERT_EQ(expected.size(), std::size(sends));
    for (size_t i = 0; i < reused.size(); ++i) {
        SCOPED_TRACE(i);
        // Each sink stamps its own events, so the stamps of a pair may differ by some
        // milliseconds. The stamp has to be there, then it is taken out of both before they are
        // compared.
        EXPECT_TRUE(reused[i].isMember("ts"));
        reused[i].removeMember("ts");
        expected[i].removeMember("ts");
        EXPECT_EQ(reused[i].getMemberNames(), expected[i].getMemberNames());
        EXPECT_EQ(EventSink::Line(reused[i]), EventSink::Line(expected[i]));
    }
    // Send 2 follows two decoded records, so their members, such as update_time, must be gone from
    // the event. Send 4 follows two sends that were not decoded and must have them back. Sends 8
    // and 9 change from device 43 to 42, and the data_id has to follow.
    EXPECT_EQ(reused[2]["hex"].asString(), "ab01ff");
    EXPECT_FALSE(reused[2].isMember("update_time"));
    EXPECT_EQ(reused[4]["temperature_tenths"].asInt(), -105);
    EXPECT_EQ(reused[8]["data_id"].asUInt(), 43u);
    EXPECT_EQ(reused[9]["data_id"].asUInt(), 42u);
}

// One value against one limit, and whether the rule is expected to fire.
struct BatchCase {
    float value, limit;
    bool above, fires;
};

// GoogleTest finds this overload by the argument's type and prints a failing case as "30 above 30"
// instead of as raw bytes.
void PrintTo(const BatchCase& c, std::ostream* os)
{
    *os << c.value << (c.above ? " above " : " below ") << c.limit;
}

// Takes the sink, log, services and device from AppServices and adds only the parameter, so each
// case starts with no alarm active.
class AppBatch : public AppServices, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(AppBatch, ARuleFiresStrictlyPastItsLimit)
{
    const BatchCase c = GetParam();
    EXPECT_EQ(services_.DoBatchCheckThreshold(dev_, {rule("R", c.value, c.limit, c.above)}),
              c.fires ? 1 : 0);
    // With no earlier state for the rule, firing is a transition and gives one alarm event. A rule
    // that does not fire gives none, since there is nothing to clear.
    EXPECT_EQ(log_.Of("alarm").size(), c.fires ? 1u : 0u);
}

// A value equal to its limit does not fire in either direction: 30 is not above 30, and 5 is not
// below 5. NaN compares false both ways, so a reading that is not a number raises nothing.
INSTANTIATE_TEST_SUITE_P(Limits, AppBatch,
                         ::testing::Values(BatchCase{30.1f, 30, true, true},
                                           BatchCase{30, 30, true, false},
                                           BatchCase{29, 30, true, false},
                                           BatchCase{4.9f, 5, false, true},
                                           BatchCase{5, 5, false, false},
                                           BatchCase{std::nanf(""), 5, false, false},
                                           BatchCase{std::nanf(""), 5, true, false}));

TEST_F(AppServices, BatchResultIsOneWhenAnyRuleFiresAndAlarmsFollowTransitions)
{
    // Rule B goes 40, 41, 20 against a limit of 30: raised, still active, cleared. That is two
    // events for three rounds, while the result is 1, 1, 0 because it tells the present state and
    // not the change. Rule A stays at 1 and never shows up.
    EXPECT_EQ(services_.DoBatchCheckThreshold(dev_, {rule("A", 1, 30, true), rule("B", 40, 30, true)}), 1);
    EXPECT_EQ(services_.DoBatchCheckThreshold(dev_, {rule("A", 1, 30, true), rule("B", 41, 30, true)}), 1);
    EXPECT_EQ(services_.DoBatchCheckThreshold(dev_, {rule("A", 1, 30, true), rule("B", 20, 30, true)}), 0);
    // An empty batch gives 0 and, as the count below shows, no event.
    EXPECT_EQ(services_.DoBatchCheckThreshold(dev_, {}), 0);
    const auto alarms = log_.Of("alarm");
    ASSERT_EQ(alarms.size(), 2u);
    EXPECT_EQ(alarms[0]["alarm_id"].asString(), "B");
    EXPECT_EQ(alarms[0]["state"].asString(), "raised");
    EXPECT_EQ(alarms[1]["state"].asString(), "cleared");
}

// The device calls CheckThresholdBool for every entry in every round; only a
// change of state is an alarm event.
TEST_F(AppServices, FourLevelChecksReportRaiseAndClearOnce)
{
    // The first false finds no active alarm and reports nothing. Then come a raise at the first
    // true, a clear at the first false after the run, and a raise at the last true: three events
    // from seven calls.
    const bool states[] = {false, true, true, true, false, false, true};
    for (bool active : states)
        services_.CheckThresholdBool(dev_, 2, "温度值", "T42001", "36", active ? "当前值36高于阈值:35" : "",
                                     active, 1);
    const auto alarms = log_.Of("alarm");
    ASSERT_EQ(alarms.size(), 3u);
    EXPECT_EQ(alarms[0]["state"].asString(), "raised");
    EXPECT_EQ(alarms[0]["message"].asString(), "当前值36高于阈值:35");
    EXPECT_EQ(alarms[0]["level"].asInt(), 2);
    EXPECT_EQ(alarms[0]["source"].asString(), "mode5");
    EXPECT_EQ(alarms[1]["state"].asString(), "cleared");
    EXPECT_EQ(alarms[2]["state"].asString(), "raised");
    // The last state is true, so the alarm is still active. Its key joins the data id and the
    // alarm id, which keeps equal alarm ids of two devices apart.
    EXPECT_EQ(services_.ActiveAlarms(), std::vector<std::string>{"42/T42001"});
}

TEST_F(AppServices, CheckThresholdAlarmsOnlyAgainstAConfiguredLimit)
{
    DeviceConfig dc;
    dc.data_id = 42;
    // Only A1 has a limit, 30 with level 3. Its 31.0 raises; its 30.0, exactly at the limit,
    // counts as normal and clears. Z9 has no limit, so even 1e9 gives no event. The level in the
    // event comes from this entry.
    dc.limits["A1"] = ThresholdLimit{30.0f, 3};
    services_.AddDevice(dc);
    services_.CheckThreshold(dev_, "A1", "温度", 31.0f, 1);
    services_.CheckThreshold(dev_, "Z9", "湿度", 1e9f, 1);
    services_.CheckThreshold(dev_, "A1", "温度", 30.0f, 1);
    const auto alarms = log_.Of("alarm");
    ASSERT_EQ(alarms.size(), 2u);
    EXPECT_EQ(alarms[0]["alarm_id"].asString(), "A1");
    EXPECT_EQ(alarms[0]["level"].asInt(), 3);
    EXPECT_EQ(alarms[1]["state"].asString(), "cleared");
}

TEST_F(AppServices, ChangeReportsAreEvents)
{
    // 23.5 has an exact binary form, so going from float to double leaves it unchanged and the
    // comparison below needs no tolerance.
    services_.CheckAOReport(dev_, "0010010010", 23.5f);
    const auto changes = log_.Of("change");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["signal_id"].asString(), "0010010010");
    EXPECT_DOUBLE_EQ(changes[0]["value"].asDouble(), 23.5);
}

class AppServicesHistory : public InTempDir<> {};

TEST_F(AppServicesHistory, SaveDeviceHistoryStoresEveryRecordAndReportsFailures)
{
    EventSink sink(nullptr);
    EventLog log(sink);
    HistoryStore history;
    std::string error;
    ASSERT_TRUE(history.Open("h.db", 100, &error)) << error;
    GatewayServices services(sink, &history);
    BareDevice dev(5);
    const unsigned char rec[15] = {5};
    // The same bytes twice make two rows: the store does not drop duplicates, so the count below
    // is 2.
    EXPECT_EQ(services.SaveDeviceHistory(dev, rec, 15), 0);
    EXPECT_EQ(services.SaveDeviceHistory(dev, rec, 15), 0);
    EXPECT_EQ(history.Count(5), 2);
    // Closing the store makes the next save fail. The caller learns of it by -1, and the stream by
    // one error event that names the operation.
    history.Close();
    EXPECT_EQ(services.SaveDeviceHistory(dev, rec, 15), -1);
    const auto errors = log.Of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["where"].asString(), "SaveDeviceHistory");
}

TEST(AppEvents, EachEventIsOneLineOfJsonWithUtf8KeptAsIs)
{
    Json::Value e = MakeEvent("values");
    e["text"] = "{\"温度值\":25.3}\n";
    const std::string line = EventSink::Line(e);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("温度值"), std::string::npos);
    EXPECT_NE(line.find("\"event\":\"values\""), std::string::npos);
}

namespace {

// The whole file as it is on disk. A file that cannot be opened gives an empty text, just like an
// empty one, so a comparison with "" does not prove that the file exists.
std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Standard error into a file while it lives.
class StderrCapture {
public:
    // Flushing first sends whatever stdio still holds to the old target. The duplicate of
    // descriptor 2 is kept for Restore(), and dup2 then points descriptor 2 at the file, which
    // catches direct writes to it as well as those through stderr.
    explicit StderrCapture(const std::string& path) : path_(path)
    {
        (void)std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { Restore(); }
    // Ends the capture before reading, so the text is complete; what is written to standard error
    // later goes to the old target. A second call reads the same file again.
    std::string Text()
    {
        Restore();
        return file_text(path_);
    }

private:
    // Runs from Text() and again from the destructor. The -1 set at the end makes the second run
    // return at once, so a closed descriptor is not used again.
    void Restore()
    {
        if (saved_ < 0)
            return;
        (void)std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

class AppEventFile : public InTempDir<> {};

} // namespace

TEST_F(AppEventFile, BufferedEventsWaitForTheFlushAndObserversSeeThemAtOnce)
{
    EventSink sink(nullptr);
    std::string error;
    ASSERT_TRUE(sink.OpenFile("ev.jsonl", &error)) << error;
    int seen = 0;
    // Counts only events that have a "ts", so the 2 below also shows that a buffered event is
    // stamped before the observer gets it, not when it is written.
    sink.SetObserver([&](const Json::Value& e) { seen += e.isMember("ts") ? 1 : 0; });
    sink.EmitBuffered(MakeEvent("record"));
    sink.EmitBuffered(MakeEvent("stats"));
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(file_text("ev.jsonl"), "");
    sink.Flush();
    const std::string text = file_text("ev.jsonl");
    EXPECT_EQ(count_of(text, "\n"), 2u);
    EXPECT_LT(text.find("\"record\""), text.find("\"stats\""));
    sink.Emit(MakeEvent("stop")); // written at once
    EXPECT_EQ(count_of(file_text("ev.jsonl"), "\n"), 3u);
}

// The gateway file's selection keeps kinds out of the stream, not from the
// observers (the console, the broker link) that act on them.
TEST_F(AppEventFile, UnwrittenKindsStayOutOfTheFileButObserversSeeThem)
{
    // "state" and "alarms" are names for groups of kinds. The parser turns the selection round
    // into the kinds to leave out, which is what the sink takes.
    const char* const file = R"({"ports":[{"name":"p","path":"tty"}],"devices":[{"data_id":1,"port":"p"}],
                                 "events":["state","alarms"]})";
    GatewayConfig config;
    std::string error;
    ASSERT_TRUE(ParseGatewayText(file, "gw.json", ".", &config, &error)) << error;
    EventSink sink(nullptr);
    ASSERT_TRUE(sink.OpenFile("ev.jsonl", &error)) << error;
    sink.SetUnwritten(config.unwritten_events);
    std::vector<std::string> seen;
    sink.SetObserver([&](const Json::Value& e) { seen.push_back(e["event"].asString()); });
    const std::vector<std::string> kinds = {"start", "values", "stats", "record", "alarm", "change",
                                            "result", "error", "warning", "port", "stop"};
    for (const std::string& k : kinds)
        sink.EmitBuffered(MakeEvent(k.c_str()));
    sink.Flush();
    EXPECT_EQ(seen, kinds);
    std::vector<std::string> written;
    std::istringstream lines(file_text("ev.jsonl"));
    // The kind starts after the 10 characters {"event":" and ends at the next quote. This relies
    // on "event" being the first member of each line.
    for (std::string line; std::getline(lines, line);)
        written.push_back(line.substr(10, line.find('"', 10) - 10)); // {"event":"kind"...
    EXPECT_EQ(written, (std::vector<std::string>{"start", "alarm", "error", "warning", "port", "stop"}));

    // The call replaces the earlier set and does not add to it, so an empty set lets "values" into
    // the file again.
    sink.SetUnwritten({}); // the default again: everything
    sink.Emit(MakeEvent("values"));
    EXPECT_EQ(count_of(file_text("ev.jsonl"), "\"event\":\"values\""), 1u);
}

TEST_F(AppEventFile, HeldLinesLeaveOnceTheOldestWaitedTheHoldOrTheyFillIt)
{
    using std::chrono::steady_clock;
    EventSink sink(nullptr);
    std::string error;
    ASSERT_TRUE(sink.OpenFile("ev.jsonl", &error)) << error;
    // Both events are stamped somewhere between before and after. The hold less 1 ms after before
    // is too early even for the oldest line, and the full hold after after is late enough for
    // both, so a slow machine cannot change the result.
    const auto before = steady_clock::now();
    sink.EmitBuffered(MakeEvent("record"));
    sink.EmitBuffered(MakeEvent("values"));
    const auto after = steady_clock::now();
    sink.FlushDue(before + EventSink::kHold - std::chrono::milliseconds(1));
    EXPECT_EQ(file_text("ev.jsonl"), "");
    sink.FlushDue(after + EventSink::kHold);
    EXPECT_EQ(count_of(file_text("ev.jsonl"), "\n"), 2u);

    // Enough bytes go out whatever their age.
    Json::Value big = MakeEvent("values");
    // The text alone has kHoldBytes characters, so the line with its other members is larger than
    // the limit. The time passed below lies a second back, before the line was emitted: only its
    // size can send it out.
    big["text"] = std::string(EventSink::kHoldBytes, 'x');
    sink.EmitBuffered(big);
    sink.FlushDue(steady_clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(count_of(file_text("ev.jsonl"), "\n"), 3u);
    sink.FlushDue(steady_clock::now() + std::chrono::hours(1)); // nothing waits: nothing to do
    EXPECT_EQ(count_of(file_text("ev.jsonl"), "\n"), 3u);
}

TEST_F(AppEventFile, AFullDiskIsReportedOnceCountedAndTheLinesAreRetried)
{
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    EventSink sink(nullptr);
    std::string error;
    // Opening /dev/full succeeds; each write to it fails with "no space left". The failure
    // therefore shows at the first emit and not here.
    ASSERT_TRUE(sink.OpenFile("/dev/full", &error)) << error;
    {
        StderrCapture err("err.txt");
        for (int i = 0; i < 3; ++i)
            sink.Emit(MakeEvent("stats"));
        // Text() gives standard error back before the checks run. Three failed writes make one
        // message, while WriteFailures() below counts all three.
        const std::string text = err.Text();
        EXPECT_EQ(count_of(text, "fentra-gateway: cannot write the events to /dev/full"), 1u)
            << text;
        EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    }
    EXPECT_EQ(sink.WriteFailures(), 3u);
    // The disk has room again: the kept lines go first, in order.
    ASSERT_TRUE(sink.OpenFile("ev.jsonl", &error)) << error;
    // The new file gets the three kept "stats" lines and then this one, four in all. The last
    // check on the text wants "stop" behind the last "stats", so the order of the emits survives
    // the change of file.
    sink.Emit(MakeEvent("stop"));
    const std::string text = file_text("ev.jsonl");
    EXPECT_EQ(count_of(text, "\"event\":\"stats\""), 3u) << text;
    EXPECT_EQ(count_of(text, "\n"), 4u);
    EXPECT_GT(text.find("\"stop\""), text.rfind("\"stats\""));
    // One more attempt on the full file before it was left.
    EXPECT_EQ(sink.WriteFailures(), 4u);
}

TEST_F(AppEventFile, ReopenStartsANewFileAfterRotation)
{
    EventSink sink(nullptr);
    std::string error;
    EXPECT_TRUE(sink.Reopen(&error)); // no file: nothing to do
    ASSERT_TRUE(sink.OpenFile("ev.jsonl", &error)) << error;
    sink.Emit(MakeEvent("start"));
    // A rename leaves the open descriptor on the same file, so the next event still lands in
    // ev.jsonl.1. Only Reopen() goes by the name again and creates a new ev.jsonl.
    ASSERT_EQ(::rename("ev.jsonl", "ev.jsonl.1"), 0);
    sink.Emit(MakeEvent("stats")); // still the rotated file
    ASSERT_TRUE(sink.Reopen(&error)) << error;
    sink.Emit(MakeEvent("stop"));
    EXPECT_EQ(count_of(file_text("ev.jsonl.1"), "\n"), 2u);
    const std::string now = file_text("ev.jsonl");
    EXPECT_EQ(count_of(now, "\n"), 1u);
    EXPECT_NE(now.find("\"stop\""), std::string::npos);
}

TEST(AppEvents, TheReusedWriterWritesWhatAFreshWriterWrites)
{
    EventSink sink(nullptr);
    std::vector<std::string> lines;
    std::string path = (std::filesystem::temp_directory_path() / "fentra-ev-XXXXXX").string();
    // mkstemp writes the chosen name over the X's in path itself, hence data() and not c_str().
    // Only the name is needed, as the sink opens the file on its own.
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::string error;
    ASSERT_TRUE(sink.OpenFile(path, &error)) << error;
    std::vector<Json::Value> sent;
    // Keeps a copy of each event as the sink stamped it. Line() can then rebuild the whole line,
    // time stamp included, for the comparison with the file.
    sink.SetObserver([&](const Json::Value& e) { sent.push_back(e); });
    // Numbers whose text is easily got wrong: a whole double, a negative fraction, one large
    // enough for an exponent, and the next double after 3, which needs all of its 17 digits.
    for (double v : {25.3, 25.0, -0.1, 1e21, 3.0000000000000004}) {
        Json::Value e = MakeEvent("values");
        e["value"] = v;
        e["text"] = "温度值 \"quoted\" \\ \x01 tab\t";
        e["values"]["湿度值"] = 60.2;
        e["values"]["list"].append(1);
        e["values"]["list"].append("two");
        sink.Emit(e);
    }
    std::istringstream in(file_text(path));
    (void)std::remove(path.c_str());
    size_t i = 0;
    for (std::string line; std::getline(in, line); ++i) {
        ASSERT_LT(i, sent.size());
        EXPECT_EQ(line, EventSink::Line(sent[i]));
    }
    // Without this check, a file with too few lines would pass, since the loop only compares the
    // lines it finds.
    EXPECT_EQ(i, sent.size());
}

// Values to tenths as text: every digit kept, however large the value.
TEST(AppValues, TenthsTextKeepsEveryDigit)
{
    EXPECT_EQ(TenthsText(25.2999992), "25.3");
    EXPECT_EQ(TenthsText(-12.04), "-12.0");
    EXPECT_EQ(ToResolutionText("69.9000015"), "69.9");
    // In plain digits 1e30 has 31 of them before the point, 33 characters with ".0", and -3e38 has
    // 42 with its sign. A short fixed buffer would cut them, so the size, the ending and the value
    // read back are all checked.
    for (const std::string& text : {TenthsText(1e30), TenthsText(-3e38), ToResolutionText("1e30")}) {
        SCOPED_TRACE(text);
        EXPECT_GT(text.size(), 31u);
        EXPECT_EQ(text.substr(text.size() - 2), ".0");
        EXPECT_EQ(std::strtod(text.c_str(), nullptr),
                  ToResolution(std::strtod(text.c_str(), nullptr)));
    }
    EXPECT_EQ(std::strtod(TenthsText(1e30).c_str(), nullptr), ToResolution(1e30));
}

// The record's update time as "%04u-%02u-%02u %02u:%02u:%02u" of its fields,
// at every field's limits.
TEST(AppRecord, UpdateTimeTextIsEveryFieldZeroPadded)
{
    // The widths are minimums: zeros give "0000-00-00 00:00:00", and year 7 gives "0007". Fields
    // at their limits grow past them, to the 25 characters of "65535-255-255 255:255:255", so the
    // text has no fixed length.
    const ttime times[] = {{2026, 12, 18, 9, 5, 3}, {0, 0, 0, 0, 0, 0}, {7, 1, 2, 3, 4, 5},
                           {65535, 255, 255, 255, 255, 255}, {10000, 10, 31, 23, 59, 59}};
    for (const ttime& t : times) {
        FENTRA_M4_Data_t r{};
        r.update_time = t;
        unsigned char bytes[sizeof(r)];
        std::memcpy(bytes, &r, sizeof(r));
        char want[48];
        (void)std::snprintf(want, sizeof(want), "%04u-%02u-%02u %02u:%02u:%02u", unsigned(t.year),
                            unsigned(t.month), unsigned(t.day), unsigned(t.hour), unsigned(t.minute),
                            unsigned(t.second));
        TempHumRecord rec;
        // Longer than any of the expected texts, so a decode that only wrote over the start would
        // leave a tail and fail the comparison.
        rec.update_time = "a longer text from the record before this one";
        ASSERT_TRUE(DecodeTempHum(bytes, sizeof(bytes), &rec));
        EXPECT_EQ(rec.update_time, want);
    }
}

namespace {

// The local time of t as the events give it.
std::string stamp_of(std::chrono::system_clock::time_point t)
{
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char text[40];
    // strftime knows no milliseconds. It returns the length it wrote, and the three digits are
    // appended from there, padded with zeros: 7 ms becomes ".007".
    const size_t n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000);
    (void)std::snprintf(text + n, sizeof(text) - n, ".%03ld", ms);
    return text;
}

} // namespace

// "ts" is the local time of the emit, to the millisecond, also across the
// turn of a second.
TEST(AppEvents, TheStampIsTheLocalTimeOfTheEmit)
{
    EventSink sink(nullptr);
    std::string stamp;
    sink.SetObserver([&](const Json::Value& e) { stamp = e["ts"].asString(); });
    const auto start = std::chrono::system_clock::now();
    std::set<std::string> seconds;
    // Runs until the stamps have shown two different seconds, normally within about one second.
    // The limit of 5 seconds ends the loop if the stamp stands still, and the count after it then
    // fails.
    while (seconds.size() < 2 && std::chrono::system_clock::now() - start < std::chrono::seconds(5)) {
        const std::string before = stamp_of(std::chrono::system_clock::now());
        sink.Emit(MakeEvent("stats"));
        const std::string after = stamp_of(std::chrono::system_clock::now());
        ASSERT_EQ(stamp.size(), before.size()) << stamp;
        // Comparing the stamps as text works because each part has a fixed width and the largest
        // unit comes first. The size check above guards that, and the emit must lie between the
        // two readings of the clock.
        EXPECT_LE(before, stamp);
        EXPECT_LE(stamp, after);
        // Cuts the last 4 characters, the point and the milliseconds, so the set grows only when
        // the second changes.
        seconds.insert(stamp.substr(0, stamp.size() - 4));
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    EXPECT_EQ(seconds.size(), 2u);
}
