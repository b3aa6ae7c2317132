// The gateway in this process, on the simulated sensor, linked to a real
// mosquitto broker: values and their flags, a refused login, TLS, discovery
// and commands (malformed, retained, past the queue); and, through a proxy
// the test cuts and freezes, what each QoS delivers across outages, broker
// restarts and a frozen link.

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/app/Gateway.h"
#include "gateway/console/Console.h"
#include "gateway/north/Payloads.h"
#include "gateway/sim/SimulatedSensor.h"
#include "support/HistoryRows.h"
#include "support/TempWorkDir.h"
#include "tests/gateway/app_support.h"
#include "tests/gateway/north_proxy.h"
#include "tests/gateway/north_support.h"

using namespace gateway;
using namespace north_test;

namespace {

constexpr auto kWait = std::chrono::seconds(20);
const char* const kPassword = "s3cret-Pw-7781";

class NorthBroker : public InTempDir<> {
protected:
    void SetUp() override
    {
        InTempDir<>::SetUp();
        const char* plugin = std::getenv("FENTRA_PLUGIN");
        ASSERT_NE(plugin, nullptr);
        plugin_ = plugin;
        WriteFile("ini/fentra_m4.ini", "[ALARM]\nT42=temperature\n");
        SimOptions so;
        so.slave = 1;
        so.more_slaves = {2};
        sim_ = std::make_unique<SimulatedSensor>(so);
        sim_->SetValues(1, 253, 500);
        sim_->SetValues(2, 211, 456);
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        broker_ = std::make_unique<Broker>(std::filesystem::current_path().string());
    }

    void TearDown() override
    {
        gw_.reset();
        sim_.reset();
        broker_.reset();
        InTempDir<>::TearDown();
    }

    // Two devices (42 with a mode-5 alarm, 43), and the given mqtt member.
    std::string Text(const std::string& mqtt, bool both = true) const
    {
        std::string devices = R"({"data_id": 42, "port": "bus0", "slave": 1, "poll_ms": 100,
      "settings": {"appSetting": {"b_mode": 5}, "thresholdSetting": {"t": {"ID": "T42",
        "SignalName": "温度值", "UpValue": 35, "UpReconverValue": 33, "UpAlarmLevel": 2}}}})";
        if (both)
            devices += R"(, {"data_id": 43, "port": "bus0", "slave": 2, "poll_ms": 100,
      "settings": {"appSetting": {"b_mode": 5}}})";
        return R"({"plugin": ")" + plugin_ + R"(", "history": "history.db",
  "ports": [{"name": "bus0", "path": ")" + sim_->PortPath() + R"(", "timeout_ms": 1000, "gap_ms": 2}],
  "devices": [)" + devices + R"(],
  "mqtt": )" + mqtt + "}";
    }

    std::string Mqtt(const std::string& more = "") const { return MqttAt(broker_->Port(), more); }

    std::string MqttAt(int port, const std::string& more, int keepalive_s = 5) const
    {
        return R"({"host": "127.0.0.1", "port": )" + std::to_string(port) +
               R"(, "gateway": "gw1", "keepalive_s": )" + std::to_string(keepalive_s) + more + "}";
    }

    void StartGateway(const std::string& text)
    {
        gw_.reset();
        sink_ = std::make_unique<EventSink>(nullptr);
        log_ = std::make_unique<EventLog>(*sink_);
        GatewayConfig config;
        std::string error;
        ASSERT_TRUE(ParseGatewayText(text, "gw.json", std::filesystem::current_path().string(),
                                     &config, &error))
            << error;
        gw_ = std::make_unique<Gateway>(config, *sink_);
        ASSERT_TRUE(gw_->Open(&error)) << error;
        ASSERT_TRUE(gw_->Start(&error)) << error;
    }

    bool MqttState(const std::string& state, size_t n = 1)
    {
        return log_->WaitFor("mqtt", n, [&](const Json::Value& e) { return e["state"] == state; },
                             kWait);
    }

    // The link's story, for a failure's message: its states and troubles,
    // and the broker's log.
    std::string LinkStory() const
    {
        std::string out = "\nbroker:\n" + ReadFile("broker.log") + "gateway:";
        for (const Json::Value& e : log_->All()) {
            const std::string kind = e["event"].asString();
            if (kind == "mqtt" || kind == "error" || kind == "backlog")
                out += "\n  " + gateway::north::Compact(e);
        }
        return out;
    }

    std::string plugin_;
    std::unique_ptr<SimulatedSensor> sim_;
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<EventSink> sink_;
    std::unique_ptr<EventLog> log_;
    std::unique_ptr<Gateway> gw_;
};

// The history's rows: id, delivered.
std::map<int64_t, bool> stored_rows() { return gwtest::DeliveredFlags("history.db"); }

std::set<int64_t> delivered_rows()
{
    std::set<int64_t> out;
    for (const auto& [id, delivered] : stored_rows())
        if (delivered)
            out.insert(id);
    return out;
}

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// How often each history row reached a subscriber.
std::map<int64_t, int> received_rows(const Subscriber& sub)
{
    std::map<int64_t, int> out;
    for (const auto& m : sub.Messages()) {
        const Json::Value p = ParseJson(m.payload);
        if (p.isMember("history_id"))
            ++out[p["history_id"].asInt64()];
    }
    return out;
}

// Each row on its topic: a backlog row only on ".../history", a live round
// only on ".../state"; every one with its row's sequence number.
void expect_rows_on_their_topics(const Subscriber& sub, const std::set<int64_t>& outage)
{
    for (const auto& m : sub.Messages()) {
        const Json::Value p = ParseJson(m.payload);
        const bool backlog = p["backlog"].asBool();
        EXPECT_TRUE(ends_with(m.topic, backlog ? "/history" : "/state")) << m.topic << " " << m.payload;
        ASSERT_TRUE(p["seq"].isIntegral()) << m.payload;
        EXPECT_EQ(p["seq"].asInt64(), p["history_id"].asInt64()) << m.payload;
        if (outage.count(p["history_id"].asInt64())) {
            EXPECT_TRUE(ends_with(m.topic, "/history")) << "a row of the outage on " << m.topic;
        }
    }
}

// Delivery through a proxy the test breaks: the QoS, and the broker's
// packet after which the connection is cut and the broker restarted (-1: none).
struct CutCase {
    int qos;
    int cut_after;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << "qos " << c.qos << ", cut after " << c.cut_after; }

class NorthCut : public NorthBroker, public testing::WithParamInterface<CutCase> {};

// The freeze of a link: the keep-alive, and whether the freeze lasts until
// the gateway gives the session up.
struct FreezeCase {
    const char* name;
    int keepalive_s;
    bool outlast_session;
};

