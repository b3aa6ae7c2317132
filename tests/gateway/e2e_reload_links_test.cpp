// A reload of the running fentra-gateway that changes its links: on
// simulated sensors, with its history and a real mosquitto broker. A changed
// "mqtt" member restarts the broker link and every stored row still reaches
// a subscriber once; discovery follows the devices a reload adds and
// removes; a changed "http" member moves the status endpoint, which shows
// the devices a reload added.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "gateway/sim/SimulatedSensor.h"
#include "support/HistoryRows.h"
#include "support/TempWorkDir.h"
#include "tests/gateway/north_support.h"

namespace {

using namespace north_test;
namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::seconds(60); // a loaded two-core machine, under ASan
constexpr int kPollMs = 100;
constexpr const char* kDiscovered = "h.db.mqtt-discovery"; // the link's list of its configs

constexpr const char* kSettings = R"({"appSetting": {"b_mode": 5}})";

struct Device {
    uint32_t id;
    const char* port;
    int slave;
    const char* settings = kSettings;
};

std::string line(const Json::Value& e)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, e);
}

// The history's row ids.
std::vector<int64_t> row_ids() { return gwtest::HistoryIds("h.db"); }

// Each row's delivered flag, by id.
std::map<int64_t, bool> delivery() { return gwtest::DeliveredFlags("h.db"); }

int64_t newest_row()
{
    const std::vector<int64_t> ids = row_ids();
    return ids.empty() ? 0 : ids.back();
}

// Device 8's discovery topics: its own object, or its counters on the gateway's.
bool of_device_8(const std::string& topic)
{
    return topic.find("/gw1_8/") != std::string::npos || topic.find("/gw1/8_") != std::string::npos;
}

// The body of a GET, "" when nothing answered.
std::string http_get(int port, const std::string& path)
{
    const std::string out = "curl.out";
    std::error_code ec;
    fs::remove(out, ec); // none there is as good
    (void)Tool({"curl", "-s", "--max-time", "10", "-o", out, "http://127.0.0.1:" + std::to_string(port) + path});
    return ReadFile(out);
}

std::set<uint32_t> listed_devices(int port)
{
    std::set<uint32_t> ids;
    const Json::Value body = ParseJson(http_get(port, "/api/devices"));
    for (const Json::Value& d : body["devices"])
        ids.insert(d["data_id"].asUInt());
    return ids;
}

// How often each row's round reached the subscriber (its sequence number is
// its history id), from the state and history topics.
std::map<int64_t, int> rounds_received(const Subscriber& s, bool backlog_only = false)
{
    std::map<int64_t, int> n;
    for (const Message& m : s.Messages()) {
        const bool backlog = m.topic.find("/history") != std::string::npos;
        const bool live = m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/state") == 0;
        if ((backlog || (live && !backlog_only)) && m.topic.rfind("probe/", 0) != 0)
            ++n[ParseJson(m.payload)["seq"].asInt64()];
    }
    return n;
}

class E2eReloadLinks : public InTempDir<> {
protected:
    void SetUp() override
    {
        InTempDir<>::SetUp();
        WriteFile("ini/fentra_m4.ini", "[ALARM]\nA=alarm\n");
        dir_ = fs::current_path().string();
        std::string error;
        ASSERT_TRUE(a_.Start(&error)) << error;
        ASSERT_TRUE(b_.Start(&error)) << error;
        broker_ = std::make_unique<Broker>(dir_);
        broker_->Start();
    }

    void TearDown() override
    {
        StopProcess(gw_, SIGKILL);
        broker_.reset();
        a_.Stop();
        b_.Stop();
        InTempDir<>::TearDown();
    }

