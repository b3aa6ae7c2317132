// The gateway as a service, with the real plug-in on the simulated sensor: a
// Unix datagram socket stands in for the service manager's notify socket.
// READY=1 and WATCHDOG=1 arrive while the port worker is healthy; a worker
// held up by a job that blocks stops the pings, and they resume once it is
// released. SIGHUP reopens the events file after it was moved away. The
// fentra-gateway command tells in STATUS= what is down.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/app/Gateway.h"
#include "gateway/service/GatewayService.h"
#include "gateway/sim/SimulatedSensor.h"
#include "support/SmallDisk.h"
#include "support/Spawn.h"
#include "support/TempWorkDir.h"

using namespace gateway;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(300);

std::string gateway_text(const std::string& port, const std::string& plugin,
                         const std::string& history = "\"history\": \"history.db\"")
{
    return R"({
  "plugin": ")" + plugin + R"(",
  )" + history + R"(,
  "ports": [{"name": "bus0", "path": ")" + port + R"(", "timeout_ms": 1000, "gap_ms": 2}],
  "devices": [{"data_id": 42, "port": "bus0", "slave": 1, "poll_ms": 50,
               "settings": {"appSetting": {"b_mode": 0}}}]
})";
}

// The service manager's end of NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool Bound() const { return bound_; }

    // The next datagram, or "" when none came in time.
    std::string Next(std::chrono::milliseconds timeout)
    {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0)
            return {};
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    // Waits for a datagram holding the line (or a line that starts with it);
    // false on time-out.
    bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = kWait,
                 bool prefix = false)
    {
        const auto deadline = Clock::now() + timeout;
        for (auto left = timeout; left.count() > 0;
             left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) {
            if (Contains(Next(left), line, prefix))
                return true;
        }
        return false;
    }

    // Datagrams holding the line that arrive within the window.
    int Count(const std::string& line, std::chrono::milliseconds window)
    {
        int n = 0;
        const auto deadline = Clock::now() + window;
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            n += Contains(Next(left), line) ? 1 : 0;
        }
        return n;
    }

private:
    static bool Contains(const std::string& datagram, const std::string& line, bool prefix = false)
    {
        std::istringstream in(datagram);
        for (std::string l; std::getline(in, l);)
            if (prefix ? l.rfind(line, 0) == 0 : l == line)
                return true;
        return false;
    }

    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

class GatewayServiceTest : public InTempDir<> {
protected:
    void SetUp() override
    {
        InTempDir<>::SetUp();
        const char* plugin = std::getenv("FENTRA_PLUGIN");
        ASSERT_NE(plugin, nullptr) << "FENTRA_PLUGIN names the plug-in under test";
        SimOptions so;
        so.slave = 1;
        sim_ = std::make_unique<SimulatedSensor>(so);
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        ASSERT_TRUE(events_.OpenFile((fs::current_path() / "events.jsonl").string(), &error)) << error;
        GatewayConfig config;
        ASSERT_TRUE(ParseGatewayText(gateway_text(sim_->PortPath(), plugin), "gw.json",
                                     fs::current_path().string(), &config, &error))
            << error;
        gw_ = std::make_unique<Gateway>(config, events_);
        ASSERT_TRUE(gw_->Open(&error)) << error;
        ASSERT_TRUE(gw_->Start(&error)) << error;
        notify_ = std::make_unique<NotifySocket>((fs::current_path() / "notify").string());
        ASSERT_TRUE(notify_->Bound());
        ::setenv("NOTIFY_SOCKET", (fs::current_path() / "notify").c_str(), 1);
    }

    void TearDown() override
    {
        service_.reset();
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        gw_.reset();
        sim_.reset();
        notify_.reset();
        InTempDir<>::TearDown();
    }

    void StartService(std::chrono::microseconds watchdog)
    {
        if (watchdog.count() > 0)
            ::setenv("WATCHDOG_USEC", std::to_string(watchdog.count()).c_str(), 1);
        service_ = std::make_unique<GatewayService>(ServiceView(*gw_), events_);
    }

    static std::string ReadFile(const fs::path& p)
    {
        std::ifstream in(p);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::unique_ptr<SimulatedSensor> sim_;
    EventSink events_{nullptr};
    std::unique_ptr<Gateway> gw_;
    std::unique_ptr<NotifySocket> notify_;
    std::unique_ptr<GatewayService> service_;
};

} // namespace

