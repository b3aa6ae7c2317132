// The gateway with the real plug-in, loaded by dlopen, against the simulated
// sensor on a pseudo-terminal: rounds, mode-5 alarms, history and restore,
// register writes and what a throwing plug-in call becomes.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/app/Gateway.h"
#include "gateway/sim/SimulatedSensor.h"
#include "support/TempWorkDir.h"
#include "tests/gateway/app_support.h"

using namespace gateway;

namespace {

// The same number stands as data_id in gateway_text, so per-device look-ups, the stop event's "42"
// key and the "42/T42001" active alarm all refer to this device.
constexpr uint32_t kId = 42;
constexpr auto kWait = std::chrono::seconds(8);

// Mode 5: temperature alarm above 35 (clears at 33) and below 18 (clears at 20).
std::string gateway_text(const std::string& port, const std::string& plugin)
{
    // The raw string is cut twice to splice in the plug-in path and the port path as they are,
    // without JSON escaping, so neither may hold a quote or a backslash. The sensor reports tenths
    // while these thresholds are whole units: a raw 362 is 36.2 and passes UpValue 35.
    return R"({
  "plugin": ")" + plugin + R"(",
  "history": "history.db",
  "history_rows": 50,
  "ports": [{"name": "bus0", "path": ")" + port + R"(", "timeout_ms": 1000, "gap_ms": 2}],
  "devices": [{
    "data_id": 42, "port": "bus0", "slave": 1, "poll_ms": 40,
    "settings": {
      "appSetting": {"b_mode": 5},
      "thresholdSetting": {"t": {"ID": "T42", "SignalName": "温度值",
        "UpValue": 35, "UpReconverValue": 33, "UpAlarmLevel": 2,
        "LowValue": 18, "LowReconverValue": 20, "LowAlarmLevel": 1}}
    }
  }]
})";
}

// T42 is also the threshold's ID in gateway_text, and the alarm ids the tests wait for, T42001 and
// T42003, begin with it.
const char* const kIni = "[ALARM]\nT42=temperature\n";

// Lays 16-bit words out as bytes in the host's own order: on a little-endian machine {10, 1234}
// becomes 0A 00 D2 04.
std::vector<unsigned char> words(std::vector<uint16_t> w)
{
    std::vector<unsigned char> out(w.size() * 2);
    std::memcpy(out.data(), w.data(), out.size());
    return out;
}

// Each test drives a real gateway against a simulator, with events going from the gateway into
// sink_, where log_ collects them for the assertions. SetUp prepares the directory, the ini file
// and a running simulator but no gateway, so a test can set sensor values or change the
// configuration before it calls StartGateway. A second StartGateway in one test acts as a restart:
// files stay, events start afresh.
class E2eGateway : public InTempDir<> {
protected:
    void SetUp() override
    {
        InTempDir<>::SetUp();
        const char* plugin = std::getenv("FENTRA_PLUGIN");
        // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, which
        // then resets pointers that may be null; resetting a null unique_ptr does nothing.
        ASSERT_NE(plugin, nullptr) << "FENTRA_PLUGIN names the plug-in under test";
        plugin_ = plugin;
        WriteFile("ini/fentra_m4.ini", kIni);
        SimOptions so;
        so.slave = 1;
        sim_ = std::make_unique<SimulatedSensor>(so);
        // 25.0 and 50.0 in tenths. The temperature lies between the 18 and 35 thresholds, so a
        // test that leaves these values alone starts without an alarm.
        sim_->SetValues(250, 500);
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
    }

    void TearDown() override
    {
        // The gateway goes first because it was built on *sink_ and talks to the simulator's port;
        // the temporary directory goes last, after everything that uses its files.
        gw_.reset();
        sim_.reset();
        InTempDir<>::TearDown();
    }