    // mqtt: members after the broker's address ("" for no "mqtt" member);
    // http: the "http" member's object, "" for none.
    void WriteConfig(const std::vector<Device>& devices, const std::string& mqtt, const std::string& http = "")
    {
        std::string f = R"({"history": "h.db", "ports": [
  {"name": "busA", "path": ")" + a_.PortPath() + R"(", "timeout_ms": 300},
  {"name": "busB", "path": ")" + b_.PortPath() + R"(", "timeout_ms": 300}],
 "devices": [)";
        for (size_t i = 0; i < devices.size(); ++i)
            f += std::string(i ? "," : "") + "\n  {\"data_id\": " + std::to_string(devices[i].id) +
                 ", \"port\": \"" + devices[i].port + "\", \"slave\": " + std::to_string(devices[i].slave) +
                 ", \"poll_ms\": " + std::to_string(kPollMs) + ", \"settings\": " + devices[i].settings + "}";
        f += "]";
        if (!mqtt.empty())
            f += R"(, "mqtt": {"host": "127.0.0.1", "port": )" + std::to_string(broker_->Port()) +
                 R"(, "gateway": "gw1", "keepalive_s": 5, "stats_interval_s": 0)" + mqtt + "}";
        if (!http.empty())
            f += ", \"http\": " + http;
        f += "}\n";
        WriteFile("gw.json.new", f);
        fs::rename("gw.json.new", "gw.json");
    }

    void StartGateway()
    {
        std::vector<std::string> argv;
        if (!std::string(FENTRA_EMULATOR).empty())
            argv.push_back(FENTRA_EMULATOR);
        for (const char* a : {FENTRA_GATEWAY_EXE, "--config", "gw.json", "--events", "ev.jsonl"})
            argv.push_back(a);
        gw_ = Spawn(argv, dir_ + "/gw.out", dir_ + "/gw.err");
        ASSERT_GT(gw_, 0);
    }

    size_t Events(const std::string& kind, const std::function<bool(const Json::Value&)>& pred = {}) const
    {
        size_t n = 0;
        for (const auto& e : FileEvents("ev.jsonl", kind))
            n += !pred || pred(e);
        return n;
    }

    static bool Connected(const Json::Value& e) { return e["state"] == "connected"; }

    // Subscribed before the first row goes out: a message of its own comes back.
    bool WaitSubscribed(const Subscriber& audit) const
    {
        return WaitUntil([&] {
            PublishPayload(broker_->Port(), "probe/gw1/0/state", R"({"seq": -1})");
            return !audit.On("probe/gw1/0/state").empty();
        }, kWait);
    }

    bool WaitConnected(size_t n) const
    {
        return WaitUntil([&] { return Events("mqtt", Connected) >= n; }, kWait);
    }

    // Sends SIGHUP and waits for its "reload" event.
    Json::Value Reload() const
    {
        const size_t before = Events("reload");
        ::kill(gw_, SIGHUP);
        EXPECT_TRUE(WaitUntil([&] { return Events("reload") > before; }, kWait)) << ReadFile("gw.err");
        const std::vector<Json::Value> r = FileEvents("ev.jsonl", "reload");
        return r.size() > before ? r[before] : Json::Value();
    }

    std::string Journal() const
    {
        std::string s = ReadFile("gw.err");
        for (const auto& e : FileEvents("ev.jsonl", "mqtt"))
            s += "\n" + line(e);
        for (const auto& e : FileEvents("ev.jsonl", "reload"))
            s += "\n" + line(e);
        return s;
    }

    std::string dir_;
    gateway::SimulatedSensor a_{gateway::SimOptions{}};
    gateway::SimulatedSensor b_{[] {
        gateway::SimOptions o;
        o.more_slaves = {2};
        return o;
    }()};
    std::unique_ptr<Broker> broker_;
    pid_t gw_ = -1;
};

} // namespace

