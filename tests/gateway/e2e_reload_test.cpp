// A reload on SIGHUP of the running fentra-gateway on simulated sensors:
// what changed is applied per port, the other port keeps polling without a
// gap, and a file that fails its check leaves the old configuration polling.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include "gateway/sim/SimulatedSensor.h"
#include "support/Spawn.h"
#include "support/TempWorkDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 50;
// Above one poll interval: room for a loaded two-core machine.
constexpr auto kGapSlack = std::chrono::milliseconds(1500);

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<Json::Value> events(const std::string& kind)
{
    std::vector<Json::Value> out;
    std::istringstream in(read_file("ev.jsonl"));
    std::string line;
    Json::CharReaderBuilder b;
    while (std::getline(in, line)) {
        Json::Value v;
        std::istringstream l(line);
        std::string err;
        if (Json::parseFromStream(b, l, &v, &err) && v["event"].asString() == kind)
            out.push_back(v);
    }
    return out;
}

size_t count_of(const std::string& kind, uint32_t id)
{
    size_t n = 0;
    for (const Json::Value& e : events(kind))
        n += e["data_id"].asUInt() == id;
    return n;
}

// Records of polls: a restore's record is read back, not stored.
size_t stored_records(uint32_t id)
{
    size_t n = 0;
    for (const Json::Value& e : events("record"))
        n += e["data_id"].asUInt() == id && !e["restored"].asBool();
    return n;
}

