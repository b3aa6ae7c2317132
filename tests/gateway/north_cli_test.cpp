// The fentra-gateway command linked to a real mosquitto broker: the last
// will of a killed gateway, no reading lost across broker outages, a
// broker gone mid-publish and a gateway killed while the broker was down;
// a command of a megabyte, and names the broker would cut or drop.

#include <sqlite3.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/events/EventSink.h"
#include "gateway/north/Payloads.h"
#include "support/TempWorkDir.h"
#include "tests/gateway/north_support.h"

using namespace north_test;

namespace {

constexpr auto kWait = std::chrono::seconds(30);
// A run on simulated sensors keeps off the real gateway's topics ("gw1").
const std::string kBase = "fentra/gw1-simulated";

class NorthCli : public InTempDir<> {
protected:
    void SetUp() override
    {
        InTempDir<>::SetUp();
        WriteFile("ini/fentra_m4.ini", "[ALARM]\nA=alarm\n");
        dir_ = std::filesystem::current_path().string();
        broker_ = std::make_unique<Broker>(dir_);
    }

    void TearDown() override
    {
        StopProcess(gw_, SIGKILL);
        broker_.reset();
        InTempDir<>::TearDown();
    }

    // Two devices polled a little slower than once a second, so every round
    // has its own one-second time stamp.
    void WriteGatewayFile(const std::string& mqtt_more)
    {
        WriteFile("gw.json", R"({"history": "h.db", "history_rows": 100000,
  "ports": [{"name": "bus0", "path": "/dev/null", "timeout_ms": 1000}],
  "devices": [{"data_id": 7, "port": "bus0", "slave": 1, "poll_ms": 1100,
               "settings": {"appSetting": {"b_mode": 5}}},
              {"data_id": 8, "port": "bus0", "slave": 2, "poll_ms": 1100,
               "settings": {"appSetting": {"b_mode": 5}}}],
  "mqtt": {"host": "127.0.0.1", "port": )" + std::to_string(broker_->Port()) +
                                R"(, "gateway": "gw1", "keepalive_s": 5)" + mqtt_more + "}}\n");
    }

    void StartGateway()
    {
        std::vector<std::string> argv;
        if (!std::string(FENTRA_EMULATOR).empty())
            argv.push_back(FENTRA_EMULATOR);
        for (const char* a : {FENTRA_GATEWAY_EXE, "--simulate", "--config", "gw.json", "--history",
                              "h.db", "--events", "events.jsonl"})
            argv.push_back(a);
        gw_ = Spawn(argv, dir_ + "/gw.out", dir_ + "/gw.err");
    }

    size_t Events(const std::string& kind, const std::function<bool(const Json::Value&)>& pred = {})
    {
        size_t n = 0;
        for (const auto& e : FileEvents("events.jsonl", kind))
            n += !pred || pred(e);
        return n;
    }

    bool WaitEvents(const std::string& kind, size_t n,
                    const std::function<bool(const Json::Value&)>& pred = {})
    {
        return WaitUntil([&] { return Events(kind, pred) >= n; }, kWait);
    }

    static bool Connected(const Json::Value& e) { return e["state"] == "connected"; }

    std::string dir_;
    std::unique_ptr<Broker> broker_;
    pid_t gw_ = -1;
};

struct Row {
    int64_t id;
    uint32_t data_id;
    std::string time;
};

std::vector<Row> history_rows(const std::string& path)
{
    std::vector<Row> out;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT id, data_id, record FROM history ORDER BY id", -1, &st,
                           nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, 2));
            const std::vector<unsigned char> rec(p, p + sqlite3_column_bytes(st, 2));
            gateway::north::RoundState s;
            EXPECT_TRUE(gateway::north::StateFromRecord(rec, &s));
            out.push_back({sqlite3_column_int64(st, 0), static_cast<uint32_t>(sqlite3_column_int64(st, 1)),
                           gateway::north::IsoLocalTime(s.year, s.month, s.day, s.hour, s.minute,
                                                        s.second)});
        }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

} // namespace