TEST_F(E2eReloadLinks, AChangedMqttMemberRestartsTheLinkAndEveryRowGoesOutOnce)
{
    // Every round, live or from the backlog, under either base topic.
    Subscriber audit(broker_->Port(), {"+/gw1/+/state", "+/gw1/+/history"}, "audit.txt", "audit");
    audit.Start();
    ASSERT_TRUE(WaitSubscribed(audit));
    const std::vector<Device> devices = {{7, "busA", 1}, {8, "busB", 1}};
    WriteConfig(devices, R"(, "client_id": "gw-one")");
    StartGateway();
    ASSERT_TRUE(WaitConnected(1)) << Journal();

    const struct Case {
        const char* name;
        const char* mqtt;
    } cases[] = {
        {"base topic", R"(, "client_id": "gw-one", "topic_prefix": "plant")"},
        {"client id", R"(, "client_id": "gw-two", "topic_prefix": "plant")"},
        {"qos", R"(, "client_id": "gw-two", "topic_prefix": "plant", "qos": 0)"},
    };
    size_t connected = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t rows = row_ids().size();
        ASSERT_TRUE(WaitUntil([&] { return row_ids().size() >= rows + 5; }, kWait));
        WriteConfig(devices, c.mqtt);
        const Json::Value r = Reload();
        EXPECT_TRUE(r["ok"].asBool()) << r;
        EXPECT_EQ(r["mqtt"].asString(), "restarted") << r;
        EXPECT_TRUE(r["added"].empty() && r["removed"].empty() && r["ports_restarted"].empty()) << r;
        ASSERT_TRUE(WaitConnected(++connected)) << Journal();
    }
    const size_t rows = row_ids().size();
    ASSERT_TRUE(WaitUntil([&] { return row_ids().size() >= rows + 5; }, kWait));
    EXPECT_EQ(StopProcess(gw_, SIGTERM), 0) << Journal();

    // Each row's sequence number is its history id: every row, nothing else.
    // A row goes at most once live and once from the backlog: a round whose
    // acknowledgement a stopping link did not see, or whose live turn came
    // after the backlog gave up waiting for it (a port held up for seconds
    // between storing it and reporting it), goes on both.
    const std::vector<int64_t> ids = row_ids();
    ASSERT_TRUE(WaitUntil([&] { return rounds_received(audit).size() >= ids.size(); }, kWait)) << Journal();
    audit.Stop();
    const std::map<int64_t, int> got = rounds_received(audit);
    const std::map<int64_t, int> from_backlog = rounds_received(audit, true);
    size_t lost = 0, twice_on_one_path = 0;
    for (int64_t id : ids) {
        const auto it = got.find(id);
        lost += it == got.end();
        const int backlog = from_backlog.count(id) ? from_backlog.at(id) : 0;
        const int live = it == got.end() ? 0 : it->second - backlog;
        twice_on_one_path += backlog > 1 || live > 1;
    }
    EXPECT_EQ(lost, 0u) << Journal();
    EXPECT_EQ(twice_on_one_path, 0u) << Journal();
    EXPECT_EQ(got.size(), ids.size()) << "a message for no row";
    EXPECT_GE(ids.size(), 20u);
    // The rounds went out under the new base topic after the first restart.
    EXPECT_FALSE(audit.On("plant/gw1/7/state").empty() && audit.On("plant/gw1/7/history").empty());
}

TEST_F(E2eReloadLinks, DiscoveryFollowsTheDevicesAReloadAddsAndRemoves)
{
    Subscriber live(broker_->Port(), {"homeassistant/#"}, "live.txt");
    live.Start();
    const std::string mqtt = R"(, "discovery": true)";
    WriteConfig({{7, "busA", 1}}, mqtt);
    StartGateway();
    ASSERT_TRUE(WaitConnected(1)) << Journal();
    ASSERT_TRUE(WaitUntil([] { return fs::exists(kDiscovered); }, kWait));
    const auto topics_of_8 = [] {
        std::vector<std::string> out;
        for (const std::string& t : Lines(ReadFile(kDiscovered)))
            if (of_device_8(t))
                out.push_back(t);
        return out;
    };
    // What a newcomer gets: the retained configs, by topic.
    const auto retained = [&](const std::string& name) {
        Subscriber late(broker_->Port(), {"homeassistant/#"}, name);
        late.Start();
        // The broker sends the retained ones at once; 7's temperature is among them.
        EXPECT_TRUE(late.WaitFor([](const std::vector<Message>& m) {
            for (const Message& x : m)
                if (x.topic == "homeassistant/sensor/gw1_7/temperature/config")
                    return true;
            return false;
        }, kWait));
        late.Stop();
        std::map<std::string, std::string> out;
        for (const Message& m : late.Messages())
            if (m.retained)
                out[m.topic] = m.payload;
        return out;
    };

    // 8 added: its configs published, retained.
    WriteConfig({{7, "busA", 1}, {8, "busB", 1}}, mqtt);
    const Json::Value added = Reload();
    EXPECT_TRUE(added["ok"].asBool()) << added;
    EXPECT_FALSE(added.isMember("mqtt")) << "no reconnect for devices: " << added;
    ASSERT_TRUE(WaitUntil([&] { return !topics_of_8().empty(); }, kWait)) << Journal();
    const std::vector<std::string> eight = topics_of_8();
    EXPECT_TRUE(WaitUntil([&] {
        const auto kept = retained("late1.txt");
        for (const std::string& t : eight)
            if (!kept.count(t) || kept.at(t).empty())
                return false;
        return true;
    }, kWait)) << ReadFile("late1.txt");
    EXPECT_EQ(Events("mqtt", Connected), 1u) << Journal();

    // 8 removed: an empty retained message on each of its topics, none kept.
    WriteConfig({{7, "busA", 1}}, mqtt);
    const Json::Value removed = Reload();
    EXPECT_TRUE(removed["ok"].asBool()) << removed;
    EXPECT_TRUE(WaitUntil([&] {
        for (const std::string& t : eight) {
            const std::vector<Message> m = live.On(t);
            if (m.empty() || !m.back().payload.empty())
                return false;
        }
        return true;
    }, kWait)) << ReadFile("live.txt");
    EXPECT_TRUE(topics_of_8().empty()) << ReadFile(kDiscovered);
    const auto kept = retained("late2.txt");
    for (const std::string& t : eight)
        EXPECT_EQ(kept.count(t), 0u) << t;
    EXPECT_EQ(StopProcess(gw_, SIGTERM), 0) << Journal();
}