    // A gateway with fresh events, by default the one file on the simulator;
    // the events also go to events_file when one is named.
    void StartGateway(std::string text = {}, const std::string& events_file = {})
    {
        // The default text is built here and not in a default argument because it needs the port
        // path of the simulator that SetUp started.
        if (text.empty())
            text = gateway_text(sim_->PortPath(), plugin_);
        // The previous gateway was given a reference to the old sink, so it must be gone before
        // the next line replaces that sink.
        gw_.reset();
        sink_ = std::make_unique<EventSink>(nullptr);
        // A new log per start means index 0 in a later Of() is the first event of this run, not of
        // an earlier one.
        log_ = std::make_unique<EventLog>(*sink_);
        GatewayConfig config;
        std::string error;
        if (!events_file.empty()) {
            // The file is opened before the gateway exists, so it and the log cover the same
            // events from the first one on. An ASSERT here only returns from this helper; callers
            // that must stop as well wrap the call in ASSERT_NO_FATAL_FAILURE.
            ASSERT_TRUE(sink_->OpenFile(events_file, &error)) << error;
        }
        ASSERT_TRUE(ParseGatewayText(text, "gw.json", std::filesystem::current_path().string(),
                                     &config, &error))
            << error;
        gw_ = std::make_unique<Gateway>(config, *sink_);
        ASSERT_TRUE(gw_->Open(&error)) << error;
        ASSERT_TRUE(gw_->Start(&error)) << error;
    }

    // Waits for the next answered round that carries this temperature.
    bool RoundWith(int16_t tenths)
    {
        // Restored records are left out because they repeat an old reading and prove no poll. The
        // log reaches back to the start of the run, so tests step to a value not yet used in it,
        // such as 300 and then 340.
        return log_->WaitFor("record", 1, [tenths](const Json::Value& e) {
            return !e["restored"].asBool() && e["temperature_tenths"].asInt() == tenths;
        });
    }

    bool Alarm(const char* id, const char* state)
    {
        return log_->WaitFor("alarm", 1, [id, state](const Json::Value& e) {
            return e["alarm_id"].asString() == id && e["state"].asString() == state;
        });
    }

    int Write(int code, std::vector<uint16_t> w)
    {
        // A write has two stages: Control reports whether the plug-in call ran and what it
        // returned, then WaitWriteResult yields the outcome of the device's reply. The checks are
        // EXPECT because gtest's ASSERT macros need a void function.
        const ControlResult r = gw_->Control(kId, code, words(std::move(w)), 0, kWait);
        EXPECT_TRUE(r.done) << r.error;
        EXPECT_EQ(r.rc, 0);
        return gw_->WaitWriteResult(kId, gw_->ReplyBudget(kId));
    }

    // Members are destroyed in reverse order, so even without TearDown the gateway would go before
    // the log, the sink and the simulator.
    std::string plugin_;
    std::unique_ptr<SimulatedSensor> sim_;
    std::unique_ptr<EventSink> sink_;
    std::unique_ptr<EventLog> log_;
    std::unique_ptr<Gateway> gw_;
};

} // namespace

TEST_F(E2eGateway, ValuesArriveRoundByRound)
{
    sim_->SetValues(253, -105);
    StartGateway();
    ASSERT_TRUE(gw_->WaitRounds(3, nullptr, kWait));
    // The round count does not say that the log already holds three values events, and the loop
    // below indexes them.
    ASSERT_TRUE(log_->WaitFor("values", 3));
    const auto values = log_->Of("values");
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(values[i]["round"].asUInt64(), i + 1);
        // The parsed values to the sensor's tenths; the text as code 801
        // gives it: a float quotient widened.
        EXPECT_DOUBLE_EQ(values[i]["values"]["温度值"].asDouble(), 25.3);
        EXPECT_DOUBLE_EQ(values[i]["values"]["湿度值"].asDouble(), -10.5);
        EXPECT_NE(values[i]["text"].asString().find(":25.299999237060547"), std::string::npos)
            << values[i]["text"].asString();
    }
    // Unanswered polls are filtered out, so entry 2 is the third answered poll and its good
    // counter is 3 even if a poll timed out in between.
    const auto answered = log_->Of("stats", [](const Json::Value& e) { return e["ok"].asBool(); });
    ASSERT_GE(answered.size(), 3u);
    EXPECT_EQ(answered[0]["comm_state"].asInt(), 1);
    EXPECT_EQ(answered[2]["good"].asUInt64(), 3u);
    const auto records = log_->Of("record");
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0]["data_type"].asInt(), 5156);
    EXPECT_EQ(records[0]["temperature_tenths"].asInt(), 253);
}