TEST_F(NorthCli, AKilledGatewayGoesOffline)
{
    broker_->Start();
    WriteGatewayFile("");
    Subscriber status(broker_->Port(), {kBase + "/status"}, "status.txt");
    status.Start();
    StartGateway();
    ASSERT_TRUE(status.WaitFor([](const std::vector<Message>& m) {
        return !m.empty() && m.back().payload == "online";
    }, kWait)) << ReadFile("gw.err");
    StopProcess(gw_, SIGKILL);
    // The broker sends the last will: "offline", retained.
    ASSERT_TRUE(status.WaitFor([](const std::vector<Message>& m) {
        return m.back().payload == "offline";
    }, kWait));
    Subscriber later(broker_->Port(), {kBase + "/status"}, "later.txt");
    later.Start();
    ASSERT_TRUE(later.WaitFor([](const std::vector<Message>& m) { return !m.empty(); }, kWait));
    EXPECT_EQ(later.Messages()[0].payload, "offline");
    EXPECT_TRUE(later.Messages()[0].retained);
    EXPECT_EQ(later.Messages()[0].qos, 1);
}

TEST_F(NorthCli, NoReadingIsLostAcrossBrokerOutagesAndAKilledGateway)
{
    broker_->Start();
    // A slow backlog, so the third outage starts while it is being sent.
    WriteGatewayFile(R"(, "backlog_per_s": 4)");
    Subscriber audit(broker_->Port(), {kBase + "/+/state", kBase + "/+/history"}, "audit.txt", "audit");
    audit.Start();
    Subscriber real(broker_->Port(), {"fentra/gw1/#"}, "real.txt", "real");
    real.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    StartGateway();
    ASSERT_TRUE(WaitEvents("mqtt", 1, Connected)) << ReadFile("gw.err");
    const auto answered = [&] { return Events("values"); };
    for (int outage = 0; outage < 3; ++outage) {
        const size_t connected = Events("mqtt", Connected);
        if (outage == 2) {
            // Mid-publish: the backlog of the last outage is still going out.
            ASSERT_TRUE(WaitEvents("mqtt", connected, Connected));
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        } else {
            ASSERT_TRUE(WaitUntil([&, n = answered()] { return answered() >= n + 4; }, kWait));
        }
        broker_->Stop();
        const size_t before = answered();
        ASSERT_TRUE(WaitUntil([&] { return answered() >= before + 4; }, kWait));
        if (outage == 1) {
            StopProcess(gw_, SIGKILL);
            // A new second, so the restarted gateway's rounds have stamps of their own.
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            StartGateway();
            ASSERT_TRUE(WaitUntil([&, n = answered()] { return answered() >= n + 4; }, kWait));
        }
        broker_->Start();
        audit.KeepRunning();
        real.KeepRunning();
        ASSERT_TRUE(WaitEvents("mqtt", connected + 1, Connected));
    }
    // Every row is a round of the sensor: the record handed back at a start
    // is not stored again.
    const auto rounds = [&] { return history_rows("h.db"); };
    const auto missing = [&] {
        std::set<std::pair<uint32_t, std::string>> got;
        for (const auto& x : audit.Messages()) {
            const Json::Value p = ParseJson(x.payload);
            got.insert({p["data_id"].asUInt(), p["update_time"].asString()});
        }
        std::vector<Row> out;
        for (const Row& r : rounds())
            if (!got.count({r.data_id, r.time}))
                out.push_back(r);
        return out;
    };
    const auto report = [&] {
        std::string s;
        for (const Row& r : missing())
            s += " row " + std::to_string(r.id) + " of " + std::to_string(r.data_id) + " at " + r.time;
        for (const auto& e : FileEvents("events.jsonl", "mqtt"))
            s += "\n" + gateway::EventSink::Line(e);
        return s;
    };
    // The backlog drains while rounds go on; then a clean stop, whose last
    // rounds went out live.
    ASSERT_TRUE(WaitUntil([&] { return missing().empty(); }, kWait)) << report();
    StopProcess(gw_, SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return missing().empty(); }, kWait)) << report();
    audit.Stop();

    std::set<std::pair<uint32_t, std::string>> seen;
    std::map<uint32_t, std::string> last_live, last_backlog;
    std::map<std::pair<uint32_t, std::string>, int64_t> row_of;
    for (const Row& r : rounds())
        row_of[{r.data_id, r.time}] = r.id;
    std::map<std::pair<uint32_t, std::string>, int64_t> seq_of; // as first received
    size_t duplicates = 0, backlog = 0, total = 0;
    for (const auto& m : audit.Messages()) {
        const Json::Value p = ParseJson(m.payload);
        EXPECT_EQ(m.qos, 1);
        ++total;
        const uint32_t id = p["data_id"].asUInt();
        const std::string t = p["update_time"].asString();
        // The state topic has the present only; the backlog its own topic.
        const std::string tail = "/history";
        const bool on_history = m.topic.size() > tail.size() &&
                                m.topic.compare(m.topic.size() - tail.size(), tail.size(), tail) == 0;
        EXPECT_EQ(p["backlog"].asBool(), on_history) << m.topic << " " << m.payload;
        EXPECT_TRUE(p["simulated"].asBool()) << m.payload;
        // Its sequence number is its row's, so a copy sent again has the same.
        ASSERT_TRUE(p["seq"].isIntegral()) << m.payload;
        const int64_t seq = p["seq"].asInt64();
        const auto row = row_of.find({id, t});
        if (row != row_of.end()) {
            EXPECT_EQ(seq, row->second) << m.payload;
        }
        const auto first = seq_of.emplace(std::make_pair(id, t), seq);
        if (!first.second) {
            EXPECT_EQ(seq, first.first->second) << "a copy with another seq: " << m.payload;
            ++duplicates;
            continue;
        }
        seen.insert({id, t});
        // In order per device: live rounds among themselves, and the backlog oldest first.
        auto& last = p["backlog"].asBool() ? last_backlog[id] : last_live[id];
        EXPECT_LT(last, t) << "device " << id;
        last = t;
        backlog += p["backlog"].asBool();
    }
    size_t lost = 0;
    const std::vector<Row> produced = rounds();
    for (const Row& r : produced)
        lost += !seen.count({r.data_id, r.time});
    std::cout << "rounds produced " << produced.size() << ", delivered " << produced.size() - lost
              << " (" << backlog << " from the backlog), messages " << total << ", duplicates "
              << duplicates << ", lost " << lost << "\n";
    RecordProperty("rounds", static_cast<int>(produced.size()));
    RecordProperty("duplicates", static_cast<int>(duplicates));
    RecordProperty("lost", static_cast<int>(lost));
    EXPECT_EQ(lost, 0u);
    EXPECT_GT(backlog, 0u);
    EXPECT_GE(produced.size(), 30u);
    EXPECT_EQ(Events("mqtt", [](const Json::Value& e) { return e["state"] == "lost"; }), 3u);
    // Nothing of the simulated run reached the real gateway's topics, nor
    // took its client id.
    real.Stop();
    EXPECT_TRUE(real.Messages().empty()) << real.Messages().front().topic;
    const std::string suffix = "-simulated";
    for (const auto& e : FileEvents("events.jsonl", "mqtt")) {
        const std::string id = e["client_id"].asString();
        EXPECT_TRUE(id.size() > suffix.size() &&
                    id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0)
            << gateway::EventSink::Line(e);
    }
}