TEST_F(E2eReloadLinks, TheStatusEndpointMovesWithItsMemberAndShowsTheDevicesAReloadAdded)
{
    const int first = FreePort();
    int second = FreePort();
    while (second == first)
        second = FreePort();
    const auto http = [](int port) { return R"({"listen": "127.0.0.1:)" + std::to_string(port) + "\"}"; };
    WriteConfig({{7, "busA", 1}}, "", http(first));
    StartGateway();
    ASSERT_TRUE(WaitUntil([&] { return listed_devices(first) == std::set<uint32_t>{7}; }, kWait))
        << ReadFile("gw.err");

    const struct Step {
        const char* name;
        std::vector<Device> devices;
        int port;
        const char* http_state; // the reload event's "http"
    } steps[] = {
        {"listen port and a device", {{7, "busA", 1}, {9, "busB", 2}}, second, "restarted"},
        {"a device only", {{7, "busA", 1}, {8, "busB", 1}, {9, "busB", 2}}, second, ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        WriteConfig(s.devices, "", http(s.port));
        const Json::Value r = Reload();
        EXPECT_TRUE(r["ok"].asBool()) << r;
        EXPECT_EQ(r["http"].asString(), s.http_state) << r;
        std::set<uint32_t> want;
        for (const Device& d : s.devices)
            want.insert(d.id);
        EXPECT_TRUE(WaitUntil([&] { return listed_devices(s.port) == want; }, kWait)) << ReadFile("gw.err");
        EXPECT_FALSE(Accepts(first)) << "the old endpoint still answers";
    }
    // A device the reloads kept is polled and shown as it goes on.
    EXPECT_TRUE(WaitUntil([&] {
        const Json::Value body = ParseJson(http_get(second, "/api/devices"));
        for (const Json::Value& d : body["devices"])
            if (d["data_id"].asUInt() == 7)
                return d["comm_state"].asString() == "online";
        return false;
    }, kWait));
    EXPECT_EQ(StopProcess(gw_, SIGTERM), 0) << ReadFile("gw.err");
}