TEST_F(E2eGateway, AFourLevelAlarmRaisesAndClearsAsTheValueCrossesItsThreshold)
{
    // 30.0 is below the upper threshold of 35, so the first round must leave the alarm list empty.
    sim_->SetValues(300, 500);
    StartGateway();
    ASSERT_TRUE(RoundWith(300));
    EXPECT_TRUE(log_->Of("alarm").empty());
    sim_->SetValues(362, 500);
    ASSERT_TRUE(Alarm("T42001", "raised"));
    const auto raised = log_->Of("alarm");
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0]["level"].asInt(), 2);
    // 36.2 has no exact float form; with nine significant digits it prints as 36.2000008.
    EXPECT_EQ(raised[0]["message"].asString(), "当前值36.2000008高于阈值:35");
    // Between the threshold and the recover value the alarm holds.
    sim_->SetValues(340, 500);
    ASSERT_TRUE(RoundWith(340));
    // Waiting for the 34.0 round first makes sure the value between 33 and 35 was really polled
    // before the alarm is found still active. Entries read data_id/alarm_id.
    EXPECT_EQ(gw_->Services().ActiveAlarms(), std::vector<std::string>{"42/T42001"});
    // Exactly the recover value, 33.0: reaching it is enough to clear, it need not be passed.
    sim_->SetValues(330, 500);
    ASSERT_TRUE(Alarm("T42001", "cleared"));
    sim_->SetValues(170, 500);
    ASSERT_TRUE(Alarm("T42003", "raised"));
    // Raised, cleared, raised: the many rounds in which a state merely held added no events.
    EXPECT_EQ(log_->Of("alarm").size(), 3u);
}

TEST_F(E2eGateway, EveryRoundIsStoredAndARestartRestoresTheLastRecord)
{
    sim_->SetValues(211, 456);
    StartGateway();
    ASSERT_TRUE(gw_->WaitRounds(3, nullptr, kWait));
    // Polling goes on after WaitRounds returns, so the row count is read only after the shutdown,
    // and it may be more than three.
    gw_->Shutdown();
    const auto stop = log_->Of("stop");
    ASSERT_EQ(stop.size(), 1u);
    const long long rows = stop[0]["devices"]["42"]["history_rows"].asInt64();
    EXPECT_GE(rows, 3);
    int64_t newest_id = -1;
    {
        // The inner scope closes this store before the second gateway opens the same file.
        HistoryStore h;
        std::string error;
        ASSERT_TRUE(h.Open("history.db", 50, &error)) << error;
        EXPECT_EQ(h.Count(kId), rows);
        std::vector<unsigned char> rec;
        ASSERT_TRUE(h.Latest(kId, &rec, &error, &newest_id));
        ASSERT_EQ(rec.size(), 15u);
        int16_t t;
        // The temperature is a 16-bit value in host byte order at bytes 4 and 5 of the stored
        // record.
        std::memcpy(&t, rec.data() + 4, sizeof(t));
        EXPECT_EQ(t, 211);
    }

    // A value other than the stored 211 tells a polled record from the restored one.
    sim_->SetValues(99, 456);
    StartGateway();
    ASSERT_TRUE(RoundWith(99));
    const auto records = log_->Of("record");
    ASSERT_GE(records.size(), 2u);
    // The restore comes first, through LoadFromCache, before any poll.
    EXPECT_TRUE(records[0]["restored"].asBool());
    EXPECT_EQ(records[0]["temperature_tenths"].asInt(), 211);
    EXPECT_EQ(records[0]["humidity_tenths"].asInt(), 456);
    const auto restore = log_->Of("restore");
    ASSERT_EQ(restore.size(), 1u);
    EXPECT_TRUE(restore[0]["ok"].asBool());
    EXPECT_TRUE(log_->Of("values")[0]["restored"].asBool());

    // The record handed back is the history's own newest row: it is not
    // stored again, and its round names that row.
    EXPECT_EQ(log_->Of("values")[0]["history_id"].asInt64(), newest_id);
    gw_->Shutdown();
    long long answered = 0;
    for (const auto& r : log_->Of("record"))
        answered += r["restored"].asBool() ? 0 : 1;
    HistoryStore h;
    std::string error;
    ASSERT_TRUE(h.Open("history.db", 50, &error)) << error;
    // Only answered rounds add rows: with 3 rows before and 4 answered rounds after, the count
    // must be 7, although the log shows 5 records.
    EXPECT_EQ(h.Count(kId), rows + answered);
}