void PrintTo(const FreezeCase& c, std::ostream* os) { *os << c.name; }

class NorthFreeze : public NorthBroker, public testing::WithParamInterface<FreezeCase> {};

} // namespace

TEST_F(NorthBroker, StateRoundByRoundAtQos1WithItsRetainedFlags)
{
    broker_->Start();
    Subscriber live(broker_->Port(), {"fentra/gw1/#"}, "live.txt");
    live.Start();
    ASSERT_TRUE(WaitUntil([&] { return Accepts(broker_->Port()); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the subscription is made
    sim_->SetValues(1, 362, 500); // above the alarm's threshold
    StartGateway(Text(Mqtt()));
    ASSERT_TRUE(MqttState("connected"));
    // Rounds before the connection came go out from the history, as backlog.
    const auto live_states = [&live] {
        std::vector<Json::Value> out;
        for (const auto& m : live.On("fentra/gw1/42/state")) {
            EXPECT_EQ(m.qos, 1);
            const Json::Value p = ParseJson(m.payload);
            EXPECT_EQ(p["data_id"].asUInt(), 42u);
            EXPECT_EQ(EventSink::Line(p["temperature"]), "36.2");
            EXPECT_EQ(p["humidity"].asDouble(), 50.0);
            EXPECT_EQ(p["comm_state"].asInt(), 1);
            EXPECT_EQ(p["update_time"].asString().size(), 25u) << p["update_time"].asString(); // with its zone
            if (!p["backlog"].asBool())
                out.push_back(p);
        }
        return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return live_states().size() >= 3; }));
    for (const Json::Value& p : live_states())
        EXPECT_NE(p["text"].asString().find("36.2"), std::string::npos);
    ASSERT_TRUE(live.WaitFor([](const std::vector<Message>& m) {
        for (const auto& x : m)
            if (x.topic == "fentra/gw1/42/alarm")
                return true;
        return false;
    }));
    const Json::Value alarm = ParseJson(live.On("fentra/gw1/42/alarm")[0].payload);
    EXPECT_EQ(alarm["alarm_id"].asString(), "T42001");
    EXPECT_EQ(alarm["state"].asString(), "raised");
    ASSERT_FALSE(live.On("fentra/gw1/status").empty());
    EXPECT_EQ(live.On("fentra/gw1/status")[0].payload, "online");
    ASSERT_FALSE(live.On("fentra/gw1/43/availability").empty());
    EXPECT_EQ(live.On("fentra/gw1/43/availability")[0].payload, "online");

    // A later subscriber gets what is retained, flagged so: the status, the
    // newest state and the availability, but no alarm.
    Subscriber late(broker_->Port(), {"fentra/gw1/#"}, "late.txt");
    late.Start();
    ASSERT_TRUE(late.WaitFor([](const std::vector<Message>& m) { return m.size() >= 5; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gw_->Shutdown();
    std::map<std::string, bool> first_flag;
    for (const auto& m : late.Messages())
        first_flag.emplace(m.topic, m.retained);
    for (const char* t : {"fentra/gw1/status", "fentra/gw1/42/state", "fentra/gw1/43/state",
                          "fentra/gw1/42/availability"})
        EXPECT_TRUE(first_flag.count(t) && first_flag[t]) << t;
    for (const auto& m : late.Messages())
        EXPECT_NE(m.topic, "fentra/gw1/42/alarm");
    // A clean stop says "offline" itself.
    ASSERT_TRUE(live.WaitFor([](const std::vector<Message>& m) {
        return !m.empty() && m.back().topic == "fentra/gw1/status" && m.back().payload == "offline";
    }));
}

TEST_F(NorthBroker, AWrongPasswordIsAClearEventAndRetriedWithoutTheSecretShowing)
{
    std::ofstream("gateway.pw") << kPassword << "\n";
    std::ofstream("broker.pw") << "fentra:another-one\n";
    ASSERT_EQ(Tool({"mosquitto_passwd", "-U", "broker.pw"}), 0);
    broker_->Start("allow_anonymous false\npassword_file " +
                   (std::filesystem::current_path() / "broker.pw").string() + "\n");
    StartGateway(Text(Mqtt(R"(, "username": "fentra", "password_file": "gateway.pw")")));
    ASSERT_TRUE(MqttState("refused"));
    const auto refused = log_->Of("mqtt", [](const Json::Value& e) { return e["state"] == "refused"; });
    EXPECT_NE(refused[0]["reason"].asString().find("not authorised"), std::string::npos)
        << EventSink::Line(refused[0]);
    EXPECT_GT(refused[0]["retry_ms"].asInt(), 0);
    // The broker learns the password: a later attempt gets in.
    broker_->Stop();
    std::ofstream("broker.pw") << "fentra:" << kPassword << "\n";
    ASSERT_EQ(Tool({"mosquitto_passwd", "-U", "broker.pw"}), 0);
    broker_->Start("allow_anonymous false\npassword_file " +
                   (std::filesystem::current_path() / "broker.pw").string() + "\n");
    ASSERT_TRUE(MqttState("connected"));
    gw_->Shutdown();
    for (const auto& e : log_->All())
        EXPECT_EQ(EventSink::Line(e).find(kPassword), std::string::npos) << EventSink::Line(e);
    EXPECT_EQ(ReadFile("broker.log").find(kPassword), std::string::npos);
}

TEST_F(NorthBroker, TlsConnectsWithItsCaAndRefusesABrokerOfAnotherCa)
{
    MakeCa("good");
    MakeCa("other");
    const std::string dir = std::filesystem::current_path().string() + "/";
    broker_->Start("allow_anonymous true\ncafile " + dir + "other-ca.crt\ncertfile " + dir +
                   "other-server.crt\nkeyfile " + dir + "other-server.key\n");
    StartGateway(Text(Mqtt(R"(, "tls": {"ca_file": "good-ca.crt"})")));
    ASSERT_TRUE(MqttState("failed"));
    const auto failed = log_->Of("mqtt", [](const Json::Value& e) { return e["state"] == "failed"; });
    EXPECT_NE(failed[0]["reason"].asString().find("certificate verify failed"), std::string::npos)
        << EventSink::Line(failed[0]);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(log_->Of("mqtt", [](const Json::Value& e) { return e["state"] == "connected"; }).empty());
    gw_.reset();

    // The same gateway against a broker whose certificate its CA signed.
    Broker good(dir + "good");
    std::filesystem::create_directories(dir + "good");
    good.Start("allow_anonymous true\ncafile " + dir + "good-ca.crt\ncertfile " + dir +
               "good-server.crt\nkeyfile " + dir + "good-server.key\n");
    Subscriber sub(good.Port(), {"fentra/gw1/42/state"}, "tls.txt", "",
                   {"--cafile", dir + "good-ca.crt"});
    sub.Start();
    std::string text = Text(R"({"host": "127.0.0.1", "port": )" + std::to_string(good.Port()) +
                            R"(, "gateway": "gw1", "tls": {"ca_file": "good-ca.crt"}})");
    StartGateway(text);
    ASSERT_TRUE(MqttState("connected"));
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Message>& m) { return !m.empty(); }));
}

TEST_F(NorthBroker, DiscoveryConfigsParseAndARemovedDeviceIsCleared)
{
    broker_->Start();
    StartGateway(Text(Mqtt(R"(, "discovery": true)")));
    ASSERT_TRUE(MqttState("connected"));
    // Published once the file of the published configs is written: a later
    // subscriber gets them as retained messages.
    ASSERT_TRUE(WaitUntil([] { return std::filesystem::exists("history.db.mqtt-discovery"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Subscriber first(broker_->Port(), {"homeassistant/#"}, "disc1.txt");
    first.Start();
    // Two sensors each, one alarm of 42; the gateway's status and four
    // counters of each device.
    ASSERT_TRUE(first.WaitFor([](const std::vector<Message>& m) { return m.size() >= 14; }))
        << ReadFile("disc1.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::map<std::string, Json::Value> configs;
    for (const auto& m : first.Messages()) {
        EXPECT_TRUE(m.retained) << m.topic;
        configs[m.topic] = ParseJson(m.payload);
    }
    ASSERT_EQ(configs.size(), 14u);
    // Every via_device names a device published with its own entity.
    std::set<std::string> devices;
    for (const auto& [topic, c] : configs) {
        EXPECT_EQ(c["origin"]["name"].asString(), "fentra-gateway") << topic;
        EXPECT_EQ(c["device"]["manufacturer"].asString(), "Fentra") << topic;
        devices.insert(c["device"]["identifiers"][0].asString());
    }
    for (const auto& [topic, c] : configs)
        if (c["device"].isMember("via_device")) {
            EXPECT_TRUE(devices.count(c["device"]["via_device"].asString())) << topic;
        }
    const Json::Value& gw = configs["homeassistant/binary_sensor/gw1/status/config"];
    EXPECT_EQ(gw["device_class"].asString(), "connectivity");
    EXPECT_EQ(gw["state_topic"].asString(), "fentra/gw1/status");
    EXPECT_EQ(gw["device"]["identifiers"][0].asString(), "gw1");
    const Json::Value& polls = configs["homeassistant/sensor/gw1/43_polls/config"];
    EXPECT_EQ(polls["entity_category"].asString(), "diagnostic");
    EXPECT_EQ(polls["state_topic"].asString(), "fentra/gw1/stats");
    const Json::Value& t = configs["homeassistant/sensor/gw1_42/temperature/config"];
    EXPECT_EQ(t["device_class"].asString(), "temperature");
    EXPECT_EQ(t["unit_of_measurement"].asString(), "°C");
    EXPECT_EQ(t["state_class"].asString(), "measurement");
    EXPECT_EQ(t["unique_id"].asString(), "gw1_42_temperature");
    EXPECT_EQ(t["state_topic"].asString(), "fentra/gw1/42/state");
    EXPECT_EQ(t["value_template"].asString(), "{{ value_json.temperature }}");
    EXPECT_EQ(t["device"]["model"].asString(), "fentra_m4");
    EXPECT_EQ(t["device"]["identifiers"][0].asString(), "gw1_42");
    ASSERT_EQ(t["availability"].size(), 2u);
    EXPECT_EQ(t["availability"][0]["topic"].asString(), "fentra/gw1/status");
    EXPECT_EQ(t["availability"][1]["topic"].asString(), "fentra/gw1/42/availability");
    const Json::Value& h = configs["homeassistant/sensor/gw1_43/humidity/config"];
    EXPECT_EQ(h["device_class"].asString(), "humidity");
    EXPECT_EQ(h["unit_of_measurement"].asString(), "%");
    const Json::Value& a = configs["homeassistant/binary_sensor/gw1_42/alarm_T42001/config"];
    EXPECT_EQ(a["state_topic"].asString(), "fentra/gw1/42/alarm/T42001");
    EXPECT_EQ(a["value_template"].asString(), "{{ value_json.state }}");
    EXPECT_EQ(a["payload_on"].asString(), "raised");
    first.Stop();
    gw_.reset();

    // Device 43 leaves the file: its configs are cleared, 42's stay.
    StartGateway(Text(Mqtt(R"(, "discovery": true)"), false));
    ASSERT_TRUE(MqttState("connected"));
    ASSERT_TRUE(WaitUntil([] { return Lines(ReadFile("history.db.mqtt-discovery")).size() == 8; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Subscriber after(broker_->Port(), {"homeassistant/#"}, "disc2.txt");
    after.Start();
    ASSERT_TRUE(after.WaitFor([](const std::vector<Message>& m) { return m.size() >= 8; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::set<std::string> retained;
    for (const auto& m : after.Messages())
        retained.insert(m.topic);
    EXPECT_EQ(retained, (std::set<std::string>{
                            "homeassistant/binary_sensor/gw1/status/config",
                            "homeassistant/sensor/gw1/42_polls/config",
                            "homeassistant/sensor/gw1/42_timeouts/config",
                            "homeassistant/sensor/gw1/42_crc_errors/config",
                            "homeassistant/sensor/gw1/42_exceptions/config",
                            "homeassistant/sensor/gw1_42/temperature/config",
                            "homeassistant/sensor/gw1_42/humidity/config",
                            "homeassistant/binary_sensor/gw1_42/alarm_T42001/config"}));
}

// Gateway names and alarm ids outside a-z, A-Z, 0-9, _ and - give discovery
// topics and unique_ids of those only; names and state topics keep them.
TEST_F(NorthBroker, DiscoveryTopicsAreSanitised)
{
    broker_->Start();
    const struct {
        const char* gateway;
        const char* rule; // an alarm id of device 43
        const char* object;
        const char* alarm;
    } cases[] = {
        {"gw1", "R1", "gw1", "alarm_R1"},
        {"Halle Süd.1", "Tür offen", "Halle_S_d_1", "alarm_T_r_offen"},
    };
    const std::string kAllowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
    for (const auto& c : cases) {
        std::string text = Text(Mqtt(R"(, "discovery": true, "stats_interval_s": 0)"));
        text.replace(text.find(R"("gateway": "gw1")"), 16, std::string(R"("gateway": ")") + c.gateway + "\"");
        text.replace(text.find(R"({"appSetting": {"b_mode": 5}}})"), 30,
                     std::string(R"({"appSetting": {"b_mode": 5}}, "rules": [{"id": ")") + c.rule +
                         R"(", "signal": "温度值", "limit": 99}]})");
        StartGateway(text);
        ASSERT_TRUE(MqttState("connected"));
        Subscriber sub(broker_->Port(), {"homeassistant/#"}, std::string("disc-") + c.object + ".txt");
        sub.Start();
        // This gateway's configs only: the broker keeps those of the case before.
        const std::string object = c.object;
        const auto ours = [&object](const std::string& topic) {
            return topic.find("/" + object + "/") != std::string::npos ||
                   topic.find("/" + object + "_") != std::string::npos;
        };
        // 42: two sensors and an alarm, 43: two sensors and its rule, the gateway's status.
        ASSERT_TRUE(sub.WaitFor([&ours](const std::vector<Message>& m) {
            return std::count_if(m.begin(), m.end(), [&ours](const Message& x) { return ours(x.topic); }) >= 7;
        }));
        std::map<std::string, Json::Value> configs;
        for (const auto& m : sub.Messages())
            if (!m.payload.empty() && ours(m.topic))
                configs[m.topic] = ParseJson(m.payload);
        const std::string base = std::string("fentra/") + c.gateway;
        for (const auto& [topic, config] : configs) {
            // "<prefix>/<component>/<object id>/<id>/config"
            std::vector<std::string> levels;
            std::stringstream in(topic);
            for (std::string level; std::getline(in, level, '/');)
                levels.push_back(level);
            ASSERT_EQ(levels.size(), 5u) << topic;
            EXPECT_EQ(levels[2].find_first_not_of(kAllowed), std::string::npos) << topic;
            EXPECT_EQ(levels[3].find_first_not_of(kAllowed), std::string::npos) << topic;
            EXPECT_EQ(config["unique_id"].asString().find_first_not_of(kAllowed), std::string::npos)
                << topic;
            EXPECT_EQ(config["state_topic"].asString().rfind(base + "/", 0), 0u) << topic;
        }
        const std::string rule = "homeassistant/binary_sensor/" + object + "_43/" + c.alarm + "/config";
        ASSERT_TRUE(configs.count(rule)) << rule;
        EXPECT_EQ(configs[rule]["name"].asString(), std::string("Alarm ") + c.rule);
        EXPECT_EQ(configs[rule]["unique_id"].asString(), object + "_43_" + c.alarm);
        const std::string status = "homeassistant/binary_sensor/" + object + "/status/config";
        ASSERT_TRUE(configs.count(status)) << status;
        EXPECT_EQ(configs[status]["device"]["name"].asString(), std::string("Fentra gateway ") + c.gateway);
        gw_.reset();
    }
}

// Each alarm's state is retained on its own topic: a consumer that comes
// after a restart of the gateway reads it, and a state that changed while
// the gateway was away is corrected once it runs again.
TEST_F(NorthBroker, AlarmStateIsRetainedAcrossAGatewayRestart)
{
    broker_->Start();
    const std::string topic = "fentra/gw1/42/alarm/T42001";
    int subscribers = 0;
    // What a consumer subscribing now is given as retained; null for nothing.
    const auto retained_state = [&] {
        Subscriber sub(broker_->Port(), {topic}, "alarm" + std::to_string(++subscribers) + ".txt");
        sub.Start();
        const auto kept = [](const std::vector<Message>& m) {
            return std::any_of(m.begin(), m.end(), [](const Message& x) { return x.retained; });
        };
        if (!sub.WaitFor(kept, std::chrono::seconds(3)))
            return Json::Value();
        for (const Message& m : sub.Messages())
            if (m.retained)
                return ParseJson(m.payload);
        return Json::Value();
    };
    sim_->SetValues(1, 362, 500); // above the alarm's threshold
    StartGateway(Text(Mqtt()));
    ASSERT_TRUE(MqttState("connected"));
    ASSERT_TRUE(log_->WaitFor("alarm", 1, [](const Json::Value& e) { return e["state"] == "raised"; }, kWait));
    ASSERT_TRUE(WaitUntil([&] { return retained_state()["state"] == "raised"; }, kWait));
    gw_.reset();

    // The gateway is gone: its alarm's state is still there, in one shape.
    const Json::Value raised = retained_state();
    EXPECT_EQ(raised["state"].asString(), "raised");
    EXPECT_EQ(raised["alarm_id"].asString(), "T42001");
    EXPECT_TRUE(raised["value"].isDouble()) << EventSink::Line(raised);
    EXPECT_EQ(EventSink::Line(raised["value"]), "36.2");
    EXPECT_EQ(raised["level"].asInt(), 2);

    // Back with the sensor below the threshold: nothing is raised, and the
    // retained state says cleared.
    sim_->SetValues(1, 253, 500);
    StartGateway(Text(Mqtt()));
    ASSERT_TRUE(MqttState("connected"));
    ASSERT_TRUE(WaitUntil([&] { return retained_state()["state"] == "cleared"; }, kWait));
    gw_.reset();
    const Json::Value cleared = retained_state();
    EXPECT_EQ(cleared["state"].asString(), "cleared");
    EXPECT_TRUE(cleared["value"].isNull() || cleared["value"].isDouble()) << EventSink::Line(cleared);
}

TEST_F(NorthBroker, ACommandInsideWritableReachesTheSensorAndOneOutsideIsRefused)
{
    broker_->Start();
    StartGateway(Text(Mqtt(R"(, "commands": true, "writable": [[10, 12]])")));
    ASSERT_TRUE(MqttState("connected"));
    ASSERT_TRUE(gw_->WaitRounds(2, nullptr, kWait));
    Subscriber results(broker_->Port(), {"fentra/gw1/+/result"}, "results.txt");
    results.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto pub = [&](const std::string& topic, const std::string& payload) {
        ASSERT_EQ(Tool({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_->Port()),
                        "-q", "1", "-t", topic, "-m", payload}),
                  0);
    };
    pub("fentra/gw1/42/set", R"({"id": 1, "write_many": {"address": 10, "values": [7, 8, 9]}})");
    ASSERT_TRUE(results.WaitFor([](const std::vector<Message>& m) { return !m.empty(); }));
    Json::Value r = ParseJson(results.Messages()[0].payload);
    EXPECT_TRUE(r["ok"].asBool()) << results.Messages()[0].payload;
    EXPECT_EQ(r["id"].asInt(), 1);
    EXPECT_EQ(r["result"].asInt(), 1);
    std::vector<uint16_t> regs = sim_->HoldingRegisters(1);
    EXPECT_EQ(std::vector<uint16_t>(regs.begin() + 10, regs.begin() + 13),
              (std::vector<uint16_t>{7, 8, 9}));

    // Requests other than polls that reached the line, both devices.
    const auto writes = [&] {
        uint64_t n = 0;
        for (uint32_t id : {42u, 43u}) {
            const DeviceStats s = gw_->Stats(id);
            n += s.requests - s.polls;
        }
        return n;
    };
    const uint64_t writes_before = writes();
    pub("fentra/gw1/42/set", R"({"id": 2, "write": {"address": 13, "value": 5}})");
    pub("fentra/gw1/43/set", R"({"id": 3, "write_many": {"address": 12, "values": [1, 2]}})");
    ASSERT_TRUE(results.WaitFor([](const std::vector<Message>& m) { return m.size() >= 3; }));
    for (size_t i = 1; i < 3; ++i) {
        r = ParseJson(results.Messages()[i].payload);
        EXPECT_FALSE(r["ok"].asBool());
        EXPECT_NE(r["refused"].asString().find("not writable"), std::string::npos) << EventSink::Line(r);
    }
    EXPECT_EQ(results.Messages()[1].topic, "fentra/gw1/42/result");
    EXPECT_EQ(results.Messages()[2].topic, "fentra/gw1/43/result");
    ASSERT_TRUE(gw_->WaitRounds(gw_->Polls(42) + 2, nullptr, kWait));
    EXPECT_EQ(writes(), writes_before); // nothing but polls on the line
    EXPECT_EQ(sim_->HoldingRegisters(1)[13], 0u);
    EXPECT_EQ(sim_->HoldingRegisters(2)[12], 0u);
}

TEST_F(NorthBroker, RowsPrunedBeforeTheBrokerHadThemAreReported)
{
    // No broker: every round stays undelivered, and the bound of 3 rows drops the oldest.
    std::string text = Text(Mqtt());
    const std::string history = R"("history": "history.db",)";
    text.replace(text.find(history), history.size(), history + R"( "history_rows": 3,)");
    StartGateway(text);
    ASSERT_TRUE(MqttState("failed"));
    EXPECT_NE(log_->Of("mqtt")[0]["reason"].asString().find("refused"), std::string::npos)
        << EventSink::Line(log_->Of("mqtt")[0]);
    const auto of_42 = [](const Json::Value& e) { return e["data_id"].asUInt() == 42; };
    ASSERT_TRUE(log_->WaitFor("backlog", 1, of_42, kWait));
    ASSERT_TRUE(gw_->WaitRounds(8, nullptr, kWait));
    gw_.reset(); // the link's last report comes after the history closed
    // Every round of 42 is either still held or was reported pruned.
    uint64_t reported = 0;
    for (const auto& e : log_->Of("backlog", of_42))
        reported += e["pruned_undelivered"].asUInt64();
    EXPECT_EQ(log_->Of("backlog", of_42).back()["pruned_total"].asUInt64(), reported);
    const Json::Value stop = log_->Of("stop").at(0)["devices"]["42"];
    EXPECT_EQ(stop["history_rows"].asUInt64(), 3u);
    EXPECT_EQ(reported + 3, stop["rounds"].asUInt64()) << EventSink::Line(stop);
}

// The stats message: every device's counters as its stats events have them,
// fresh each interval (asked of the devices' next polls, not copied with
// every poll).
TEST_F(NorthBroker, StatsCarryEveryDevicesCountersEachInterval)
{
    broker_->Start();
    Subscriber live(broker_->Port(), {"fentra/gw1/stats"}, "stats.txt");
    live.Start();
    ASSERT_TRUE(WaitUntil([&] { return Accepts(broker_->Port()); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the subscription is made
    StartGateway(Text(Mqtt(R"(, "stats_interval_s": 1)")));
    ASSERT_TRUE(live.WaitFor([](const std::vector<Message>& m) { return m.size() >= 3; }));
    gw_->Shutdown();
    const auto messages = live.Messages();
    uint64_t last_polls = 0;
    for (size_t i = 1; i < messages.size(); ++i) { // the first may come before any poll
        const Json::Value p = ParseJson(messages[i].payload);
        for (const char* id : {"42", "43"}) {
            const Json::Value& d = p["devices"][id];
            ASSERT_TRUE(d.isObject()) << messages[i].payload;
            for (const char* k : {"polls", "good", "timeouts", "crc_errors", "comm_state", "last_rtt_ms"})
                EXPECT_TRUE(d.isMember(k)) << k << " in " << messages[i].payload;
            EXPECT_FALSE(d.isMember("ts") || d.isMember("event") || d.isMember("data_id"));
            EXPECT_EQ(d["comm_state"].asInt(), 1);
            EXPECT_GE(d["good"].asUInt64(), 1u);
        }
        const uint64_t polls = p["devices"]["42"]["polls"].asUInt64();
        EXPECT_GT(polls, last_polls) << "counters of an earlier interval: " << messages[i].payload;
        last_polls = polls;
    }
}

namespace {

// The commands' results in the order they came.
std::vector<Json::Value> Results(const Subscriber& s)
{
    std::vector<Json::Value> out;
    for (const auto& m : s.Messages())
        out.push_back(ParseJson(m.payload));
    return out;
}

} // namespace

// Whatever a command holds, it is refused with its reason, nothing reaches
// the line and the gateway goes on: a payload nested past the reader's
// limit once threw on the command thread and ended the process. Each
// command, taken or refused, is an event and a console line.
TEST_F(NorthBroker, MalformedCommandsAreRefusedWithTheirReasonAndAuditedAsEveryOther)
{
    broker_->Start();
    StartGateway(Text(Mqtt(R"(, "commands": true, "writable": [[10, 12]])")));
    std::FILE* console_file = std::fopen("console.txt", "w");
    ASSERT_NE(console_file, nullptr);
    Console console(console_file, gw_->Config(), false);
    sink_->AddObserver([&console](const Json::Value& e) { console.OnEvent(e); });
    ASSERT_TRUE(MqttState("connected"));
    ASSERT_TRUE(gw_->WaitRounds(2, nullptr, kWait));
    Subscriber results(broker_->Port(), {"fentra/gw1/+/result"}, "results.txt");
    results.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the subscription is made
    const auto writes = [&] {
        const DeviceStats s = gw_->Stats(42);
        return s.requests - s.polls;
    };
    const uint64_t writes_before = writes();
    const std::string w = R"("write": {"address": 10, "value": )";
    const struct {
        std::string payload;
        const char* reason;
    } cases[] = {
        {"[[[[[[[[[]]]]]]]]]", "nested deeper than 8 levels"},
        {"{" + w + "012}}", "leading zeros"},
        {"{" + w + "+12}}", "no \"+\""},
        {"{" + w + "-1}}", "from 0 to 65535"},
        {"{" + w + "65536}}", "from 0 to 65535"},
        {"{" + w + "1}, \"force\": true}", "unknown member \"force\""},
        {"{" + w + "1}, \"id\": \"" + std::string(65, 'i') + "\"}", "\"id\" must be"},
        {"[{" + w + "1}}]", "not a JSON object"},
        {"{" + w + "1}, \"id\": \"\xff\xfe\"}", "not UTF-8"},
        {"{" + w + "1}}" + std::string(5000, ' '), "bytes, more than 4096"},
    };
    size_t sent = 0;
    for (const auto& t : cases) {
        ASSERT_EQ(PublishPayload(broker_->Port(), "fentra/gw1/42/set", t.payload), 0);
        ++sent;
        ASSERT_TRUE(results.WaitFor([&](const std::vector<Message>& m) { return m.size() >= sent; }))
            << t.payload.substr(0, 60);
        const Json::Value r = Results(results).back();
        EXPECT_FALSE(r["ok"].asBool()) << t.payload.substr(0, 60);
        EXPECT_NE(r["refused"].asString().find(t.reason), std::string::npos)
            << t.payload.substr(0, 60) << " -> " << EventSink::Line(r);
        EXPECT_FALSE(r.isMember("id")) << EventSink::Line(r);
    }
    // Still running, and its command thread with it.
    ASSERT_EQ(PublishPayload(broker_->Port(), "fentra/gw1/42/set", R"({"id": "ok-1", )" + w + "9}}"), 0);
    ASSERT_TRUE(results.WaitFor([&](const std::vector<Message>& m) { return m.size() > sent; }));
    const Json::Value accepted = Results(results).back();
    EXPECT_TRUE(accepted["ok"].asBool()) << EventSink::Line(accepted);
    EXPECT_EQ(accepted["id"].asString(), "ok-1");
    EXPECT_EQ(sim_->HoldingRegisters(1)[10], 9u);
    EXPECT_EQ(writes(), writes_before + 1) << "only the accepted command reached the line";

    // The audit: one event per command, in order, with its origin and outcome.
    const auto audit = log_->Of("command");
    ASSERT_EQ(audit.size(), sent + 1);
    for (size_t i = 0; i < sent; ++i) {
        EXPECT_EQ(audit[i]["topic"].asString(), "fentra/gw1/42/set");
        EXPECT_EQ(audit[i]["data_id"].asUInt(), 42u);
        EXPECT_EQ(audit[i]["bytes"].asUInt64(), cases[i].payload.size());
        EXPECT_NE(audit[i]["refused"].asString().find(cases[i].reason), std::string::npos)
            << EventSink::Line(audit[i]);
        EXPECT_FALSE(audit[i].isMember("values")) << EventSink::Line(audit[i]);
    }
    const Json::Value& done = audit.back();
    EXPECT_EQ(done["code"].asInt(), 206);
    EXPECT_EQ(done["address"].asInt(), 10);
    EXPECT_EQ(EventSink::Line(done["values"]), "[9]");
    EXPECT_EQ(done["result"].asInt(), 1);
    EXPECT_TRUE(done["ok"].asBool());
    EXPECT_EQ(done["id"].asString(), "ok-1");
    EXPECT_FALSE(done.isMember("refused"));

    gw_->Shutdown();
    (void)std::fclose(console_file);
    std::vector<std::string> lines;
    for (const auto& l : Lines(ReadFile("console.txt")))
        if (l.find("COMMAND") != std::string::npos)
            lines.push_back(l.substr(l.find("COMMAND")));
    ASSERT_EQ(lines.size(), sent + 1) << ReadFile("console.txt");
    EXPECT_EQ(lines[0], "COMMAND 42 from fentra/gw1/42/set refused: nested deeper than 8 levels");
    EXPECT_EQ(lines.back(),
              "COMMAND 42 write 206 at register 10 [9] from fentra/gw1/42/set (id \"ok-1\"): confirmed");
}

// A command the broker kept is never acted on, at a start or a reconnect:
// it would write again each time.
TEST_F(NorthBroker, ARetainedCommandIsNeverWritten)
{
    broker_->Start();
    ASSERT_EQ(PublishPayload(broker_->Port(), "fentra/gw1/42/set",
                             R"({"id": "r1", "write": {"address": 11, "value": 9}})", true),
              0);
    Subscriber results(broker_->Port(), {"fentra/gw1/+/result"}, "results.txt");
    results.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string text = Text(Mqtt(R"(, "commands": true, "writable": [[10, 12]])"));
    for (size_t start = 1; start <= 2; ++start) {
        StartGateway(text);
        ASSERT_TRUE(results.WaitFor([&](const std::vector<Message>& m) { return m.size() >= start; }));
        const Json::Value r = Results(results).back();
        EXPECT_FALSE(r["ok"].asBool());
        EXPECT_EQ(r["refused"].asString(), "retained command ignored") << EventSink::Line(r);
        const auto audit = log_->Of("command");
        ASSERT_EQ(audit.size(), 1u);
        EXPECT_TRUE(audit[0]["retained"].asBool());
        EXPECT_EQ(audit[0]["refused"].asString(), "retained command ignored");
        ASSERT_TRUE(gw_->WaitRounds(gw_->Polls(42) + 2, nullptr, kWait));
        EXPECT_EQ(sim_->HoldingRegisters(1)[11], 0u) << "start " << start;
        const DeviceStats s = gw_->Stats(42);
        EXPECT_EQ(s.requests, s.polls) << "nothing but polls on the line";
        gw_.reset();
    }
}

// Commands wait for the line in a bounded queue; those past it are refused
// at once and counted, and every one is answered.
TEST_F(NorthBroker, CommandsPastTheQueueAreRefusedAndCounted)
{
    broker_->Start();
    StartGateway(Text(Mqtt(R"(, "commands": true, "writable": [[0, 63]])")));
    ASSERT_TRUE(MqttState("connected"));
    ASSERT_TRUE(gw_->WaitRounds(2, nullptr, kWait));
    Subscriber results(broker_->Port(), {"fentra/gw1/+/result"}, "results.txt");
    results.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One mosquitto_pub sends them all at once, a line each: they come many
    // to a turn of the link, faster than the writes of 60 registers go out.
    constexpr size_t kSent = 100;
    {
        std::ofstream lines("commands.txt");
        for (size_t i = 0; i < kSent; ++i) {
            lines << R"({"id": )" << i << R"(, "write_many": {"address": 0, "values": [)";
            for (size_t v = 0; v < 60; ++v)
                lines << (v ? "," : "") << i;
            lines << "]}}\n";
        }
    }
    ASSERT_EQ(Tool({"sh", "-c", "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_->Port()) +
                                    " -q 1 -t fentra/gw1/42/set -l < commands.txt"}),
              0);
    ASSERT_TRUE(results.WaitFor([](const std::vector<Message>& m) { return m.size() >= kSent; },
                                std::chrono::seconds(60)));
    size_t ok = 0;
    size_t full = 0;
    uint64_t counted = 0;
    std::set<size_t> answered;
    for (const Json::Value& r : Results(results)) {
        if (r["ok"].asBool()) {
            ++ok;
            answered.insert(r["id"].asUInt());
            continue;
        }
        const std::string why = r["refused"].asString();
        ASSERT_EQ(why.rfind("too many commands waiting (at most 16 or 16384 bytes); ", 0), 0u) << why;
        ++full;
        counted = std::strtoull(why.c_str() + why.find("); ") + 3, nullptr, 10);
    }
    EXPECT_EQ(ok + full, kSent);
    EXPECT_EQ(answered.size(), ok);
    EXPECT_GE(full, 1u) << "the queue never filled";
    EXPECT_GE(ok, 16u) << "a full queue's commands all ran";
    EXPECT_EQ(counted, full) << "the last refusal counts them all";
    EXPECT_EQ(log_->Of("command").size(), kSent);
    EXPECT_EQ(gw_->Stats(42).requests - gw_->Stats(42).polls, ok);
}

// At every QoS each stored row ends marked delivered, and the rows stored
// while the link was down go out from the backlog. At QoS 0 a row counts as
// delivered once written, so only what was in the socket at a cut can be
// lost; at QoS 1 and 2 nothing is, also when the connection breaks right
// after the broker's PUBACK or PUBREC and the broker restarts (a clean
// session: the new broker knows nothing of the message whose PUBREL follows).
// The broker of the cut test logs every packet: a failure then shows
// whether a message reached it.
constexpr const char* kLogEveryPacket = "allow_anonymous true\nlog_type all\n";

TEST_P(NorthCut, EveryStoredRowIsDeliveredAndTheOutagesRowsGoAsBacklog)
{
    const CutCase c = GetParam();
    broker_->Start(kLogEveryPacket);
    Subscriber audit(broker_->Port(), {"fentra/gw1/+/state", "fentra/gw1/+/history"}, "audit.txt", "audit");
    audit.Start();
    Proxy proxy(broker_->Port());
    ASSERT_TRUE(WaitUntil([&] { return Accepts(broker_->Port()); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the subscription is made
    StartGateway(Text(MqttAt(proxy.Port(), R"(, "qos": )" + std::to_string(c.qos) +
                                               R"(, "backlog_per_s": 1000)")));
    ASSERT_TRUE(MqttState("connected"));
    ASSERT_TRUE(WaitUntil([] { return delivered_rows().size() >= 6; }, kWait));

    // An outage: the rows stored while the gateway knows the link is down.
    proxy.Cut();
    ASSERT_TRUE(MqttState("lost"));
    const size_t before = log_->Of("values").size();
    ASSERT_TRUE(WaitUntil([&] { return log_->Of("values").size() >= before + 8; }, kWait));
    proxy.Restore();
    ASSERT_TRUE(MqttState("connected", 2));
    std::set<int64_t> outage;
    std::map<uint32_t, std::vector<int64_t>> last_of_outage; // the last two of each device
    int64_t first_outage = -1;
    {
        int phase = 0; // 1: after the loss, 2: connected again
        for (const auto& e : log_->All()) {
            if (e["event"] == "mqtt" && phase == 0 && e["state"] == "lost")
                phase = 1;
            else if (e["event"] == "mqtt" && phase == 1 && e["state"] == "connected")
                phase = 2;
            else if (e["event"] == "values" && phase == 1 && e.isMember("history_id")) {
                outage.insert(e["history_id"].asInt64());
                auto& last = last_of_outage[e["data_id"].asUInt()];
                last.push_back(e["history_id"].asInt64());
                if (last.size() > 2)
                    last.erase(last.begin());
            }
        }
        ASSERT_GE(outage.size(), 8u);
        first_outage = *outage.begin();
    }
    size_t sessions = 2;
    if (c.cut_after >= 0)
        for (int i = 1; i <= 2; ++i) {
            ASSERT_TRUE(WaitUntil([&] { return !log_->Of("values").empty(); }));
            proxy.CutAfter(c.cut_after);
            ASSERT_TRUE(WaitUntil([&] { return proxy.CutsAfter() == i; }, kWait));
            broker_->Stop();
            broker_->Start(kLogEveryPacket);
            audit.KeepRunning();
            ASSERT_TRUE(MqttState("connected", ++sessions));
        }

    // Every row stored up to now reaches the history as delivered. The
    // events may tell of rows the history has not committed yet: up to the
    // newest of either.
    const int64_t last = std::max(stored_rows().rbegin()->first, *outage.rbegin());
    const auto all_marked = [last] {
        const auto rows = stored_rows();
        return rows.count(last) &&
               std::all_of(rows.begin(), rows.end(),
                           [last](const auto& r) { return r.first > last || r.second; });
    };
    ASSERT_TRUE(WaitUntil(all_marked, kWait));
    // And reaches the subscriber while the gateway still runs: at QoS 0
    // the outage's rows, at QoS 1 and 2 every row.
    const auto arrived = [&] {
        const auto got = received_rows(audit);
        for (const auto& [id, delivered] : stored_rows())
            if (id <= last && !got.count(id) && (c.qos > 0 || outage.count(id)))
                return false;
        return true;
    };
    EXPECT_TRUE(WaitUntil(arrived, kWait)) << "before the stop";
    gw_->Shutdown();
    // A round stored as the gateway stopped may not have gone out: its row
    // stays undelivered for the next run, as any row the broker did not
    // take. Only such a row may be neither received nor marked.
    const std::map<int64_t, bool> rows = stored_rows();
    const auto complete = [&] {
        const auto got = received_rows(audit);
        for (const auto& [id, delivered] : rows)
            if (!got.count(id) && (c.qos > 0 || outage.count(id)) && (delivered || id <= last))
                return false;
        return true;
    };
    EXPECT_TRUE(WaitUntil(complete, kWait));
    const std::map<int64_t, int> got = received_rows(audit);
    std::vector<int64_t> lost;
    size_t twice = 0;
    size_t kept = 0;
    for (const auto& [id, delivered] : rows) {
        EXPECT_TRUE(delivered || id > last) << "row " << id;
        if (!got.count(id) && !delivered)
            ++kept;
        else if (!got.count(id))
            lost.push_back(id);
    }
    // Sent again only when a session it was in flight in ended.
    for (const auto& [id, n] : got) {
        EXPECT_LE(n, static_cast<int>(sessions)) << "row " << id << " sent " << n << " times";
        twice += n > 1;
    }
    std::cout << "qos " << c.qos << ": rows " << rows.size() << ", stored in the outage "
              << outage.size() << ", lost " << lost.size() << ", kept for the next run " << kept
              << ", received twice " << twice << "\n";
    for (int64_t id : outage)
        EXPECT_TRUE(got.count(id)) << "row " << id << " of the outage";
    if (c.qos > 0) {
        EXPECT_TRUE(lost.empty()) << lost.size() << " rows lost, the first " << lost.front()
                                  << " of " << rows.size();
    } else {
        for (int64_t id : lost)
            EXPECT_LT(id, first_outage) << "row " << id << " lost, not in the socket at the cut";
    }
    // The outage's rows go as backlog; only a device's newest, which the
    // link took from its queue once it was back, may go live instead.
    std::set<int64_t> as_backlog;
    for (const auto& m : audit.Messages()) {
        const Json::Value p = ParseJson(m.payload);
        if (p["backlog"].asBool())
            as_backlog.insert(p["history_id"].asInt64());
    }
    std::map<int64_t, uint32_t> device_of;
    for (const auto& e : log_->Of("values"))
        if (e.isMember("history_id"))
            device_of[e["history_id"].asInt64()] = e["data_id"].asUInt();
    std::set<uint32_t> went_live;
    for (int64_t id : outage) {
        const uint32_t device = device_of.at(id);
        if (!as_backlog.count(id))
            went_live.insert(device);
        else
            EXPECT_FALSE(went_live.count(device))
                << "row " << id << " went as backlog after an older one of device " << device
                << " went live";
    }
    EXPECT_TRUE(as_backlog.count(first_outage)) << "the outage's first row did not go as backlog";
    // The last rounds of each device before "connected" may reach the link
    // after it connected (within its turn): they are the present then, and
    // go live.
    std::set<int64_t> stored_while_down = outage;
    for (const auto& [device, ids] : last_of_outage)
        for (const int64_t id : ids)
            stored_while_down.erase(id);
    EXPECT_GE(stored_while_down.size(), 4u);
    expect_rows_on_their_topics(audit, stored_while_down);
    if (HasFailure())
        std::cout << LinkStory() << "\naudit:\n" << ReadFile("audit.txt");
}

INSTANTIATE_TEST_SUITE_P(Qos, NorthCut,
                         testing::Values(CutCase{0, -1}, CutCase{1, Proxy::kPuback},
                                         CutCase{2, Proxy::kPubrec}),
                         [](const testing::TestParamInfo<CutCase>& i) {
                             return "Qos" + std::to_string(i.param.qos);
                         });

// A frozen link (nothing forwarded either way) gives nothing up while its
// session lives, however long the broker's acknowledgements take; when the
// freeze outlasts the session, what was in flight goes once more from the
// backlog, and no row the broker had acknowledged before is sent again.
TEST_P(NorthFreeze, SendsNothingAcknowledgedAgain)
{
    const FreezeCase c = GetParam();
    broker_->Start();
    Subscriber audit(broker_->Port(), {"fentra/gw1/+/state", "fentra/gw1/+/history"}, "audit.txt", "audit");
    audit.Start();
    Proxy proxy(broker_->Port());
    ASSERT_TRUE(WaitUntil([&] { return Accepts(broker_->Port()); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the subscription is made
    StartGateway(Text(MqttAt(proxy.Port(), "", c.keepalive_s)));
    ASSERT_TRUE(MqttState("connected"));
    ASSERT_TRUE(WaitUntil([] { return delivered_rows().size() >= 6; }, kWait));

    proxy.Freeze();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the marks of what came before
    const std::set<int64_t> acked = delivered_rows();
    const size_t values = log_->Of("values").size();
    if (c.outlast_session) {
        ASSERT_TRUE(MqttState("lost"));
    } else {
        // Rows keep coming and go out into the frozen link.
        ASSERT_TRUE(WaitUntil([&] { return log_->Of("values").size() >= values + 30; }, kWait));
    }
    proxy.Thaw();
    if (c.outlast_session) {
        ASSERT_TRUE(MqttState("connected", 2));
    }
    const int64_t last = stored_rows().rbegin()->first;
    const auto marked = [last] {
        const auto rows = stored_rows();
        return std::all_of(rows.begin(), rows.end(),
                           [last](const auto& r) { return r.first > last || r.second; });
    };
    ASSERT_TRUE(WaitUntil(marked, kWait));
    gw_->Shutdown();
    // Each row reached the subscriber, but a round stored as the gateway
    // stopped, which stays undelivered for the next run.
    const std::map<int64_t, bool> rows = stored_rows();
    ASSERT_TRUE(WaitUntil([&] {
        const auto got = received_rows(audit);
        return std::all_of(rows.begin(), rows.end(), [&](const auto& r) {
            return got.count(r.first) || (!r.second && r.first > last);
        });
    }, kWait));
    const std::map<int64_t, int> got = received_rows(audit);
    for (int64_t id : acked)
        EXPECT_EQ(got.at(id), 1) << "row " << id << ", acknowledged before the freeze";
    size_t twice = 0;
    for (const auto& [id, n] : got) {
        EXPECT_LE(n, 2) << "row " << id;
        twice += n > 1;
    }
    if (!c.outlast_session) {
        EXPECT_EQ(twice, 0u);
        EXPECT_TRUE(log_->Of("mqtt", [](const Json::Value& e) { return e["state"] == "lost"; }).empty());
    }
    expect_rows_on_their_topics(audit, {});
    std::cout << c.name << ": rows " << rows.size() << ", acknowledged before the freeze "
              << acked.size() << ", received twice " << twice << "\n";
}

INSTANTIATE_TEST_SUITE_P(Link, NorthFreeze,
                         testing::Values(FreezeCase{"WhileTheSessionLives", 30, false},
                                         FreezeCase{"UntilTheSessionEnds", 5, true}),
                         [](const testing::TestParamInfo<FreezeCase>& i) { return i.param.name; });