TEST_F(E2eReloadLinks, AnMqttMemberAddedStartsTheLinkAndRemovedStopsItKeepingTheUndeliveredRows)
{
    Subscriber audit(broker_->Port(), {"+/gw1/+/state", "+/gw1/+/history", "+/gw1/status"}, "audit.txt",
                     "audit");
    audit.Start();
    ASSERT_TRUE(WaitSubscribed(audit));
    const std::vector<Device> devices = {{7, "busA", 1}, {8, "busB", 1}};
    const std::string mqtt = R"(, "client_id": "gw-one")";
    WriteConfig(devices, "");
    StartGateway();
    ASSERT_TRUE(WaitUntil([&] { return row_ids().size() >= 6; }, kWait)) << Journal();
    // Without a link no row waits for a broker: all stored as delivered.
    const int64_t before_link = newest_row();

    const auto status_is = [&](const char* state) {
        std::string last;
        for (const Message& m : audit.Messages())
            if (m.topic.size() > 7 && m.topic.compare(m.topic.size() - 7, 7, "/status") == 0)
                last = m.payload;
        return last == state;
    };
    const auto grow = [&](size_t more) {
        const size_t rows = row_ids().size();
        return WaitUntil([&] { return row_ids().size() >= rows + more; }, kWait);
    };
    WriteConfig(devices, mqtt);
    const Json::Value added = Reload();
    EXPECT_TRUE(added["ok"].asBool()) << added;
    EXPECT_EQ(added["mqtt"].asString(), "started") << added;
    const int64_t linked = newest_row(); // rows after this one were all stored with the link there
    ASSERT_TRUE(WaitConnected(1)) << Journal();
    ASSERT_TRUE(WaitUntil([&] { return status_is("online"); }, kWait)) << ReadFile("audit.txt");
    ASSERT_TRUE(grow(10)) << Journal();

    WriteConfig(devices, "");
    const Json::Value removed = Reload();
    EXPECT_TRUE(removed["ok"].asBool()) << removed;
    EXPECT_EQ(removed["mqtt"].asString(), "stopped") << removed;
    const int64_t unlinked = newest_row();
    EXPECT_TRUE(WaitUntil([&] { return status_is("offline"); }, kWait)) << ReadFile("audit.txt");
    ASSERT_TRUE(grow(10)) << "polling stopped with the link: " << Journal();
    // The rows since wait in the history, and none that waits reached the broker.
    const std::map<int64_t, bool> kept = delivery();
    const std::map<int64_t, int> meanwhile = rounds_received(audit);
    size_t waiting = 0;
    for (const auto& [id, delivered] : kept) {
        if (id <= unlinked || delivered)
            continue;
        ++waiting;
        EXPECT_EQ(meanwhile.count(id), 0u) << "row " << id << " went out and still waits: it would go twice";
    }
    EXPECT_GE(waiting, 10u) << "the rows since the link stopped are not kept for the broker";

    // Added again: the new link's backlog takes what waits.
    WriteConfig(devices, mqtt);
    EXPECT_EQ(Reload()["mqtt"].asString(), "started");
    const int64_t relinked = newest_row();
    EXPECT_TRUE(WaitUntil([&] {
        const std::map<int64_t, int> got = rounds_received(audit);
        for (int64_t id = linked + 1; id <= relinked; ++id)
            if (!got.count(id))
                return false;
        return true;
    }, kWait)) << Journal();
    ASSERT_TRUE(grow(5)) << Journal();
    EXPECT_EQ(StopProcess(gw_, SIGTERM), 0) << Journal();

    // Every row stored with a link there (or kept for one) reached the
    // subscriber once; those stored before the first link never from the
    // backlog, as the history held them delivered.
    const std::map<int64_t, bool> final_rows = delivery();
    const std::map<int64_t, int> got = rounds_received(audit);
    const std::map<int64_t, int> from_backlog = rounds_received(audit, true);
    audit.Stop();
    for (const auto& [id, n] : got) {
        EXPECT_EQ(n, 1) << "row " << id << " went out " << n << " times";
        EXPECT_TRUE(final_rows.count(id)) << "a message for no row: " << id;
        // A port's round stored just before the link came may still be on
        // its way to it, and goes out live; nothing older does (each device
        // has a port of its own).
        EXPECT_GT(id, before_link - static_cast<int64_t>(devices.size())) << "a row stored without a link went out";
        EXPECT_TRUE(id > before_link || !from_backlog.count(id))
            << "row " << id << " stored without a link, sent from the backlog";
    }
    for (const auto& [id, delivered] : final_rows) {
        if (id <= linked)
            continue;
        EXPECT_TRUE(!delivered || got.count(id)) << "row " << id << " marked delivered, never received";
        EXPECT_TRUE(delivered || id > relinked) << "row " << id << " still undelivered after the new link's backlog";
    }
}

TEST_F(E2eReloadLinks, AnHttpMemberAddedStartsTheEndpointAndRemovedStopsIt)
{
    const int port = FreePort();
    const std::string http = R"({"listen": "127.0.0.1:)" + std::to_string(port) + "\"}";
    const std::vector<Device> devices = {{7, "busA", 1}};
    WriteConfig(devices, "");
    StartGateway();
    ASSERT_TRUE(WaitUntil([&] { return row_ids().size() >= 3; }, kWait)) << ReadFile("gw.err");
    EXPECT_FALSE(Accepts(port));

    const struct Step {
        const char* name;
        std::string http;
        const char* state; // the reload event's "http"
        bool answers;
    } steps[] = {
        {"added", http, "started", true},
        {"removed", "", "stopped", false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        WriteConfig(devices, "", s.http);
        const Json::Value r = Reload();
        EXPECT_TRUE(r["ok"].asBool()) << r;
        EXPECT_EQ(r["http"].asString(), s.state) << r;
        if (s.answers) {
            EXPECT_TRUE(WaitUntil([&] { return listed_devices(port) == std::set<uint32_t>{7}; }, kWait))
                << ReadFile("gw.err");
        } else {
            EXPECT_FALSE(Accepts(port)) << "the endpoint still answers";
        }
        const size_t rows = row_ids().size();
        EXPECT_TRUE(WaitUntil([&] { return row_ids().size() >= rows + 3; }, kWait)) << "polling stopped";
    }
    EXPECT_EQ(StopProcess(gw_, SIGTERM), 0) << ReadFile("gw.err");
}