// Each line of the events file is what jsoncpp's own writer makes of the
// event the observers saw: a run with a restore, alarms, an error and writes.
TEST_F(E2eGateway, EveryEventLineOfARunIsWhatJsoncppWritesOfTheEvent)
{
    sim_->SetValues(211, 456);
    StartGateway();
    ASSERT_TRUE(gw_->WaitRounds(2, nullptr, kWait));
    gw_->Shutdown(); // a stored record to restore
    sim_->SetValues(362, 500);
    ASSERT_NO_FATAL_FAILURE(StartGateway({}, "events.jsonl"));
    ASSERT_TRUE(Alarm("T42001", "raised"));
    sim_->SetValues(-105, 0);
    ASSERT_TRUE(Alarm("T42003", "raised"));
    const std::string bad = "[1]";
    EXPECT_TRUE(gw_->Control(kId, 310, std::vector<unsigned char>(bad.begin(), bad.end()), 0, kWait).done);
    EXPECT_EQ(Write(kCtrlWriteRegister, {10, 1234}), 1);
    // Asks for two rounds beyond the polls made so far, so the run also contains ordinary rounds
    // after the failed call and the write.
    ASSERT_TRUE(gw_->WaitRounds(gw_->Polls(kId) + 2, nullptr, kWait));
    gw_->Shutdown();
    sink_.reset(); // writes what is buffered

    std::vector<std::string> expected;
    std::set<std::string> kinds;
    for (const Json::Value& e : log_->All()) {
        expected.push_back(EventSink::Line(e));
        kinds.insert(e["event"].asString());
    }
    std::vector<std::string> lines;
    std::ifstream in("events.jsonl");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Threads may reach the observers in another order than the file.
    std::sort(expected.begin(), expected.end());
    // Sorted vectors keep duplicates, so a line that is lost or written twice still fails the
    // comparison.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected);
    // A set counts 0 or 1, so this only asks that each kind occurred; without it the comparison
    // could pass on a run that never produced an alarm or an error.
    for (const char* kind : {"start", "restore", "record", "values", "stats", "alarm", "error", "stop"})
        EXPECT_EQ(kinds.count(kind), 1u) << kind;
}

