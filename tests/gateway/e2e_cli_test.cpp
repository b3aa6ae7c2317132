// The fentra-gateway command: its error paths (one line, non-zero exit),
// the built-in simulated demo, one-shot writes and a clean stop on SIGTERM.

#include <fcntl.h>
#include <stdlib.h> // NOLINT(modernize-deprecated-headers): posix_openpt, ptsname
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "gateway/events/EventSink.h"
#include "gateway/history/HistoryStore.h"
#include "gateway/sim/SimulatedSensor.h"
#include "support/Spawn.h"
#include "support/TempWorkDir.h"
#include "tests/gateway/north_support.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kRunLimit = std::chrono::seconds(20);

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Events of a file, of one kind.
std::vector<Json::Value> events(const std::string& path, const std::string& kind)
{
    std::vector<Json::Value> out;
    Json::CharReaderBuilder b;
    for (const auto& l : lines(read_file(path))) {
        Json::Value v;
        std::string errs;
        std::istringstream in(l);
        if (Json::parseFromStream(b, in, &v, &errs) && v["event"].asString() == kind)
            out.push_back(v);
    }
    return out;
}

struct Outcome {
    int status = -1; // exit status, or -1 when killed
    std::string out, err;
};

// Standard error without the lines of the ports' state changes, which a
// running gateway writes there when nobody reads its events.
std::vector<std::string> without_port_lines(const std::string& err)
{
    std::vector<std::string> out;
    for (const auto& l : lines(err))
        if (l.rfind("fentra-gateway: port ", 0) != 0)
            out.push_back(l);
    return out;
}

class E2eCli : public InTempDir<> {
protected:
    // Starts the command with stdout and stderr to files; returns its pid.
    pid_t Spawn(std::vector<std::string> args)
    {
        std::vector<std::string> argv;
        if (!std::string(FENTRA_EMULATOR).empty())
            argv.push_back(FENTRA_EMULATOR);
        argv.push_back(FENTRA_GATEWAY_EXE);
        argv.insert(argv.end(), args.begin(), args.end());
        gwtest::SpawnSpec s;
        s.argv = std::move(argv);
        s.out = "out.txt";
        s.err = "err.txt";
        return gwtest::SpawnProcess(s);
    }

    Outcome Wait(pid_t pid)
    {
        Outcome r;
        const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        int st = 0;
        while (::waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &st, 0);
                ADD_FAILURE() << "the command did not end in time";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (WIFEXITED(st))
            r.status = WEXITSTATUS(st);
        r.out = read_file("out.txt");
        r.err = read_file("err.txt");
        return r;
    }

    Outcome Gateway(std::vector<std::string> args) { return Wait(Spawn(std::move(args))); }

    // A gateway file for the simulator (or a given port), mode 5.
    static std::string File(const std::string& extra_top = "", const std::string& port = "/dev/null")
    {
        return "{\n" + extra_top + R"("ports": [{"name": "bus0", "path": ")" + port +
               R"(", "timeout_ms": 1000}],
 "devices": [{"data_id": 7, "port": "bus0", "poll_ms": 50,
   "settings": {"appSetting": {"b_mode": 5}}}]}
)";
    }

    // Exactly one line on standard error, starting with the command's name.
    static void ExpectOneErrorLine(const Outcome& r, const std::string& part)
    {
        EXPECT_EQ(r.status, 1);
        const auto l = lines(r.err);
        ASSERT_EQ(l.size(), 1u) << r.err;
        EXPECT_EQ(l[0].rfind("fentra-gateway: ", 0), 0u) << l[0];
        EXPECT_NE(l[0].find(part), std::string::npos) << l[0];
    }

    void SetUp() override
    {
        InTempDir<>::SetUp();
        WriteFile("ini/fentra_m4.ini", "[ALARM]\nA=alarm\n");
    }
};

} // namespace