bool wait_for(const std::function<bool()>& done)
{
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A JSON array of one member.
Json::Value one(const Json::Value& v)
{
    Json::Value a(Json::arrayValue);
    a.append(v);
    return a;
}

// One number a query gives on the history file.
int64_t query(const std::string& sql)
{
    sqlite3* db = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2("h.db", &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

size_t lines_with(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

struct Device {
    uint32_t id;
    std::string port;
    int slave;
    int poll_ms;
};

class E2eReload : public InTempDir<> {
protected:
    void SetUp() override
    {
        InTempDir<>::SetUp();
        WriteFile("ini/fentra_m4.ini", "[ALARM]\nA=alarm\n");
        std::string error;
        ASSERT_TRUE(a_.Start(&error)) << error;
        ASSERT_TRUE(b_.Start(&error)) << error;
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        a_.Stop();
        b_.Stop();
        InTempDir<>::TearDown();
    }

    void WriteConfig(const std::vector<Device>& devices, const std::string& extra = "")
    {
        std::string f = "{" + extra + R"("history": "h.db", "ports": [
  {"name": "busA", "path": ")" + a_.PortPath() + R"(", "timeout_ms": 300},
  {"name": "busB", "path": ")" + b_.PortPath() + R"(", "timeout_ms": 300}],
 "devices": [)";
        for (size_t i = 0; i < devices.size(); ++i) {
            const Device& d = devices[i];
            f += std::string(i ? "," : "") + "\n  {\"data_id\": " + std::to_string(d.id) + ", \"port\": \"" +
                 d.port + "\", \"slave\": " + std::to_string(d.slave) + ", \"poll_ms\": " +
                 std::to_string(d.poll_ms) + R"(, "settings": {"appSetting": {"b_mode": 5}}})";
        }
        f += "]}\n";
        WriteFile("gw.json.new", f);
        fs::rename("gw.json.new", "gw.json");
    }

    void Spawn()
    {
        // Through the emulator in a cross build: it passes the signals on.
        gwtest::SpawnSpec s;
        if (!std::string(FENTRA_EMULATOR).empty())
            s.argv.push_back(FENTRA_EMULATOR);
        s.argv.insert(s.argv.end(), {FENTRA_GATEWAY_EXE, "--config", "gw.json", "--events", "ev.jsonl"});
        s.out = "out.txt";
        s.err = "err.txt";
        pid_ = gwtest::SpawnProcess(s);
        ASSERT_GT(pid_, 0);
    }

    // Sends SIGHUP and waits for its "reload" event.
    Json::Value Reload() const
    {
        const size_t before = events("reload").size();
        ::kill(pid_, SIGHUP);
        EXPECT_TRUE(wait_for([&] { return events("reload").size() > before; })) << Seen();
        const auto r = events("reload");
        return r.size() > before ? r[before] : Json::Value();
    }

    // What the gateway did so far, for a failed wait: alive or how it
    // ended, its standard error, the end of its standard output.
    std::string Seen() const
    {
        std::string state = "gateway alive";
        siginfo_t info{};
        // WNOWAIT: it stays to be reaped by whoever ends the test.
        if (pid_ <= 0)
            state = "no gateway";
        else if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == pid_)
            state = info.si_code == CLD_EXITED ? "gateway exited " + std::to_string(info.si_status)
                                               : "gateway killed by signal " + std::to_string(info.si_status);
        const std::string out = read_file("out.txt");
        return state + (fs::exists("ev.jsonl") ? "" : ", no events file") + "\nstderr: " + read_file("err.txt") +
               "\nstdout: " + out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    }

    int Stop()
    {
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    gateway::SimulatedSensor a_{gateway::SimOptions{}};
    gateway::SimulatedSensor b_{[] {
        gateway::SimOptions o;
        o.more_slaves = {2};
        return o;
    }()};
    pid_t pid_ = -1;
};

} // namespace

TEST_F(E2eReload, AddsRemovesAndChangesDevicesAndTheOtherPortPollsOnWithoutAGap)
{
    WriteConfig({{7, "busA", 1, kPollMs}, {8, "busB", 1, kPollMs}});
    Spawn();
    ASSERT_TRUE(wait_for([] { return count_of("values", 7) >= 3 && count_of("values", 8) >= 3; })) << Seen();

    // The simulator's request times of the port that does not change.
    std::atomic<bool> watching{true};
    Clock::duration longest{0};
    std::thread watcher([&] {
        uint64_t seen = a_.RequestsServed();
        auto last = Clock::now();
        while (watching) {
            const uint64_t now_served = a_.RequestsServed();
            const auto now = Clock::now();
            if (now_served != seen) {
                longest = std::max(longest, now - last);
                seen = now_served;
                last = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    // 9 added on busB, 8 changed (its interval): busB restarts, busA does not.
    WriteConfig({{7, "busA", 1, kPollMs}, {8, "busB", 1, 2 * kPollMs}, {9, "busB", 2, kPollMs}});
    const Json::Value first = Reload();
    EXPECT_TRUE(first["ok"].asBool()) << first;
    EXPECT_EQ(first["added"], one(9)) << first;
    EXPECT_EQ(first["changed"], one(8)) << first;
    EXPECT_EQ(first["ports_restarted"], one("busB")) << first;
    ASSERT_TRUE(wait_for([] { return count_of("values", 9) >= 3; })) << Seen();
    // Nobody reads the events here: the journal has the summary.
    EXPECT_NE(read_file("err.txt").find("fentra-gateway: reload applied: added 9 changed 8 restarted busB"),
              std::string::npos)
        << read_file("err.txt");
    // 8 created again: restored from its newest record before its next poll.
    EXPECT_TRUE(wait_for([] { return count_of("restore", 8) >= 1; }));

    // 8 removed: no longer polled, its history stays.
    WriteConfig({{7, "busA", 1, kPollMs}, {9, "busB", 2, kPollMs}});
    const Json::Value second = Reload();
    EXPECT_TRUE(second["ok"].asBool()) << second;
    EXPECT_EQ(second["removed"], one(8)) << second;
    const size_t stats8 = count_of("stats", 8);
    const size_t values9 = count_of("values", 9);
    ASSERT_TRUE(wait_for([&] { return count_of("values", 9) >= values9 + 5; }));
    EXPECT_EQ(count_of("stats", 8), stats8);
    watching = false;
    watcher.join();
    EXPECT_LT(longest, std::chrono::milliseconds(kPollMs) + kGapSlack);
    EXPECT_EQ(Stop(), 0) << read_file("err.txt");
    // The plug-in configured each device once at the start (7, 8), 8 and 9
    // on busB's restart, then 9 on the next: never 7 again.
    const std::string out = read_file("out.txt");
    EXPECT_EQ(lines_with(out, "InitSetting 7 "), 1u) << out;
    EXPECT_EQ(lines_with(out, "InitSetting 8 "), 2u) << out;
    EXPECT_EQ(lines_with(out, "InitSetting 9 "), 2u) << out;
    // Every record stored once: as many rows as record events, none twice.
    for (uint32_t id : {7u, 8u, 9u}) {
        SCOPED_TRACE(id);
        const std::string of = " FROM history WHERE data_id = " + std::to_string(id);
        EXPECT_EQ(query("SELECT COUNT(*)" + of), static_cast<int64_t>(stored_records(id)));
        EXPECT_EQ(query("SELECT COUNT(*) FROM (SELECT DISTINCT time_ms, record" + of + ")"),
                  query("SELECT COUNT(*)" + of));
    }
}

TEST_F(E2eReload, AFileThatFailsItsCheckLeavesTheOldConfigurationPolling)
{
    WriteConfig({{7, "busA", 1, kPollMs}});
    Spawn();
    ASSERT_TRUE(wait_for([] { return count_of("values", 7) >= 2; })) << Seen();
    const struct Case {
        const char* name;
        std::function<void()> make;
        const char* line; // part of the standard error line
    } cases[] = {
        {"broken gateway file", [&] { WriteFile("gw.json", "{\"ports\": [\n  nope]}\n"); }, "gw.json:2:"},
        {"broken threshold file",
         [&] {
             WriteConfig({{7, "busA", 1, kPollMs}});
             WriteFile("ini/7.ini", "[ALARM\nA=alarm\n");
         },
         "7.ini"},
        {"missing CA file",
         [&] {
             fs::remove("ini/7.ini");
             WriteConfig({{7, "busA", 1, kPollMs}},
                         R"("mqtt": {"host": "127.0.0.1", "tls": {"ca_file": "nope.pem"}}, )");
         },
         "nope.pem"},
        {"history changed",
         [&] {
             WriteConfig({{7, "busA", 1, kPollMs}});
             std::string f = read_file("gw.json");
             f.replace(f.find("h.db"), 4, "other.db");
             WriteFile("gw.json", f);
         },
         "changed history: needs a restart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const Json::Value r = Reload();
        EXPECT_FALSE(r["ok"].asBool()) << r;
        EXPECT_NE(r["why"].asString().find(c.line), std::string::npos) << r;
        EXPECT_NE(read_file("err.txt").find(std::string("reload refused: ")), std::string::npos);
        const size_t values = count_of("values", 7);
        EXPECT_TRUE(wait_for([&] { return count_of("values", 7) >= values + 3; }));
    }
    EXPECT_EQ(Stop(), 0) << read_file("err.txt");
}

TEST_F(E2eReload, SighupAtStartUpAndTwiceInARowRunOneReloadAfterTheOther)
{
    WriteConfig({{7, "busA", 1, kPollMs}});
    Spawn();
    // Once the command runs (its events file is there), before it is
    // ready: the SIGHUP waits, never fatal.
    ASSERT_TRUE(wait_for([] { return fs::exists("ev.jsonl"); })) << Seen();
    ::kill(pid_, SIGHUP);
    ASSERT_TRUE(wait_for([] { return !events("reload").empty(); })) << Seen();
    ASSERT_TRUE(wait_for([] { return count_of("values", 7) >= 2; })) << Seen();
    WriteConfig({{7, "busA", 1, kPollMs}, {8, "busB", 1, kPollMs}});
    // The second comes while the first is taken: the events file, moved
    // away, is there again once the first SIGHUP's handling began (two
    // before that are one to the kernel).
    fs::rename("ev.jsonl", "ev.jsonl.1");
    const size_t before = 0;
    ::kill(pid_, SIGHUP);
    ASSERT_TRUE(wait_for([] { return fs::exists("ev.jsonl"); })) << Seen();
    ::kill(pid_, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return events("reload").size() >= before + 2; })) << Seen();
    const auto r = events("reload");
    EXPECT_EQ(r[before]["added"], one(8)) << r[before];
    EXPECT_TRUE(r[before + 1]["ok"].asBool()) << r[before + 1];
    EXPECT_TRUE(r[before + 1]["added"].empty()) << r[before + 1];
    ASSERT_TRUE(wait_for([] { return count_of("values", 8) >= 2; }));
    EXPECT_EQ(Stop(), 0) << read_file("err.txt");
}