TEST_F(E2eGateway, AQuietLineWritesItsPollsEventsWithoutWaitingForTheNext)
{
    // One poll, then a minute of quiet: the poll's lines must not wait for
    // the next one.
    std::string text = gateway_text(sim_->PortPath(), plugin_);
    const std::string fast = "\"poll_ms\": 40";
    // The searched text must match gateway_text to the space. If it is not found, replace gets
    // npos and throws std::out_of_range.
    text.replace(text.find(fast), fast.size(), "\"poll_ms\": 60000");
    ASSERT_NO_FATAL_FAILURE(StartGateway(text, "events.jsonl"));
    ASSERT_TRUE(log_->WaitFor("values", 1));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::string written;
    // The file is read again from the start every 10 ms until the values line shows up or kWait
    // runs out; the checks after the loop decide the result either way.
    while (written.find("\"event\":\"values\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in("events.jsonl");
        written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(written.find("\"event\":\"record\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"event\":\"values\""), std::string::npos) << written;
    // A single poll shows that no later one pushed the lines out; kWait is far shorter than the
    // 60-second interval.
    EXPECT_EQ(gw_->Polls(kId), 1u);
}

TEST_F(E2eGateway, WritesAreConfirmedAndAWrongEchoIsNot)
{
    StartGateway();
    EXPECT_EQ(Write(kCtrlWriteRegister, {10, 1234}), 1);
    // The first word is the start register and the rest are its data: 7, 8 and 9 land in registers
    // 20, 21 and 22, hence the size check for 23 registers.
    EXPECT_EQ(Write(kCtrlWriteRegisters, {20, 7, 8, 9}), 1);
    const std::vector<uint16_t> regs = sim_->HoldingRegisters();
    ASSERT_GE(regs.size(), 23u);
    EXPECT_EQ(regs[10], 1234);
    EXPECT_EQ(regs[20], 7);
    EXPECT_EQ(regs[22], 9);

    SimFaults faults;
    faults.wrong_echo = 1.0;
    sim_->SetFaults(faults);
    // With the fault set, both kinds of write end in 3 where the same calls gave 1 before; the
    // call itself must still succeed, as Write checks.
    EXPECT_EQ(Write(kCtrlWriteRegister, {11, 5}), 3);
    EXPECT_EQ(Write(kCtrlWriteRegisters, {30, 1, 2}), 3);
}

TEST_F(E2eGateway, APluginCallThatThrowsBecomesAnErrorEventAndPollingGoesOn)
{
    StartGateway();
    ASSERT_TRUE(RoundWith(250));
    const std::string text = "[1]"; // parses, but is no object: the driver's look-up throws
    const ControlResult r =
        gw_->Control(kId, 310, std::vector<unsigned char>(text.begin(), text.end()), 0, kWait);
    // The call is done although it failed: done says that it ran, while rc -1 and the error text
    // carry the exception.
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.rc, -1);
    EXPECT_FALSE(r.error.empty());
    const auto errors = log_->Of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["where"].asString(), "DeviceIoControl 310");
    // A temperature not seen before in this run, so only a poll made after the failure can satisfy
    // the wait.
    sim_->SetValues(260, 500);
    EXPECT_TRUE(RoundWith(260));
}