TEST_F(E2eCli, HelpDescribesTheCommand)
{
    const Outcome r = Gateway({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: fentra-gateway"), std::string::npos);
    EXPECT_NE(r.out.find("--simulate"), std::string::npos);
}

TEST_F(E2eCli, AMissingPluginIsOneLineWithTheLoaderError)
{
    WriteFile("gw.json", File(R"("plugin": "lib/libmissing.so",)"));
    ExpectOneErrorLine(Gateway({"--config", "gw.json"}), "cannot load plug-in: ");
    EXPECT_NE(lines(read_file("err.txt"))[0].find("libmissing.so"), std::string::npos);
}

TEST_F(E2eCli, ALibraryWithoutTheEntryPointIsOneLine)
{
    WriteFile("gw.json", File());
    ExpectOneErrorLine(Gateway({"--config", "gw.json", "--plugin", FENTRA_HOST_LIB}),
                       "has no get_providers");
}

TEST_F(E2eCli, ABadGatewayFileIsOneLineWithItsPosition)
{
    WriteFile("gw.json", "{\n  \"ports\": [],\n  \"devices\": [] x\n}\n");
    ExpectOneErrorLine(Gateway({"--config", "gw.json"}), "gw.json:3:17: ");
    WriteFile("gw.json", File().replace(File().find("\"poll_ms\": 50"), 13, "\"poll_ms\": -1"));
    ExpectOneErrorLine(Gateway({"--config", "gw.json"}),
                       "gw.json:3:56: devices[0].poll_ms: must be an integer from 0 to");
}

// Mode 1 needs the threshold file's AI section; the plug-in's error ends
// the start-up as one line.
TEST_F(E2eCli, ADeviceWhoseConfigurationThrowsIsOneLine)
{
    std::string file = File();
    file.replace(file.find("\"b_mode\": 5"), 11, "\"b_mode\": 1");
    WriteFile("gw.json", file);
    ExpectOneErrorLine(Gateway({"--config", "gw.json"}), "device 7: InitSetting failed: ");
}

TEST_F(E2eCli, APortThatCannotBeOpenedEndsAOneShotRequest)
{
    WriteFile("gw.json", File("", "no/such/tty"));
    ExpectOneErrorLine(Gateway({"--config", "gw.json", "--read-values"}), "cannot open port bus0 (");
}

// Running, a port that does not open is retried, not fatal; --rounds still
// ends because failed polls count, with status 1 as none was answered.
TEST_F(E2eCli, RunningOnAPortThatCannotBeOpenedKeepsTrying)
{
    WriteFile("gw.json", File("", "no/such/tty"));
    const Outcome r = Gateway({"--config", "gw.json", "--rounds", "2", "--events", "ev.jsonl"});
    EXPECT_EQ(r.status, 1) << r.err; // no round was answered
    const auto ports = events("ev.jsonl", "port");
    ASSERT_FALSE(ports.empty());
    EXPECT_EQ(ports[0]["state"].asString(), "unavailable");
    EXPECT_NE(ports[0]["error"].asString().find("no/such/tty"), std::string::npos);
    const auto stats = events("ev.jsonl", "stats");
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_FALSE(stats[1]["ok"].asBool());
    EXPECT_TRUE(events("ev.jsonl", "values").empty());
}

TEST_F(E2eCli, TheSimulatedDemoRunsItsRoundsWithEventsApartFromDiagnostics)
{
    const Outcome r = Gateway({"--simulate", "--rounds", "2", "--events", "ev.jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard error (the journal under the service) tells the port's state.
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("fentra-gateway: port bus0 open (/dev/pts/", 0), 0u) << r.err;
    const auto out = lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "InitSetting 42 b_mode_:5");
    for (const auto& l : out)
        EXPECT_NE(l.rfind("{", 0), 0u) << "an event on standard output: " << l;
    const auto values = events("ev.jsonl", "values");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_TRUE(values[1]["values"].isMember("温度值"));
    ASSERT_EQ(events("ev.jsonl", "stop").size(), 1u);
}

TEST_F(E2eCli, OneShotWritesAreConfirmedOrReportedAsNot)
{
    WriteFile("gw.json", File());
    Outcome r = Gateway({"--simulate", "--config", "gw.json", "--events", "ev.jsonl", "--write",
                     "10=1234", "--write-many", "20=1,2,3", "--read-values"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto results = events("ev.jsonl", "result");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]["code"].asInt(), 206);
    EXPECT_EQ(results[0]["result"].asInt(), 1);
    EXPECT_EQ(results[1]["code"].asInt(), 210);
    EXPECT_EQ(results[1]["result"].asInt(), 1);
    EXPECT_NE(results[2]["text"].asString().find("\\u6e29\\u5ea6\\u503c"), std::string::npos);

    WriteFile("gw.json", File(R"("simulator": {"faults": {"wrong_echo": 1.0}},)"));
    r = Gateway({"--simulate", "--config", "gw.json", "--events", "ev2.jsonl", "--write", "10=1"});
    ExpectOneErrorLine(r, "write 206 not confirmed (result 3)");
    results = events("ev2.jsonl", "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]["confirmed"].asBool());
}

TEST_F(E2eCli, SigtermStopsCleanlyWithTheHistoryKept)
{
    WriteFile("gw.json", File());
    const pid_t pid = Spawn({"--simulate", "--config", "gw.json", "--events", "ev.jsonl",
                             "--history", "kept.db"});
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    while (events("ev.jsonl", "values").size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGTERM);
    const Outcome r = Wait(pid);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto stop = events("ev.jsonl", "stop");
    ASSERT_EQ(stop.size(), 1u);
    const long long rows = stop[0]["devices"]["7"]["history_rows"].asInt64();
    EXPECT_GE(rows, 2);
    gateway::HistoryStore h;
    std::string error;
    ASSERT_TRUE(h.Open("kept.db", 100, &error)) << error;
    EXPECT_EQ(h.Count(7), rows);
}

// Numbers are decimal only: "010" is ten, "0x10" a usage error, never octal
// or hexadecimal.
TEST_F(E2eCli, NumbersAreDecimalAndOptionsTakeAnEqualsSign)
{
    WriteFile("gw.json", File());
    Outcome r = Gateway({"--simulate", "--config=gw.json", "--events=ev.jsonl", "-w", "010=010",
                         "--write-many=011=7,08"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto results = events("ev.jsonl", "result");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["address"].asInt(), 10);
    EXPECT_EQ(results[1]["address"].asInt(), 11);
    EXPECT_EQ(results[1]["count"].asInt(), 2);

    const struct Case {
        std::vector<std::string> args;
        const char* part;
    } cases[] = {
        {{"--simulate", "--write", "0x10=1"}, "'0x10=1' is not ADDR=VALUE"},
        {{"--simulate", "--write", "10=0x10"}, "is not ADDR=VALUE"},
        {{"--simulate", "--rounds", "0x10"}, "'0x10' is not a decimal number"},
        {{"--simulate", "--rounds=-1"}, "'-1' is not a decimal number"},
        {{"--simulate", "--device", "1e3"}, "'1e3' is not a decimal number"},
        {{"--simulate", "--write-many", "1=2,,3"}, "is not ADDR=V1,V2"},
        {{"--simulate", "--rounds"}, "--rounds"},
    };
    for (const auto& c : cases) {
        r = Gateway(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        const auto l = lines(r.err);
        ASSERT_EQ(l.size(), 1u) << r.err;
        EXPECT_NE(l[0].find(c.part), std::string::npos) << l[0];
    }
}

// Short forms run the same as the long ones.
TEST_F(E2eCli, ShortFormsOfTheCommonOptions)
{
    WriteFile("gw.json", File());
    const Outcome r = Gateway({"-s", "-c", "gw.json", "-e", "ev.jsonl", "-n", "02"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(events("ev.jsonl", "values").size(), 2u);
}

TEST_F(E2eCli, VersionPrintsTheProjectVersion)
{
    for (const char* flag : {"--version", "-V"}) {
        const Outcome r = Gateway({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("fentra-gateway ") + FENTRA_VERSION + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(E2eCli, AMistypedOptionGetsASuggestion)
{
    const struct Case {
        const char* arg;
        const char* line;
    } cases[] = {
        {"--round=3", "fentra-gateway: unknown option --round; did you mean --rounds? (see --help)"},
        {"--simualte", "fentra-gateway: unknown option --simualte; did you mean --simulate? (see --help)"},
        {"--read-value", "fentra-gateway: unknown option --read-value; did you mean --read-values? (see --help)"},
        {"--frobnicate", "fentra-gateway: unknown option --frobnicate (see --help)"},
        {"stray", "fentra-gateway: unexpected argument 'stray' (see --help)"},
    };
    for (const auto& c : cases) {
        const Outcome r = Gateway({"--simulate", c.arg});
        EXPECT_EQ(r.status, 2) << c.arg;
        EXPECT_EQ(r.err, std::string(c.line) + "\n");
    }
}

// A device that ends --rounds (or the one-shot read) without an answered
// round: status 1, the counts, and a hint of what to check.
TEST_F(E2eCli, NoAnsweredRoundExitsOneWithTheCountsAndAHint)
{
    const struct Case {
        std::string top, port;
        std::vector<std::string> args;
        const char *counts, *hint;
    } cases[] = {
        {R"("simulator": {"faults": {"no_reply": 1.0}},)", "/dev/null", {"--simulate", "--rounds", "2"},
         "2 polls: 2 time-outs, 0 CRC errors", "hint: no reply at all: check the slave address (1), baud"},
        {R"("simulator": {"faults": {"bad_crc": 1.0}},)", "/dev/null", {"--simulate", "--rounds", "2"},
         "2 polls: 0 time-outs, 2 CRC errors", "hint: garbled replies: check the baud and parity (9600 8N1)"},
        {"", "no/such/tty", {"--rounds", "1"}, "port errors; port: ", "usually the dialout group"},
        {R"("simulator": {"faults": {"no_reply": 1.0}},)", "/dev/null", {"--simulate", "--read-values"},
         " time-outs, 0 CRC errors", "A/B wiring (swap A and B), termination"},
    };
    for (const auto& c : cases) {
        std::string file = File(c.top, c.port);
        file.replace(file.find("\"timeout_ms\": 1000"), 18, "\"timeout_ms\": 100");
        WriteFile("gw.json", file);
        std::vector<std::string> args = {"--config", "gw.json", "--events", "ev.jsonl"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = Gateway(args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        const auto l = without_port_lines(r.err);
        ASSERT_EQ(l.size(), 2u) << r.err;
        EXPECT_EQ(l[0].rfind("fentra-gateway: device 7 (slave 1 on ", 0), 0u) << l[0];
        EXPECT_NE(l[0].find("completed no round; "), std::string::npos) << l[0];
        EXPECT_NE(l[0].find(c.counts), std::string::npos) << l[0];
        EXPECT_NE(l[1].find(c.hint), std::string::npos) << l[1];
    }
}

TEST_F(E2eCli, AWriteRefusedWithAnExceptionNamesIt)
{
    WriteFile("gw.json", File());
    const Outcome r = Gateway({"--simulate", "--config", "gw.json", "--events", "ev.jsonl",
                               "--write", "100=1"}); // 64 holding registers
    ExpectOneErrorLine(r, "write 206 refused by the sensor at register 100: Modbus exception 2 "
                          "(illegal data address)");
    const auto results = events("ev.jsonl", "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]["confirmed"].asBool());
    EXPECT_EQ(results[0]["exception"].asInt(), 2);
    EXPECT_EQ(results[0]["exception_name"].asString(), "illegal data address");
}

// Simulated records never enter the gateway file's history.
TEST_F(E2eCli, ASimulatedRunKeepsToItsOwnHistory)
{
    WriteFile("gw.json", File(R"("history": "real.db",)"));
    Outcome r = Gateway({"--simulate", "--config", "gw.json", "--rounds", "2", "--events", "ev.jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::ifstream("real.db").good());
    gateway::HistoryStore h;
    std::string error;
    ASSERT_TRUE(h.Open("real.simulated.db", 100, &error)) << error;
    EXPECT_EQ(h.Count(7), 2);
    h.Close();
    const auto start = events("ev.jsonl", "start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_NE(start[0]["history"].asString().find("real.simulated.db"), std::string::npos);

    r = Gateway({"--simulate", "--config", "gw.json", "--rounds", "1", "--history", "mine.db"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::ifstream("mine.db").good());
    EXPECT_FALSE(std::ifstream("real.db").good());
}

// The history deleted under a running gateway that writes its events to a
// file: standard error (the journal) tells it, and a new file at the path
// holds every round from a little before the deletion on.
TEST_F(E2eCli, AHistoryDeletedWhileRunningIsToldAndANewFileTakesTheRounds)
{
    WriteFile("gw.json", File());
    const pid_t pid = Spawn({"--simulate", "--config", "gw.json", "--events", "ev.jsonl",
                             "--history", "kept.db"});
    const auto wait_for = [&](const auto& done) {
        const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    ASSERT_TRUE(wait_for([&] { return events("ev.jsonl", "values").size() >= 3; }));
    ASSERT_TRUE(fs::remove("kept.db"));
    const bool told = wait_for([&] { return !events("ev.jsonl", "history").empty(); });
    const size_t rounds = events("ev.jsonl", "values").size();
    wait_for([&] { return events("ev.jsonl", "values").size() >= rounds + 3; });
    ::kill(pid, SIGTERM);
    const Outcome r = Wait(pid);
    ASSERT_TRUE(told) << "the deletion went unnoticed";
    EXPECT_EQ(r.status, 0) << r.err;
    const auto history = events("ev.jsonl", "history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0]["replaced"].asBool());
    EXPECT_EQ(history[0]["state"].asString(), "ok");
    EXPECT_NE(r.err.find("fentra-gateway: history ok: the file was deleted, a new one is at " +
                         fs::absolute("kept.db").string()),
              std::string::npos)
        << r.err;
    // No gap in the new file, and it ends with the last round.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("kept.db", &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT min(id), max(id), count(*) FROM history", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const long long lo = sqlite3_column_int64(st, 0), hi = sqlite3_column_int64(st, 1),
                    n = sqlite3_column_int64(st, 2);
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(hi - lo + 1, n);
    const auto values = events("ev.jsonl", "values");
    EXPECT_EQ(hi, values.back()["history_id"].asInt64());
    EXPECT_GE(n, 3);
}

namespace {

// The newest stored record of a device, straight from the file, and the
// file's integrity check.
struct StoredState {
    std::string integrity;
    std::string newest_hex; // empty when none
    long long rows = 0;
};

StoredState stored_state(const char* path, int data_id)
{
    StoredState s;
    sqlite3* db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK) {
        sqlite3_close(db);
        return s;
    }
    auto text = [&](const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        std::string v;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
            v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return v;
    };
    const std::string id = std::to_string(data_id);
    s.integrity = text("PRAGMA integrity_check");
    s.newest_hex = text("SELECT lower(hex(record)) FROM history WHERE data_id = " + id +
                        " ORDER BY id DESC LIMIT 1");
    s.rows = std::strtoll(text("SELECT count(*) FROM history WHERE data_id = " + id).c_str(),
                          nullptr, 10);
    sqlite3_close(db);
    return s;
}

// A console run's text with what changes from run to run masked: clock
// times, durations, the temporary folder and the pseudo-terminal.
std::string masked(std::string text, const std::string& dir)
{
    for (size_t at; (at = text.find(dir)) != std::string::npos;)
        text.replace(at, dir.size(), "<dir>");
    text = std::regex_replace(text, std::regex("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2}"), "$1HH:MM:SS");
    text = std::regex_replace(text, std::regex("[0-9]+\\.[0-9] ms"), "N.N ms");
    return std::regex_replace(text, std::regex("/dev/pts/[0-9]+"), "/dev/pts/N");
}

} // namespace

// SIGKILL while the history is written, again and again: the file stays
// sound, and each restart hands the device the newest record it holds.
TEST_F(E2eCli, AKillDuringWritesLosesNothingCommittedAndTheRestartRestoresTheNewest)
{
    const bool emulated = !std::string(FENTRA_EMULATOR).empty();
    const int kills = emulated ? 6 : 20;
    WriteFile("gw.json", File("\"history_rows\": 40, \"simulator\": {\"period_s\": 3},\n"));
    // The poll interval of File() is 50 ms; faster here so kills land among writes.
    std::string text = read_file("gw.json");
    text.replace(text.find("\"poll_ms\": 50"), 13, "\"poll_ms\": 10");
    WriteFile("gw.json", text);
    std::mt19937 rng(7); // NOLINT(cert-msc51-cpp): the same kill moments on every run
    StoredState before;
    for (int run = 0; run <= kills; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string ev = "ev" + std::to_string(run) + ".jsonl";
        const pid_t pid = Spawn({"--simulate", "--config", "gw.json", "--events", ev,
                                 "--history", "h.db"});
        const size_t fresh = 2 + rng() % 6; // records of this run before the kill
        const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        auto restored = [&] {
            for (const auto& e : events(ev, "record"))
                if (e["restored"].asBool())
                    return e;
            return Json::Value();
        };
        auto fresh_records = [&] {
            size_t n = 0;
            for (const auto& e : events(ev, "record"))
                n += e["restored"].asBool() ? 0 : 1;
            return n;
        };
        while (fresh_records() < fresh && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
        if (run == kills)
            ::kill(pid, SIGTERM);
        else
            ::kill(pid, SIGKILL);
        int st = 0;
        ::waitpid(pid, &st, 0);
        ASSERT_GE(fresh_records(), fresh) << read_file("err.txt");
        if (run > 0) {
            // Data id, temperature and humidity: the round restamps the time.
            const Json::Value r = restored();
            ASSERT_TRUE(r.isObject()) << "no restored record";
            EXPECT_EQ(r["hex"].asString().substr(0, 16), before.newest_hex.substr(0, 16));
            const auto restore = events(ev, "restore");
            ASSERT_EQ(restore.size(), 1u);
            EXPECT_TRUE(restore[0]["ok"].asBool());
        }
        before = stored_state("h.db", 7);
        ASSERT_EQ(before.integrity, "ok");
        ASSERT_EQ(before.newest_hex.size(), 30u);
        EXPECT_LE(before.rows, 40);
    }
}

namespace {

// The row ids a file holds, from the ids given.
size_t rows_held(const char* path, const std::vector<long long>& ids)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    size_t held = 0;
    if (sqlite3_open(path, &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM history WHERE id = ?1", -1, &st, nullptr) ==
            SQLITE_OK)
        for (long long id : ids) {
            sqlite3_bind_int64(st, 1, id);
            if (sqlite3_step(st) == SQLITE_ROW)
                held += static_cast<size_t>(sqlite3_column_int64(st, 0));
            sqlite3_reset(st);
        }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return held;
}

} // namespace

// At the default commit window, a reading is reported stored by a "stored"
// event whose id range holds its values event's history_id. A SIGKILL while
// records keep coming loses none of those (only readings of the window not
// yet reported stored); a SIGTERM loses no reading at all.
TEST_F(E2eCli, AKillLosesNoReadingReportedStoredAndAStopLosesNone)
{
    std::string text = File("\"history_rows\": 100000,\n");
    text.replace(text.find("\"poll_ms\": 50"), 13, "\"poll_ms\": 10");
    WriteFile("gw.json", text);
    for (const int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
        const std::string ev = "ev" + std::to_string(sig) + ".jsonl";
        const std::string db = "h" + std::to_string(sig) + ".db";
        const pid_t pid = Spawn({"--simulate", "--config", "gw.json", "--events", ev,
                                 "--history", db});
        // Past a few commit windows, among the writes of the next.
        const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        while (events(ev, "stored").size() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(gateway::HistoryStore::kDefaultCommitWindow / 2);
        ::kill(pid, sig);
        int st = 0;
        ::waitpid(pid, &st, 0);
        std::vector<std::pair<long long, long long>> stored;
        for (const auto& e : events(ev, "stored"))
            stored.emplace_back(e["first_id"].asInt64(), e["last_id"].asInt64());
        ASSERT_GE(stored.size(), 3u) << read_file("err.txt");
        std::vector<long long> reported, reported_stored;
        for (const auto& e : events(ev, "values")) {
            const long long id = e["history_id"].asInt64();
            ASSERT_GE(id, 1);
            reported.push_back(id);
            for (const auto& [first, last] : stored)
                if (id >= first && id <= last) {
                    reported_stored.push_back(id);
                    break;
                }
        }
        const size_t lost = reported_stored.size() - rows_held(db.c_str(), reported_stored);
        std::cout << (sig == SIGKILL ? "SIGKILL" : "SIGTERM") << ": " << reported.size()
                  << " readings reported, " << reported_stored.size() << " reported stored, "
                  << lost << " of those lost\n";
        EXPECT_GT(reported_stored.size(), 0u);
        EXPECT_EQ(lost, 0u);
        EXPECT_EQ(stored_state(db.c_str(), 7).integrity, "ok");
        if (sig == SIGTERM) {
            EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
            EXPECT_EQ(rows_held(db.c_str(), reported), reported.size()) << "a clean stop";
            EXPECT_EQ(reported_stored.size(), reported.size()) << "every reading reported stored";
        }
    }
}

// The console of a short simulated run: fixed values, mode-5 alarms, the
// summary at the stop; the plug-in's lines in their own file.
TEST_F(E2eCli, TheConsoleOfASimulatedRunMatchesItsGoldenSample)
{
    WriteFile("gw.json", R"({"history": "sim.db",
 "ports": [{"name": "bus0", "path": "/dev/null"}],
 "devices": [{"data_id": 42, "port": "bus0", "poll_ms": 50,
   "settings": {"appSetting": {"b_mode": 5}, "thresholdSetting": {
     "humidity": {"ID": "H42", "SignalName": "湿度值", "UpValue": 40, "UpReconverValue": 38, "UpAlarmLevel": 1}}},
   "rules": [{"id": "R1", "signal": "温度值", "limit": 25}]}],
 "simulator": {"temp_min": 25.3, "temp_max": 25.3, "hum_min": 45.6, "hum_max": 45.6}}
)");
    const Outcome r = Gateway({"--simulate", "--config", "gw.json", "--rounds", "3",
                               "--format", "text", "--plugin-output", "plugin.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(read_file("plugin.txt")).at(0), "InitSetting 42 b_mode_:5");
    const std::string golden = read_file(FENTRA_TESTS_DIR "/gateway/golden/console_run.txt");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(masked(r.err, fs::current_path().string()), golden);
}

TEST_F(E2eCli, FormatJsonKeepsTheEventLinesOnStandardError)
{
    WriteFile("gw.json", File());
    const Outcome r = Gateway({"--simulate", "--config", "gw.json", "--rounds", "1", "--format=json"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& l : lines(r.err))
        EXPECT_EQ(l.rfind("{\"", 0), 0u) << l;
    EXPECT_NE(r.err.find("\"event\":\"values\""), std::string::npos);
    EXPECT_EQ(Gateway({"--simulate", "--format", "yaml"}).status, 2);
}

// --check opens no port (the path does not exist) and prints what the
// device will do; warnings fail only with --strict, errors always.
TEST_F(E2eCli, CheckReportsAndItsExitStatus)
{
    WriteFile("gw.json", File("", "no/such/tty"));
    Outcome r = Gateway({"--config", "gw.json", "--check"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("device 7 on bus0 (" + fs::current_path().string() + "/no/such/tty 9600 8N1)"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  mode 5: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("check: 0 error(s), 1 warning(s)"), std::string::npos) << r.out; // no thresholdSetting
    EXPECT_EQ(Gateway({"--config", "gw.json", "--check", "--strict"}).status, 1);

    std::string file = File();
    file.replace(file.find("{\"b_mode\": 5}"), 13, "{\"b_mode\": 99}");
    WriteFile("gw.json", file);
    r = Gateway({"--config", "gw.json", "--check"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("warning: device 7: settings.appSetting.b_mode: 99 selects no mode"), std::string::npos)
        << r.out;

    WriteFile("ini/fentra_m4.ini", "[ALARM\n");
    r = Gateway({"--config", "gw.json", "--check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("error: device 7: threshold file: "), std::string::npos) << r.out;

    WriteFile("gw.json", "{\"ports\": []}");
    ExpectOneErrorLine(Gateway({"--config", "gw.json", "--check"}), "gw.json:");
}

// The running gateway gives --check's warnings once, as "warning" events.
TEST_F(E2eCli, TheRunningGatewayWarnsOnce)
{
    std::string file = File();
    file.replace(file.find("{\"b_mode\": 5}"), 13, "{\"b_mode\": \"5\", \"b_mod\": 1}");
    WriteFile("gw.json", file);
    const Outcome r = Gateway({"--simulate", "--config", "gw.json", "--rounds", "3", "--events", "ev.jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto warnings = events("ev.jsonl", "warning");
    ASSERT_EQ(warnings.size(), 3u); // b_mode as text, b_mod unknown, no thresholdSetting
    std::string all;
    for (const auto& w : warnings) {
        EXPECT_EQ(w["data_id"].asUInt(), 7u);
        all += w["message"].asString() + "\n";
    }
    EXPECT_NE(all.find("device 7: settings.appSetting.b_mode: the text \"5\" where a number is expected"),
              std::string::npos) << all;
    EXPECT_NE(all.find("b_mod: unknown key, not read; did you mean \"b_mode\"?"), std::string::npos) << all;
}

namespace {

// The bound --scan states on its first line, in seconds.
int stated_bound_s(const std::string& out)
{
    const std::smatch m = [&] {
        std::smatch r;
        std::regex_search(out, r, std::regex("at most ([0-9]+) s\n"));
        return r;
    }();
    return m.empty() ? -1 : std::stoi(m[1].str());
}

} // namespace

// --scan finds the simulator's slave addresses, and nothing on a silent
// line, each within the time it states up front.
TEST_F(E2eCli, ScanFindsTheSlavesThatAnswerWithinItsStatedTime)
{
    gateway::SimOptions so;
    so.slave = 5;
    so.more_slaves = {2, 9};
    so.temp_min = so.temp_max = 21.5;
    so.hum_min = so.hum_max = 40.0;
    gateway::SimulatedSensor sim(so);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    auto t0 = std::chrono::steady_clock::now();
    Outcome r = Gateway({"--scan", sim.PortPath(), "--baud=9600", "--slaves", "1-12", "--scan-timeout", "50"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("slaves 1 to 12 at 9600 8N1, 50 ms time-out: at most "), std::string::npos) << r.out;
    for (int s : {2, 5, 9})
        EXPECT_NE(r.out.find("slave " + std::to_string(s) + " at 9600 8N1 answers: 21.5 °C  40.0 %RH"),
                  std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 answered (slave 2, 5, 9)"), std::string::npos) << r.out;
    ASSERT_GT(stated_bound_s(r.out), 0) << r.out;
    EXPECT_LE(took, stated_bound_s(r.out) + 2.0); // process start-up on top of the scan
    sim.Stop();

    // A pseudo-terminal that nobody answers on.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    t0 = std::chrono::steady_clock::now();
    r = Gateway({"--scan", ::ptsname(master), "--slaves=1-8", "--scan-timeout=20"}); // the common formats
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(master);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("at 9600 8N1, 19200 8N1, 4800 8N1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": no slave answered\nhint: "), std::string::npos) << r.out;
    ASSERT_GT(stated_bound_s(r.out), 0) << r.out;
    EXPECT_LE(took, stated_bound_s(r.out) + 2.0);

    EXPECT_EQ(Gateway({"--scan", "/dev/null", "--slaves", "0-3"}).status, 2);
    EXPECT_EQ(Gateway({"--scan", "/dev/null", "--slaves", "9-3"}).status, 2);
}

namespace {

// The lines of a file that start with a text.
std::vector<std::string> lines_starting(const std::string& path, const std::string& start)
{
    std::vector<std::string> out;
    for (const auto& l : lines(read_file(path)))
        if (l.rfind(start, 0) == 0)
            out.push_back(l);
    return out;
}

bool wait_for(const std::function<bool()>& done)
{
    return north_test::WaitUntil(done, kRunLimit);
}

} // namespace

// A missing port, one that opens, is lost and comes back: standard error
// (the journal under the service) has one line per change, none per retry.
TEST_F(E2eCli, EachPortStateChangeIsOneLineOnStandardError)
{
    WriteFile("gw.json", R"({"ports": [{"name": "bus0", "path": "tty", "timeout_ms": 100,
   "reopen_min_ms": 20, "reopen_max_ms": 50}],
 "devices": [{"data_id": 7, "port": "bus0", "poll_ms": 50, "settings": {"appSetting": {"b_mode": 5}}}]}
)");
    const pid_t pid = Spawn({"--config", "gw.json", "--events", "ev.jsonl"});
    const std::string tty = (fs::current_path() / "tty").string();
    auto port_lines = [] { return lines_starting("err.txt", "fentra-gateway: port bus0 "); };
    ASSERT_TRUE(wait_for([&] { return port_lines().size() == 1; })) << read_file("err.txt");
    // Reopened every 50 ms meanwhile, without a line each time.
    ASSERT_TRUE(wait_for([&] { return events("ev.jsonl", "stats").size() >= 4; }));

    gateway::SimulatedSensor first{gateway::SimOptions{}};
    std::string error;
    ASSERT_TRUE(first.Start(&error)) << error;
    fs::create_symlink(first.PortPath(), "tty");
    ASSERT_TRUE(wait_for([&] { return events("ev.jsonl", "values").size() >= 2; }));
    // The path goes before the sensor: a reopen then finds nothing, instead
    // of the closing pty that a slow machine can still open now and then.
    fs::remove("tty");
    first.Stop();
    ASSERT_TRUE(wait_for([&] { return port_lines().size() == 3; })) << read_file("err.txt");

    gateway::SimulatedSensor second{gateway::SimOptions{}};
    ASSERT_TRUE(second.Start(&error)) << error;
    fs::create_symlink(second.PortPath(), "tty");
    ASSERT_TRUE(wait_for([&] { return port_lines().size() == 4; })) << read_file("err.txt");
    const size_t values = events("ev.jsonl", "values").size();
    ASSERT_TRUE(wait_for([&] { return events("ev.jsonl", "values").size() > values; }));
    ::kill(pid, SIGTERM);
    const Outcome r = Wait(pid);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto l = port_lines();
    ASSERT_EQ(l.size(), 4u) << r.err;
    EXPECT_EQ(l[0].rfind("fentra-gateway: port bus0 cannot be opened (" + tty + "): " + tty +
                             ": No such file or directory; retrying", 0),
              0u) << l[0];
    EXPECT_EQ(l[1], "fentra-gateway: port bus0 open (" + tty + ")");
    EXPECT_EQ(l[2].rfind("fentra-gateway: port bus0 lost (" + tty + "): ", 0), 0u) << l[2];
    EXPECT_EQ(l[3], "fentra-gateway: port bus0 back (" + tty + ")");
}

namespace {

// A gateway file for the simulator with a broker link.
std::string broker_file(int port, const std::string& login)
{
    return R"({"history": "h.db",
 "ports": [{"name": "bus0", "path": "/dev/null", "timeout_ms": 200}],
 "devices": [{"data_id": 7, "port": "bus0", "poll_ms": 50, "settings": {"appSetting": {"b_mode": 5}}}],
 "mqtt": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(, "gateway": "gw1", "keepalive_s": 5)" + login + "}}\n";
}

} // namespace

// A broker that refuses the login, then one that accepts it, goes away and
// comes back: one line per change on standard error, never one per retry;
// --rounds exits 1 when the broker never accepted the link.
TEST_F(E2eCli, EachBrokerStateChangeIsOneLineOnStandardError)
{
    const std::string dir = fs::current_path().string();
    north_test::Broker broker(dir);
    std::ofstream("broker.pw") << "fentra:right-one\n";
    ASSERT_EQ(north_test::Tool({"mosquitto_passwd", "-U", "broker.pw"}), 0);
    const std::string auth = "allow_anonymous false\npassword_file " + dir + "/broker.pw\n";
    broker.Start(auth);
    const std::string at = "127.0.0.1:" + std::to_string(broker.Port());
    const std::string login = R"(, "username": "fentra", "password_file": "gateway.pw")";
    WriteFile("gw.json", broker_file(broker.Port(), login));

    // 40 polls of 50 ms: the link retries after 0.5 s and 1.5 s.
    WriteFile("gateway.pw", "wrong-one\n");
    Outcome r = Gateway({"--simulate", "--config", "gw.json", "--events", "ev.jsonl", "--rounds", "40"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_GE(events("ev.jsonl", "stats").size(), 40u);
    auto l = without_port_lines(r.err);
    ASSERT_EQ(l.size(), 3u) << r.err;
    EXPECT_EQ(l[0].rfind("fentra-gateway: broker " + at + " refused the link: ", 0), 0u) << l[0];
    EXPECT_NE(l[0].find("not authorised"), std::string::npos) << l[0];
    EXPECT_EQ(l[1].rfind("fentra-gateway: the broker " + at + " never accepted the link; refused: ", 0), 0u)
        << l[1];
    EXPECT_EQ(l[2].rfind("hint: check mqtt.username and the password in mqtt.password_file", 0), 0u) << l[2];

    WriteFile("gateway.pw", "right-one\n");
    fs::remove("err.txt"); // the last run's lines are not this one's
    const pid_t pid = Spawn({"--simulate", "--config", "gw.json", "--events", "ev2.jsonl"});
    auto broker_lines = [] { return lines_starting("err.txt", "fentra-gateway: broker "); };
    ASSERT_TRUE(wait_for([&] { return broker_lines().size() == 1; })) << read_file("err.txt");
    broker.Stop();
    ASSERT_TRUE(wait_for([&] { return broker_lines().size() == 2; })) << read_file("err.txt");
    // Attempts fail while it is away, without a line each.
    ASSERT_TRUE(wait_for([] {
        return !events("ev2.jsonl", "mqtt").empty() && events("ev2.jsonl", "mqtt").back()["state"] == "failed";
    }));
    broker.Start(auth);
    ASSERT_TRUE(wait_for([&] { return broker_lines().size() == 3; })) << read_file("err.txt");
    ::kill(pid, SIGTERM);
    r = Wait(pid);
    EXPECT_EQ(r.status, 0) << r.err;
    l = broker_lines();
    ASSERT_EQ(l.size(), 3u) << r.err;
    EXPECT_EQ(l[0], "fentra-gateway: broker " + at + " connected");
    EXPECT_EQ(l[1].rfind("fentra-gateway: broker " + at + " lost: ", 0), 0u) << l[1];
    EXPECT_EQ(l[2], "fentra-gateway: broker " + at + " back");
}

TEST_F(E2eCli, RoundsExitOneWhenNoBrokerListens)
{
    WriteFile("gw.json", broker_file(north_test::FreePort(), ""));
    const Outcome r = Gateway({"--simulate", "--config", "gw.json", "--events", "ev.jsonl", "--rounds", "2"});
    EXPECT_EQ(r.status, 1) << r.err;
    const auto l = without_port_lines(r.err);
    ASSERT_EQ(l.size(), 3u) << r.err;
    EXPECT_NE(l[0].find(" unreachable: "), std::string::npos) << l[0];
    EXPECT_NE(l[1].find("never accepted the link; unreachable: "), std::string::npos) << l[1];
    EXPECT_EQ(l[2].rfind("hint: check mqtt.host and mqtt.port", 0), 0u) << l[2];
}

namespace {

// Runs the command with standard output and error on one pseudo-terminal,
// as from a shell; what it showed there, and its exit status.
Outcome on_terminal(const std::vector<std::string>& args)
{
    Outcome r;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return r;
    const std::string slave = ::ptsname(master);
    std::vector<std::string> argv;
    if (!std::string(FENTRA_EMULATOR).empty())
        argv.push_back(FENTRA_EMULATOR);
    argv.push_back(FENTRA_GATEWAY_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    gwtest::SpawnSpec s;
    s.argv = std::move(argv);
    s.terminal = slave;
    s.env = {"NO_COLOR=1"};
    const pid_t pid = gwtest::SpawnProcess(s);
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof(buf)); // EIO once the last writer closed
        if (n <= 0 || std::chrono::steady_clock::now() > deadline)
            break;
        r.err.append(buf, static_cast<size_t>(n));
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(master);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

} // namespace

// On a terminal: the console with --events too, and none of the plug-in's
// lines unless asked for.
TEST_F(E2eCli, OnATerminalTheConsoleShowsWithAnEventsFileAndThePluginKeepsQuiet)
{
    Outcome r = on_terminal({"--simulate", "--rounds", "2", "--events", "ev.jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("  PORT    bus0 open (/dev/pts/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  SUMMARY bus0  polls 2  good 2"), std::string::npos) << r.err;
    for (const char* plugin_line : {"rvSize is", "DeviceIoControl 801", "InitSetting 42"})
        EXPECT_EQ(r.err.find(plugin_line), std::string::npos) << r.err;
    EXPECT_EQ(events("ev.jsonl", "values").size(), 2u);

    r = on_terminal({"--simulate", "--rounds", "1", "--plugin-output", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("InitSetting 42 b_mode_:5"), std::string::npos) << r.err;

    // --format json: the JSON lines on the terminal, and in the file.
    r = on_terminal({"--simulate", "--rounds", "1", "--events", "ev2.jsonl", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\"event\":\"values\""), std::string::npos) << r.err;
    EXPECT_EQ(events("ev2.jsonl", "values").size(), 1u);
}

// --read-values for people: names as they are, values to the resolution
// with units; the raw text stays in the event.
TEST_F(E2eCli, ReadValuesShowsTheValuesForPeople)
{
    WriteFile("gw.json", File(R"("simulator": {"temp_min": 23.4, "temp_max": 23.4, "hum_min": 45.6, "hum_max": 45.6},)"));
    const Outcome r = on_terminal({"--simulate", "--config", "gw.json", "--read-values", "--events", "ev.jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("  RESULT  7 read-values: 温度值 23.4 °C, 湿度值 45.6 %RH, 更新时间 "), std::string::npos)
        << r.err;
    const auto results = events("ev.jsonl", "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0]["text"].asString().find("\\u6e29\\u5ea6\\u503c"), std::string::npos);
}

// Counters and lines that must add up.
TEST_F(E2eCli, RoundsMakeExactlyThatManyPollsAndTheSummaryCountsEveryRequest)
{
    std::string file = File();
    file.replace(file.find("\"poll_ms\": 50"), 13, "\"poll_ms\": 0"); // back to back
    WriteFile("gw.json", file);
    Outcome r = Gateway({"--simulate", "--config", "gw.json", "--rounds", "2", "--events", "ev.jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto stats = events("ev.jsonl", "stats");
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[1]["polls"].asUInt(), 2u);
    const auto stop = events("ev.jsonl", "stop");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0]["devices"]["7"]["polls"].asUInt(), 2u);
    EXPECT_EQ(stop[0]["devices"]["7"]["requests"].asUInt(), 2u);

    // A refused write after the round: the stop's counters have it.
    r = Gateway({"--simulate", "--config", "gw.json", "--events", "ev2.jsonl", "--write", "100=1"});
    EXPECT_EQ(r.status, 1);
    const auto last = events("ev2.jsonl", "stop");
    ASSERT_EQ(last.size(), 1u);
    const Json::Value& d = last[0]["devices"]["7"];
    EXPECT_EQ(d["exceptions"].asUInt(), 1u);
    EXPECT_EQ(d["requests"].asUInt(), d["polls"].asUInt() + 1) << gateway::EventSink::Line(d);
    EXPECT_EQ(d["good"].asUInt() + d["exceptions"].asUInt(), d["requests"].asUInt());
}

TEST_F(E2eCli, SmallLiesMended)
{
    // The temporary folder of the built-in example goes on every way out.
    ::setenv("TMPDIR", fs::current_path().c_str(), 1);
    Outcome r = Gateway({"--simulate", "--device", "99", "--read-values"});
    ::unsetenv("TMPDIR");
    ExpectOneErrorLine(r, "no device with data id 99");
    for (const auto& entry : fs::directory_iterator("."))
        EXPECT_EQ(entry.path().filename().string().rfind("fentra-gateway-", 0), std::string::npos)
            << entry.path();

    // --scan reads no gateway file, and says so.
    WriteFile("gw.json", File());
    r = Gateway({"--scan", "/dev/null", "--config", "gw.json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--scan reads no gateway file"), std::string::npos) << r.err;
    // A port it cannot open: standard error, as every failure.
    r = Gateway({"--scan", "no/such/tty", "--baud", "9600", "--slaves", "1-2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fentra-gateway: scan: cannot open no/such/tty: no/such/tty: No such file or directory\n");

    // The setting InitSetting chokes on is named.
    std::string file = File();
    file.replace(file.find("{\"b_mode\": 5}"), 13, "{\"b_mode\": [5]}");
    WriteFile("gw.json", file);
    ExpectOneErrorLine(Gateway({"--config", "gw.json"}),
                       "device 7: InitSetting failed: Type is not convertible to string "
                       "(settings.appSetting.b_mode: an object or array");

    // A comment is refused, as the README says.
    WriteFile("gw.json", "// my sensors\n" + File());
    ExpectOneErrorLine(Gateway({"--config", "gw.json", "--check"}), "gw.json:1:1: a comment");
}

// --check opens what the run would: a plug-in that does not load fails it.
TEST_F(E2eCli, CheckFailsOnAFileTheRunCannotOpen)
{
    WriteFile("gw.json", File(R"("plugin": "lib/libmissing.so",)"));
    const Outcome r = Gateway({"--config", "gw.json", "--check"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\nerror: plugin: cannot load plug-in: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("check: 1 error(s)"), std::string::npos) << r.out;
}