namespace {

// The resident size of a process in KB, from its status file.
long resident_kb(pid_t pid)
{
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

} // namespace

// A command far above any legal one is refused unread: the gateway does not
// keep, copy or parse it, and does not grow by it.
TEST_F(NorthCli, AMegabyteCommandIsRefusedWithoutTheGatewayGrowing)
{
    broker_->Start();
    WriteGatewayFile(R"(, "commands": true, "writable": [[10, 12]])");
    Subscriber results(broker_->Port(), {kBase + "/+/result"}, "results.txt");
    results.Start();
    // Under AddressSanitizer freed blocks wait in a quarantine, resident: the
    // gateway's own allocator is what is measured.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=0").c_str(), 1);
    StartGateway();
    if (asan)
        ::setenv("ASAN_OPTIONS", asan, 1);
    else
        ::unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(WaitEvents("mqtt", 1, Connected)) << ReadFile("gw.err");
    ASSERT_TRUE(WaitEvents("values", 4));
    // The paths a command takes, once each, before the measure.
    const std::string write = R"({"write": {"address": 10, "value": 3}})";
    ASSERT_EQ(PublishPayload(broker_->Port(), kBase + "/7/set", write), 0);
    ASSERT_EQ(PublishPayload(broker_->Port(), kBase + "/7/set", write + std::string(5000, ' ')), 0);
    ASSERT_TRUE(results.WaitFor([](const std::vector<Message>& m) { return m.size() >= 2; }, kWait));
    const long before = resident_kb(gw_);
    ASSERT_GT(before, 0);
    // Valid JSON all through: the old reader would have parsed every element.
    std::string big = R"({"write": {"address": 10, "value": 4}, "pad": [0)";
    while (big.size() < (size_t{1} << 20))
        big += ",0";
    big += "]}";
    ASSERT_EQ(PublishPayload(broker_->Port(), kBase + "/7/set", big), 0);
    ASSERT_TRUE(results.WaitFor([](const std::vector<Message>& m) { return m.size() >= 3; }, kWait));
    const long after = resident_kb(gw_);
    const Json::Value r = ParseJson(results.Messages()[2].payload);
    EXPECT_EQ(r["refused"].asString(), std::to_string(big.size()) + " bytes, more than 4096");
    EXPECT_LT(after - before, 1024) << before << " KB before, " << after << " KB after";
    EXPECT_TRUE(Running(gw_));
    const auto audit = FileEvents("events.jsonl", "command");
    ASSERT_EQ(audit.size(), 3u);
    EXPECT_EQ(audit[2]["bytes"].asUInt64(), big.size());
    EXPECT_LT(gateway::EventSink::Line(audit[2]).size(), 512u) << "the payload stays out of the event";
}

// Names the broker sees, refused by --check and at the start, with one line.
TEST_F(NorthCli, NamesTheBrokerWouldCutOrDropAreRefusedWithOneLine)
{
    const struct {
        const char* member;
        const char* why;
    } cases[] = {
        {R"("gateway": "gw\u0000one")", "mqtt.gateway: must not hold control characters"},
        {R"("gateway": "gw)" "\t" R"(one")", "mqtt.gateway: must not hold control characters"},
        {R"("gateway": "gw)" "\xe9" R"(")", "mqtt.gateway: must be UTF-8 text"},
        {R"("gateway": "gw+1")", "mqtt.gateway: must not hold \"+\", \"#\" or \"/\""},
        {R"("gateway": "$gw")", "mqtt.gateway: must not begin with \"$\""},
        {R"("topic_prefix": "$SYS/x")", "mqtt.topic_prefix: must not begin with \"$\""},
        {R"("topic_prefix": "site/#")", "mqtt.topic_prefix: must not hold \"+\" or \"#\""},
        {R"("topic_prefix": "site\u001f")", "mqtt.topic_prefix: must not hold control characters"},
        {R"("client_id": "gw\u0000")", "mqtt.client_id: must not hold control characters"},
        {R"("client_id": "gw)" "\xff" R"(")", "mqtt.client_id: must be UTF-8 text"},
    };
    const auto run = [&](std::vector<std::string> more, std::string* err) {
        std::vector<std::string> argv;
        if (!std::string(FENTRA_EMULATOR).empty())
            argv.push_back(FENTRA_EMULATOR);
        argv.insert(argv.end(), {FENTRA_GATEWAY_EXE, "--config", "gw.json"});
        argv.insert(argv.end(), more.begin(), more.end());
        std::filesystem::remove("run.err");
        pid_t pid = Spawn(argv, dir_ + "/run.out", dir_ + "/run.err");
        int st = 0;
        ::waitpid(pid, &st, 0);
        *err = ReadFile("run.err");
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    for (const auto& t : cases) {
        WriteFile("gw.json", std::string(R"({"history": "h.db",
  "ports": [{"name": "bus0", "path": "/dev/null"}],
  "devices": [{"data_id": 7, "port": "bus0", "slave": 1}],
  "mqtt": {"host": "127.0.0.1", )") + t.member + "}}\n");
        for (const auto& more : {std::vector<std::string>{"--check"},
                                 std::vector<std::string>{"--simulate", "--rounds", "1"}}) {
            std::string err;
            EXPECT_EQ(run(more, &err), 1) << t.member << " " << more[0];
            EXPECT_NE(err.find(t.why), std::string::npos) << t.member << " " << more[0] << ": " << err;
            EXPECT_EQ(Lines(err).size(), 1u) << t.member << " " << more[0] << ": " << err;
        }
    }
}