// Two devices on one port and one on another, all in one process: each
// device's rounds carry its own sensor's values.
TEST_F(E2eGateway, SeveralDevicesOnSeveralPortsEachGetTheirOwnValues)
{
    SimOptions so;
    so.slave = 1;
    so.more_slaves = {2};
    SimulatedSensor bus0(so);
    so.more_slaves.clear();
    so.slave = 9;
    SimulatedSensor bus1(so);
    // With three arguments the slave comes first. Temperature is 100 + data_id and humidity is
    // data_id, in tenths, so device 3 must show 10.3 and 0.3 and any mix-up between devices is
    // visible.
    bus0.SetValues(1, 101, 1);
    bus0.SetValues(2, 102, 2);
    bus1.SetValues(103, 3);
    std::string error;
    ASSERT_TRUE(bus0.Start(&error)) << error;
    ASSERT_TRUE(bus1.Start(&error)) << error;
    std::string text = R"({"plugin": ")" + plugin_ + R"(",
  "ports": [{"name": "a", "path": ")" + bus0.PortPath() + R"(", "timeout_ms": 1000, "gap_ms": 2},
            {"name": "b", "path": ")" + bus1.PortPath() + R"(", "timeout_ms": 1000}],
  "devices": [{"data_id": 1, "port": "a", "slave": 1, "poll_ms": 30, "settings": M},
              {"data_id": 2, "port": "a", "slave": 2, "poll_ms": 30, "settings": M},
              {"data_id": 3, "port": "b", "slave": 9, "poll_ms": 30, "settings": M}]})";
    // Each M stands for the same settings object. The match takes in the device's closing brace,
    // so the replacement ends with one more brace than the object needs; it contains no " M}"
    // itself, which lets the loop end.
    for (size_t at; (at = text.find(" M}")) != std::string::npos;)
        text.replace(at, 3, R"( {"appSetting": {"b_mode": 5}}})");
    ASSERT_NO_FATAL_FAILURE(StartGateway(text));
    ASSERT_TRUE(gw_->WaitRounds(3, nullptr, kWait));
    for (uint32_t id = 1; id <= 3; ++id)
        EXPECT_GE(gw_->Rounds(id), 3u) << id;
    // Stops polling before the logs are examined, and before bus0 and bus1, which are locals, are
    // destroyed ahead of TearDown.
    gw_->Shutdown();
    for (uint32_t id = 1; id <= 3; ++id) {
        const auto records = log_->Of("record", [id](const Json::Value& e) {
            return e["data_id"].asUInt() == id;
        });
        ASSERT_GE(records.size(), 3u) << id;
        for (const auto& r : records)
            EXPECT_EQ(r["temperature_tenths"].asInt(), static_cast<int>(100 + id)) << id;
        // The devices of a port share their events: each line is still the
        // device's own, the values and counters of no other.
        const auto values = log_->Of("values", [id](const Json::Value& e) {
            return e["data_id"].asUInt() == id;
        });
        ASSERT_GE(values.size(), 3u) << id;
        for (size_t i = 0; i < values.size(); ++i) {
            // Numbering must run 1, 2, 3 without gaps for each device; a counter shared between
            // devices would skip.
            EXPECT_EQ(values[i]["round"].asUInt64(), i + 1) << id;
            EXPECT_DOUBLE_EQ(values[i]["values"]["温度值"].asDouble(), (100 + id) / 10.0) << id;
            EXPECT_DOUBLE_EQ(values[i]["values"]["湿度值"].asDouble(), id / 10.0) << id;
        }
        const auto stats = log_->Of("stats", [id](const Json::Value& e) {
            return e["data_id"].asUInt() == id;
        });
        ASSERT_GE(stats.size(), 3u) << id;
        for (size_t i = 0; i < stats.size(); ++i)
            EXPECT_EQ(stats[i]["polls"].asUInt64(), i + 1) << id;
    }
}

// Mode 1: the threshold file's AI section drives the host's CheckThreshold
// (against the gateway file's limit) and the change reports.
TEST_F(E2eGateway, ModeOneChecksReachTheHostLimitsAndChangeReports)
{
    // Replaces the ini file from SetUp and so must come before StartGateway. The signal id given
    // here is the key under "reports" below and the signal_id of the change event.
    WriteFile("ini/fentra_m4.ini", "[AI]\n温度值=0010010010,温度\n[ALARM]\nA=alarm\n");
    sim_->SetValues(250, 500);
    std::string text = R"({"plugin": ")" + plugin_ + R"(",
  "ports": [{"name": "a", "path": ")" + sim_->PortPath() + R"(", "timeout_ms": 1000}],
  "devices": [{"data_id": 5, "port": "a", "poll_ms": 30,
    "limits": {"0016010010": {"limit": 30, "level": 2}},
    "reports": {"0010010010": {"delta": 1}}}]})";
    ASSERT_NO_FATAL_FAILURE(StartGateway(text));
    ASSERT_TRUE(log_->WaitFor("change", 1));
    const auto first = log_->Of("change");
    EXPECT_EQ(first[0]["signal_id"].asString(), "0010010010");
    EXPECT_DOUBLE_EQ(first[0]["value"].asDouble(), 25.0);
    // One step triggers both checks: 31.2 is over the limit of 30, and it is 6.2 away from the
    // reported 25.0, more than the delta of 1.
    sim_->SetValues(312, 500);
    ASSERT_TRUE(log_->WaitFor("alarm", 1, [](const Json::Value& e) {
        return e["alarm_id"].asString() == "0016010010" && e["state"].asString() == "raised";
    }));
    // The value moved more than the step: reported again.
    EXPECT_TRUE(log_->WaitFor("change", 1, [](const Json::Value& e) {
        // A bound just under 31.2 tolerates float rounding and still rules out the first report of
        // 25.0.
        return e["value"].asDouble() > 31.1;
    }));
    EXPECT_EQ(log_->Of("alarm")[0]["source"].asString(), "threshold");
}