TEST_F(E2eReloadLinks, ChangedThresholdsRepublishTheAlarmConfigsThatDifferAndClearAnAlarmGone)
{
    // Device 8 alarms on T above and below (T001, T003); then on T above and H above (T001, H001).
    const char* before = R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
        "t": {"ID": "T", "SignalName": "温度值", "UpValue": 80, "UpReconverValue": 78, "UpAlarmLevel": 2,
              "LowValue": -30, "LowReconverValue": -28, "LowAlarmLevel": 2}}})";
    const char* after = R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
        "t": {"ID": "T", "SignalName": "温度值", "UpValue": 80, "UpReconverValue": 78, "UpAlarmLevel": 2},
        "h": {"ID": "H", "SignalName": "湿度值", "UpValue": 99, "UpReconverValue": 97, "UpAlarmLevel": 1}}})";
    const std::string alarm = "homeassistant/binary_sensor/gw1_8/alarm_";
    const std::string kept = alarm + "T001/config", gone = alarm + "T003/config", fresh = alarm + "H001/config";
    const auto alarm_topics = [&] {
        std::set<std::string> out;
        for (const std::string& t : Lines(ReadFile(kDiscovered)))
            if (t.rfind(alarm, 0) == 0)
                out.insert(t);
        return out;
    };
    Subscriber live(broker_->Port(), {"homeassistant/#"}, "live.txt");
    live.Start();
    const std::string mqtt = R"(, "discovery": true)";
    WriteConfig({{7, "busA", 1}, {8, "busB", 1, before}}, mqtt);
    StartGateway();
    ASSERT_TRUE(WaitConnected(1)) << Journal();
    ASSERT_TRUE(WaitUntil([&] { return alarm_topics() == std::set<std::string>{kept, gone}; }, kWait))
        << ReadFile(kDiscovered);
    ASSERT_TRUE(WaitUntil([&] { return !live.On(kept).empty() && !live.On(gone).empty(); }, kWait))
        << ReadFile("live.txt");
    const size_t kept_sent = live.On(kept).size();

    WriteConfig({{7, "busA", 1}, {8, "busB", 1, after}}, mqtt);
    const Json::Value r = Reload();
    EXPECT_TRUE(r["ok"].asBool()) << r;
    EXPECT_EQ(line(r["changed"]), "[8]") << r;
    EXPECT_FALSE(r.isMember("mqtt")) << "no reconnect for devices: " << r;
    EXPECT_TRUE(WaitUntil([&] { return alarm_topics() == std::set<std::string>{kept, fresh}; }, kWait))
        << ReadFile(kDiscovered);
    EXPECT_TRUE(WaitUntil([&] {
        const std::vector<Message> g = live.On(gone), f = live.On(fresh);
        return !g.empty() && g.back().payload.empty() && !f.empty() && !f.back().payload.empty();
    }, kWait)) << ReadFile("live.txt");
    // What a newcomer gets from the broker: the new alarm's config, not the one gone.
    Subscriber late(broker_->Port(), {"homeassistant/binary_sensor/gw1_8/+/config"}, "late.txt");
    late.Start();
    EXPECT_TRUE(late.WaitFor([&](const std::vector<Message>& m) {
        std::set<std::string> retained;
        for (const Message& x : m)
            if (x.retained && !x.payload.empty())
                retained.insert(x.topic);
        return retained == std::set<std::string>{kept, fresh};
    }, kWait)) << ReadFile("late.txt");
    late.Stop();
    for (const Message& m : late.Messages())
        EXPECT_NE(m.topic, gone) << "the broker still keeps the alarm gone";
    EXPECT_EQ(live.On(kept).size(), kept_sent) << "an alarm config that did not change went again";
    EXPECT_EQ(Events("mqtt", Connected), 1u) << Journal();
    EXPECT_EQ(StopProcess(gw_, SIGTERM), 0) << Journal();
}