TEST_F(GatewayServiceTest, AStalledPortWorkerStopsTheWatchdogPingsUntilItRunsAgain)
{
    StartService(kWatchdogPeriod);
    ASSERT_TRUE(service_->Watching());
    EXPECT_TRUE(notify_->WaitFor("READY=1"));
    ASSERT_TRUE(notify_->WaitFor("WATCHDOG=1"));
    ASSERT_TRUE(notify_->WaitFor("WATCHDOG=1"));

    // A job that holds the port's only worker until released.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stalled{false};
    std::future<int> stall = gw_->Workers().at(0)->Post([&stalled, released] {
        stalled = true;
        released.wait();
        return 0;
    });
    const auto deadline = Clock::now() + kWait;
    while (!stalled && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(stalled);
    // A probe that ran before the stall may still be answered by one ping.
    notify_->Count("WATCHDOG=1", 2 * kWatchdogPeriod);
    EXPECT_EQ(notify_->Count("WATCHDOG=1", 5 * kWatchdogPeriod), 0)
        << "pings went on while the port worker was stalled";

    release.set_value();
    EXPECT_EQ(stall.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(notify_->WaitFor("WATCHDOG=1")) << "no ping once the worker ran again";

    service_.reset();
    EXPECT_TRUE(notify_->WaitFor("STOPPING=1"));
}

TEST_F(GatewayServiceTest, APortAReloadAddsIsProbedLikeOneThereFromTheStart)
{
    SimulatedSensor second{SimOptions{}};
    std::string error;
    ASSERT_TRUE(second.Start(&error)) << error;
    StartService(kWatchdogPeriod);
    ASSERT_TRUE(notify_->WaitFor("READY=1"));
    ASSERT_TRUE(notify_->WaitFor("WATCHDOG=1"));

    // The reload's configuration: bus1 and its device added.
    std::string text = gateway_text(sim_->PortPath(), std::getenv("FENTRA_PLUGIN"));
    text.replace(text.find("}],"), 3,
                 R"(}, {"name": "bus1", "path": ")" + second.PortPath() + R"(", "timeout_ms": 1000}],)");
    text.replace(text.rfind("}]"), 2, R"(}, {"data_id": 43, "port": "bus1", "slave": 1, "poll_ms": 50,
               "settings": {"appSetting": {"b_mode": 0}}}])");
    GatewayConfig fresh;
    ASSERT_TRUE(ParseGatewayText(text, "gw.json", fs::current_path().string(), &fresh, &error)) << error;
    ConfigChanges c;
    ASSERT_TRUE(gw_->Apply(fresh, false, &c, &error)) << error;
    ASSERT_EQ(c.ports_added, std::vector<std::string>{"bus1"});
    const auto deadline = Clock::now() + kWait;
    while (gw_->Rounds(43) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(gw_->Rounds(43), 0u) << "the added port's device was not polled";
    EXPECT_TRUE(notify_->WaitFor("WATCHDOG=1")) << "no ping with the added port healthy";
    EXPECT_TRUE(notify_->WaitFor("WATCHDOG=1"));

    // The added port's worker held up: the pings stop as for a port of the start.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stalled{false};
    const std::shared_ptr<PortWorker> added = gw_->Worker("bus1");
    ASSERT_NE(added, nullptr);
    std::future<int> stall = added->Post([&stalled, released] {
        stalled = true;
        released.wait();
        return 0;
    });
    while (!stalled && Clock::now() < deadline + kWait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(stalled);
    notify_->Count("WATCHDOG=1", 2 * kWatchdogPeriod); // a probe answered before the stall
    EXPECT_EQ(notify_->Count("WATCHDOG=1", 5 * kWatchdogPeriod), 0)
        << "pings went on while the added port's worker was stalled";
    release.set_value();
    EXPECT_EQ(stall.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(notify_->WaitFor("WATCHDOG=1")) << "no ping once the worker ran again";
    service_.reset();
    gw_.reset(); // before the second sensor goes
}

TEST_F(GatewayServiceTest, WithoutAWatchdogOnlyReadinessIsSent)
{
    StartService(std::chrono::microseconds(0));
    EXPECT_FALSE(service_->Watching());
    EXPECT_TRUE(notify_->WaitFor("READY=1"));
    EXPECT_EQ(notify_->Count("WATCHDOG=1", 3 * kWatchdogPeriod), 0);
}

TEST_F(GatewayServiceTest, HangupReopensTheEventsFileAfterItWasMoved)
{
    StartService(std::chrono::microseconds(0));
    ASSERT_TRUE(notify_->WaitFor("READY=1"));
    fs::rename("events.jsonl", "events.jsonl.1");
    ASSERT_EQ(::raise(SIGHUP), 0);
    const auto deadline = Clock::now() + kWait;
    while (!fs::exists("events.jsonl") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists("events.jsonl")) << "SIGHUP did not reopen the events file";

    events_.Emit(MakeEvent("after-hangup"));
    EXPECT_NE(ReadFile("events.jsonl").find("\"event\":\"after-hangup\""), std::string::npos);
    EXPECT_EQ(ReadFile("events.jsonl.1").find("after-hangup"), std::string::npos);
    EXPECT_NE(ReadFile("events.jsonl.1").find("\"event\":\"start\""), std::string::npos);
}

// The history on a disk that fills: the STATUS says so while it lasts and
// goes back to what runs once there is room again.
TEST_F(GatewayServiceTest, TheStatusTellsOfAFullHistoryDiskWhileItLasts)
{
    SmallDisk disk("small", 2ULL << 20);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Why() << " (needs root; CI runs it)";
    gw_.reset();
    GatewayConfig config;
    std::string error;
    ASSERT_TRUE(ParseGatewayText(gateway_text(sim_->PortPath(), std::getenv("FENTRA_PLUGIN"),
                                              R"("history": "small/history.db", "history_log_kb": 64)"),
                                 "gw.json", fs::current_path().string(), &config, &error))
        << error;
    gw_ = std::make_unique<Gateway>(config, events_);
    ASSERT_TRUE(gw_->Open(&error)) << error;
    ASSERT_TRUE(gw_->Start(&error)) << error;
    StartService(std::chrono::microseconds(0));
    const std::string running = "STATUS=polling 1 device(s) on 1 port(s)";
    ASSERT_TRUE(notify_->WaitFor(running));
    ASSERT_TRUE(disk.Fill("filler", 0));
    // Seen by the free space or by a commit the disk refused, whichever first.
    EXPECT_TRUE(notify_->WaitFor(running + "; history full: ", kWait, true));
    fs::remove("small/filler");
    EXPECT_TRUE(notify_->WaitFor(running)) << "the status did not come back";
    service_.reset();
    gw_.reset();
    const std::string events = ReadFile("events.jsonl");
    EXPECT_NE(events.find(R"("event":"history")"), std::string::npos) << events;
    EXPECT_NE(events.find(R"("state":"full")"), std::string::npos) << events;
}

namespace {

// The fentra-gateway command as the service manager runs it: its notify
// socket is the test's, standard error a file (the journal's stand-in).
class ServiceCommand : public InTempDir<> {
protected:
    void TearDown() override
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        InTempDir<>::TearDown();
    }

    void Start(const std::vector<std::string>& args)
    {
        const std::string notify = (fs::current_path() / "notify").string();
        std::vector<std::string> argv;
        if (!std::string(FENTRA_EMULATOR).empty())
            argv.push_back(FENTRA_EMULATOR);
        argv.push_back(FENTRA_GATEWAY_EXE);
        argv.insert(argv.end(), args.begin(), args.end());
        gwtest::SpawnSpec s;
        s.argv = std::move(argv);
        s.out = "out.txt";
        s.err = "err.txt";
        s.env = {"NOTIFY_SOCKET=" + notify};
        pid_ = gwtest::SpawnProcess(s);
        ASSERT_GT(pid_, 0);
    }

    // The newest STATUS= of the datagrams that came until it starts with
    // `want` (or is it) and READY=1 came (changes may come before it, or after).
    std::string WaitStatus(NotifySocket& socket, const std::string& want, bool prefix = true)
    {
        std::string status;
        const auto deadline = Clock::now() + kWait;
        const auto matches = [&] { return prefix ? status.rfind(want, 0) == 0 : status == want; };
        while (Clock::now() < deadline && (!matches() || !ready_)) {
            std::istringstream in(socket.Next(std::chrono::milliseconds(200)));
            for (std::string l; std::getline(in, l);) {
                if (l.rfind("STATUS=", 0) == 0)
                    status = l.substr(7);
                ready_ = ready_ || l == "READY=1";
            }
        }
        return status;
    }

    static std::string ReadFile(const fs::path& p)
    {
        std::ifstream in(p);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace

// READY=1 once the workers run, a missing port notwithstanding; STATUS says
// which port polls, why the other does not, and what the broker does.
TEST_F(ServiceCommand, StatusTellsWhatIsDown)
{
    NotifySocket socket((fs::current_path() / "notify").string());
    ASSERT_TRUE(socket.Bound());
    SimOptions so;
    SimulatedSensor sim(so);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    WriteFile("ini/fentra_m4.ini", "[ALARM]\nA=alarm\n");
    // Nobody listens on the broker's port.
    const int broker_port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        ::close(fd);
        return ok ? static_cast<int>(ntohs(a.sin_port)) : 0;
    }();
    WriteFile("gw.json", R"({"history": "h.db",
 "ports": [{"name": "bus0", "path": ")" + sim.PortPath() + R"(", "timeout_ms": 200},
           {"name": "bus1", "path": "/dev/ttyNoSuchUSB9", "timeout_ms": 200}],
 "devices": [{"data_id": 7, "port": "bus0", "poll_ms": 100, "settings": {"appSetting": {"b_mode": 5}}},
             {"data_id": 8, "port": "bus1", "poll_ms": 100, "settings": {"appSetting": {"b_mode": 5}}}],
 "mqtt": {"host": "127.0.0.1", "port": )" + std::to_string(broker_port) + R"(}}
)");
    Start({"--config", "gw.json", "--events", "ev.jsonl"});
    // The ports and the broker answer in any order: the status settles.
    ASSERT_GT(broker_port, 0);
    const std::string expected = "polling 1 of 2 port(s); bus1: /dev/ttyNoSuchUSB9: No such file or "
                                 "directory; broker: unreachable: Connection refused";
    const std::string status = WaitStatus(socket, expected);
    EXPECT_EQ(status.substr(0, expected.size()), expected);
    // Then the running configuration: when it was read, and its file's digest.
    uint32_t h = 2166136261u; // FNV-1a
    for (unsigned char c : ReadFile("gw.json")) {
        h ^= c;
        h *= 16777619u;
    }
    char digest[9];
    (void)std::snprintf(digest, sizeof(digest), "%08x", h);
    EXPECT_TRUE(std::regex_match(status.substr(std::min(expected.size(), status.size())),
                                 std::regex("; config \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ " +
                                            std::string(digest))))
        << status;
    EXPECT_TRUE(ready_);
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The journal has the same, a line per change.
    const std::string err = ReadFile("err.txt");
    EXPECT_NE(err.find("fentra-gateway: port bus1 cannot be opened (/dev/ttyNoSuchUSB9): "
                       "/dev/ttyNoSuchUSB9: No such file or directory; retrying\n"),
              std::string::npos) << err;
    EXPECT_NE(err.find("fentra-gateway: broker 127.0.0.1:" + std::to_string(broker_port) +
                       " unreachable: Connection refused; retrying\n"),
              std::string::npos) << err;
}

// Under the service manager the history's trouble joins the links' status:
// a full history disk ends the STATUS while it lasts, and the journal tells it.
TEST_F(ServiceCommand, StatusTellsOfAFullHistoryDiskBesideThePorts)
{
    SmallDisk disk("small", 2ULL << 20);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Why() << " (needs root; CI runs it)";
    NotifySocket socket((fs::current_path() / "notify").string());
    ASSERT_TRUE(socket.Bound());
    SimOptions so;
    SimulatedSensor sim(so);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    WriteFile("ini/fentra_m4.ini", "[ALARM]\nA=alarm\n");
    WriteFile("gw.json", R"({"history": "small/h.db", "history_log_kb": 64,
 "ports": [{"name": "bus0", "path": ")" + sim.PortPath() + R"(", "timeout_ms": 200}],
 "devices": [{"data_id": 7, "port": "bus0", "poll_ms": 50, "settings": {"appSetting": {"b_mode": 5}}}]}
)");
    Start({"--config", "gw.json", "--events", "ev.jsonl"});
    // The configuration's time and digest end the status: right after the
    // ports when the history has no trouble.
    const std::string running = "polling 1 of 1 port(s)";
    const std::string healthy = running + "; config ";
    const std::string first = WaitStatus(socket, healthy);
    ASSERT_EQ(first.rfind(healthy, 0), 0u) << first;
    ASSERT_TRUE(disk.Fill("filler", 0));
    const std::string full = WaitStatus(socket, running + "; history full: ");
    EXPECT_EQ(full.rfind(running + "; history full: ", 0), 0u) << full;
    fs::remove("small/filler");
    const std::string back = WaitStatus(socket, healthy);
    EXPECT_EQ(back.rfind(healthy, 0), 0u) << "the status did not come back: " << back;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    const std::string err = ReadFile("err.txt");
    EXPECT_NE(err.find("fentra-gateway: history full: "), std::string::npos) << err;
}
