// Cost of the gateway per answered poll, against the simulated sensor with
// line timing off, history and events on: CPU and heap allocations of the
// gateway's own threads (port workers, history writer), with mbpoll polling
// the same simulator in the same run as the peer; and the floor under it, our
// master alone polling the same simulator. Also the resident memory per
// device with 10,000 devices, and the wake-ups of an idle gateway process.
//
// Quick run (what the test command does): --benchmark_filter=quick
// selects one small case of each kind.

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>

#include "device/FENTRA_M4.h"
#include "gateway/app/Gateway.h"
#include "gateway/app/Simulation.h"
#include "gateway/history/HistoryStore.h"
#include "gateway/rtu/RtuMaster.h"

namespace fs = std::filesystem;
using namespace gateway;

// ---- Heap allocations, counted per thread ---------------------------------

namespace {

struct AllocSlot {
    std::atomic<pid_t> tid{0};
    std::atomic<uint64_t> count{0};  // operator new
    std::atomic<uint64_t> sqlite{0}; // SQLite's own malloc and realloc
};
constexpr int kAllocSlots = 1024;
AllocSlot g_alloc_slots[kAllocSlots];
std::atomic<int> g_alloc_used{0};
thread_local AllocSlot* t_alloc_slot = nullptr;

pid_t this_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

AllocSlot* alloc_slot()
{
    AllocSlot* s = t_alloc_slot;
    if (!s) {
        const int i = g_alloc_used.fetch_add(1, std::memory_order_relaxed);
        if (i >= kAllocSlots)
            return nullptr;
        s = &g_alloc_slots[i];
        s->tid.store(this_tid(), std::memory_order_relaxed);
        t_alloc_slot = s;
    }
    return s;
}

void count_alloc()
{
    if (AllocSlot* s = alloc_slot())
        s->count.fetch_add(1, std::memory_order_relaxed);
}

void* counted_alloc(std::size_t n)
{
    count_alloc();
    void* p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

// SQLite allocates with malloc, not operator new: counted apart, per thread.
sqlite3_mem_methods g_sqlite_mem{};

void count_sqlite_alloc()
{
    if (AllocSlot* s = alloc_slot())
        s->sqlite.fetch_add(1, std::memory_order_relaxed);
}
void* sqlite_malloc(int n)
{
    count_sqlite_alloc();
    return g_sqlite_mem.xMalloc(n);
}
void* sqlite_realloc(void* p, int n)
{
    count_sqlite_alloc();
    return g_sqlite_mem.xRealloc(p, n);
}

// Before SQLite's first use.
void count_sqlite_allocs()
{
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_sqlite_mem);
    sqlite3_mem_methods counted = g_sqlite_mem;
    counted.xMalloc = sqlite_malloc;
    counted.xRealloc = sqlite_realloc;
    sqlite3_config(SQLITE_CONFIG_MALLOC, &counted);
}

} // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    count_alloc();
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    count_alloc();
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// ---- Threads of this process ----------------------------------------------

std::set<pid_t> task_ids(pid_t pid)
{
    std::set<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        out.insert(static_cast<pid_t>(std::strtol(e.path().filename().c_str(), nullptr, 10)));
    return out;
}

// CPU seconds of one thread of this process, by its id.
double thread_cpu_s(pid_t tid)
{
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0)
        return 0.0; // the thread has ended
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string thread_name(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The threads of `tids` that carry `name`.
std::set<pid_t> named(const std::set<pid_t>& tids, const std::string& name)
{
    std::set<pid_t> out;
    for (pid_t t : tids)
        if (thread_name(t) == name)
            out.insert(t);
    return out;
}

double threads_cpu_s(const std::set<pid_t>& tids)
{
    double sum = 0;
    for (pid_t t : tids)
        sum += thread_cpu_s(t);
    return sum;
}

struct UserSys {
    double user_s = 0, sys_s = 0;
};

// User and system seconds of one thread of this process, in clock ticks (the
// kernel splits the thread's exact time by where its ticks fell): a split of
// seconds of CPU, not of single polls.
UserSys thread_user_sys(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t name_end = line.rfind(')'); // the name may hold spaces and parentheses
    if (name_end == std::string::npos)
        return {};
    std::istringstream fields(line.substr(name_end + 1));
    std::string skipped;
    for (int i = 0; i < 11; ++i) // state .. cmajflt, before utime and stime
        fields >> skipped;
    unsigned long long user = 0, sys = 0;
    fields >> user >> sys;
    const double tick_s = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {static_cast<double>(user) * tick_s, static_cast<double>(sys) * tick_s};
}

UserSys threads_user_sys(const std::set<pid_t>& tids)
{
    UserSys sum;
    for (pid_t t : tids) {
        const UserSys u = thread_user_sys(t);
        sum.user_s += u.user_s;
        sum.sys_s += u.sys_s;
    }
    return sum;
}

double timeval_s(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

// The calling thread's, split the same way (given to the microsecond, not in ticks).
UserSys this_thread_user_sys()
{
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    return {timeval_s(ru.ru_utime), timeval_s(ru.ru_stime)};
}

// user_us_per_poll and sys_us_per_poll from two readings.
void count_user_sys(benchmark::State& state, const UserSys& from, const UserSys& to, double polls)
{
    state.counters["user_us_per_poll"] = (to.user_s - from.user_s) * 1e6 / polls;
    state.counters["sys_us_per_poll"] = (to.sys_s - from.sys_s) * 1e6 / polls;
}

uint64_t threads_allocs(const std::set<pid_t>& tids, bool sqlite = false)
{
    uint64_t sum = 0;
    const int used = std::min(g_alloc_used.load(), kAllocSlots);
    for (int i = 0; i < used; ++i)
        if (tids.count(g_alloc_slots[i].tid.load()))
            sum += sqlite ? g_alloc_slots[i].sqlite.load() : g_alloc_slots[i].count.load();
    return sum;
}

long status_field(const std::string& path, const char* key)
{
    std::ifstream in(path);
    const size_t n = std::strlen(key);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, n, key) == 0)
            return std::strtol(line.c_str() + n, nullptr, 10);
    return -1;
}

long rss_kb() { return status_field("/proc/self/status", "VmRSS:"); }

// The C allocator's view, all arenas: bytes in use, and bytes it took from
// the system (the gap is free space inside the arenas).
struct MallocUse {
    double used_kb = 0, taken_kb = 0;
};
MallocUse malloc_use()
{
    const struct mallinfo2 m = ::mallinfo2();
    return {static_cast<double>(m.uordblks + m.hblkhd) / 1024.0,
            static_cast<double>(m.arena + m.hblkhd) / 1024.0};
}

// ---- A gateway on simulated sensors in a temporary folder ------------------

std::string temp_dir()
{
    std::string name = (fs::temp_directory_path() / "fentra-bench-XXXXXX").string();
    if (!::mkdtemp(name.data()))
        return "";
    return name;
}

const char* const kDeviceSettings = R"({
  "appSetting": {"b_mode": 5},
  "thresholdSetting": {
    "t": {"ID": "T1", "SignalName": "温度值", "UpValue": 35, "UpReconverValue": 33,
          "UpAlarmLevel": 2, "LowValue": 18, "LowReconverValue": 20, "LowAlarmLevel": 1},
    "h": {"ID": "H1", "SignalName": "湿度值", "UpValue": 75, "UpReconverValue": 70,
          "UpAlarmLevel": 1, "LowValue": 35, "LowReconverValue": 40, "LowAlarmLevel": 1}}})";

constexpr uint32_t kFirstId = 1000;
// The polled port: its slaves, each polled this often (more often than the
// line allows: back to back).
constexpr int kSlavesPerPort = 32;
constexpr int kBusyPollMs = 10;

// ports x slaves devices, each polled every poll_ms; the simulator models
// the line's timing at 9600 8N1 when asked to.
std::string gateway_text(int ports, int slaves, int poll_ms, int history_rows,
                         bool line_timing = false)
{
    std::ostringstream t;
    t << "{\"plugin\": \"" << FENTRA_PLUGIN_PATH << "\", \"history\": \"history.db\","
      << " \"history_rows\": " << history_rows << ", \"ports\": [";
    for (int p = 0; p < ports; ++p)
        t << (p ? "," : "") << "{\"name\": \"p" << p
          << "\", \"path\": \"/dev/null\", \"timeout_ms\": 1000, \"gap_ms\": 0}";
    t << "], \"devices\": [";
    for (int p = 0; p < ports; ++p)
        for (int s = 0; s < slaves; ++s)
            t << (p || s ? "," : "") << "{\"data_id\": " << kFirstId + p * slaves + s
              << ", \"port\": \"p" << p << "\", \"slave\": " << s + 1
              << ", \"poll_ms\": " << poll_ms << ", \"settings\": " << kDeviceSettings << "}";
    t << "], \"simulator\": {\"period_s\": 40"
      << (line_timing ? ", \"line_timing\": true" : "") << "}}";
    return t.str();
}

// Fills the history file with rows per device before the gateway opens it,
// in the store's own layout (delivered rows), so that opening it builds no
// index (25.6 M rows take about 20 s). The devices take turns, as polling
// fills a history: the oldest rows of all devices share the first pages.
bool prefill(const std::string& path, int devices, long long rows)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return false;
    const std::string sql =
        "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
        "CREATE TABLE IF NOT EXISTS history (id INTEGER PRIMARY KEY,"
        " data_id INTEGER NOT NULL, time_ms INTEGER NOT NULL, record BLOB NOT NULL,"
        " delivered INTEGER NOT NULL DEFAULT 1);"
        "CREATE INDEX IF NOT EXISTS history_device ON history (data_id, id);"
        "CREATE INDEX IF NOT EXISTS history_undelivered ON history (id) WHERE delivered = 0;"
        "BEGIN; WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x + 1 < " +
        std::to_string(rows * devices) +
        ") INSERT INTO history (id, data_id, time_ms, record) SELECT x + 1, " +
        std::to_string(kFirstId) + " + x % " + std::to_string(devices) +
        ", x, zeroblob(15) FROM n; COMMIT;";
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    // The file's dirty pages (1.3 GB at 8 x 32 x 100,000) go to the disk
    // now, not during the measurement, where the kernel's write-back would
    // throttle every thread that writes, the port threads' event lines too.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok && synced;
}

class BenchGateway {
public:
    BenchGateway(int ports, int slaves, int poll_ms, int history_rows, long long prefill_rows,
                 bool line_timing = false)
        : ports_(ports), slaves_(slaves), dir_(temp_dir()), old_(fs::current_path())
    {
        fs::current_path(dir_);
        fs::create_directories("ini");
        std::ofstream("ini/fentra_m4.ini") << "[ALARM]\nT1=temperature\nH1=humidity\n";
        std::ofstream("gateway.json")
            << gateway_text(ports, slaves, poll_ms, history_rows, line_timing);
        if (prefill_rows > 0 && !prefill(dir_ + "/history.db", ports * slaves, prefill_rows))
            error_ = "prefill failed";
        if (error_.empty() && !LoadGatewayFile(dir_ + "/gateway.json", &config_, &error_))
            return;
        if (error_.empty() && !sim_.Start(config_, &error_))
            return;
        rss_before_kb_ = rss_kb();
        malloc_before_ = malloc_use();
        before_ = task_ids(::getpid());
        if (!error_.empty() || !events_.OpenFile(dir_ + "/events.jsonl", &error_))
            return;
        gw_ = std::make_unique<Gateway>(config_, events_);
        if (!gw_->Open(&error_) || !gw_->Start(&error_))
            return;
        for (pid_t t : task_ids(::getpid()))
            if (!before_.count(t))
                gateway_threads_.insert(t);
    }
    ~BenchGateway()
    {
        gw_.reset();
        sim_.Stop();
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    const std::string& Error() const { return error_; }
    const std::set<pid_t>& Threads() const { return gateway_threads_; }
    Gateway& Gw() { return *gw_; }
    int Devices() const { return ports_ * slaves_; }
    // Resident memory once the simulators ran, before the gateway opened.
    long RssBeforeKb() const { return rss_before_kb_; }
    const MallocUse& MallocBefore() const { return malloc_before_; }

    uint64_t Rounds() // not const: the counts move under the caller
    {
        uint64_t n = 0;
        for (int i = 0; i < Devices(); ++i)
            n += gw_->Rounds(kFirstId + static_cast<uint32_t>(i));
        return n;
    }
    // Until every device has ended `polls` polls.
    bool WaitPolls(uint64_t polls, std::chrono::seconds limit)
    {
        return gw_->WaitRounds(polls, nullptr, limit);
    }
    std::string PortPath(int port) const
    {
        return config_.ports[static_cast<size_t>(port)].options.link.port;
    }

private:
    int ports_, slaves_;
    std::string dir_;
    fs::path old_;
    std::string error_;
    GatewayConfig config_;
    Simulation sim_;
    EventSink events_{nullptr};
    std::unique_ptr<Gateway> gw_;
    std::set<pid_t> before_, gateway_threads_;
    long rss_before_kb_ = 0;
    MallocUse malloc_before_;
};

// ---- mbpoll, the peer -------------------------------------------------------

struct PeerCost {
    double cpu_us_per_poll = 0;
    uint64_t polls = 0;
};

// mbpoll polling the slaves 1 to `slaves` of a simulated sensor with the
// options `o` (its speed and line timing) for about `seconds`.
PeerCost mbpoll_cost(SimOptions o, int slaves, double seconds)
{
    PeerCost cost;
    o.slave = 1;
    o.more_slaves.clear();
    for (int s = 2; s <= slaves; ++s)
        o.more_slaves.push_back(s);
    const std::string addresses = slaves > 1 ? "1:" + std::to_string(slaves) : "1";
    const std::string baud = std::to_string(o.baud);
    SimulatedSensor sim(o);
    std::string error;
    if (!sim.Start(&error))
        return cost;
    int out[2];
    if (::pipe(out) != 0)
        return cost;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execlp("mbpoll", "mbpoll", "-m", "rtu", "-a", addresses.c_str(), "-b", baud.c_str(),
                 "-P", "none", "-t", "3", "-0", "-r", "0", "-c", "2", "-l", "10", "-o", "1",
                 sim.PortPath().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Reads the output on a thread: each "[0]:" line is one answered poll.
    std::atomic<uint64_t> lines{0};
    std::thread reader([&] {
        char buf[4096];
        std::string tail;
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof(buf))) > 0) {
            tail.append(buf, static_cast<size_t>(n));
            size_t pos;
            while ((pos = tail.find('\n')) != std::string::npos) {
                if (tail.compare(0, 4, "[0]:") == 0)
                    lines.fetch_add(1);
                tail.erase(0, pos + 1);
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    ::kill(pid, SIGINT);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    reader.join();
    ::close(out[0]);
    cost.polls = lines.load();
    const double cpu = timeval_s(ru.ru_utime) + timeval_s(ru.ru_stime);
    if (cost.polls)
        cost.cpu_us_per_poll = cpu * 1e6 / static_cast<double>(cost.polls);
    return cost;
}

const PeerCost& mbpoll_once()
{
    static const PeerCost cost = mbpoll_cost(SimOptions{}, kSlavesPerPort, 1.5);
    return cost;
}

// ---- Benchmarks -------------------------------------------------------------

// Args: ports, rows per device pre-filled (0: an empty history), history_rows.
void BM_GatewayPoll(benchmark::State& state)
{
    const int ports = static_cast<int>(state.range(0));
    const long long filled = state.range(1);
    const int bound = static_cast<int>(state.range(2));
    const PeerCost& peer = mbpoll_once();
    BenchGateway bg(ports, kSlavesPerPort, kBusyPollMs, bound, filled);
    if (!bg.Error().empty()) {
        state.SkipWithError(bg.Error().c_str());
        return;
    }
    // Past the restore and the first rounds, whose caches are filled once.
    if (!bg.WaitPolls(3, std::chrono::seconds(60))) {
        state.SkipWithError("the devices did not poll");
        return;
    }
    const auto& threads = bg.Threads();
    const std::set<pid_t> writer = named(threads, "history");
    const uint64_t r0 = bg.Rounds();
    const double c0 = threads_cpu_s(threads);
    const UserSys us0 = threads_user_sys(threads);
    const uint64_t a0 = threads_allocs(threads);
    const double w0 = threads_cpu_s(writer);
    const uint64_t wa0 = threads_allocs(writer);
    const uint64_t ws0 = threads_allocs(writer, true);
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t step = static_cast<uint64_t>(bg.Devices()) * 4;
    for (auto _ : state) {
        const double c = threads_cpu_s(threads);
        const uint64_t target = bg.Rounds() + step;
        while (bg.Rounds() < target)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.SetIterationTime(threads_cpu_s(threads) - c);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t r1 = bg.Rounds();
    const double polls = static_cast<double>(r1 - r0);
    const double cpu_us = (threads_cpu_s(threads) - c0) * 1e6 / polls;
    state.counters["cpu_us_per_poll"] = cpu_us;
    count_user_sys(state, us0, threads_user_sys(threads), polls);
    state.counters["allocs_per_poll"] = static_cast<double>(threads_allocs(threads) - a0) / polls;
    // The history writer's share (its SQLite calls included); SQLite's own
    // mallocs are not in allocs_per_poll.
    state.counters["history_cpu_us_per_poll"] = (threads_cpu_s(writer) - w0) * 1e6 / polls;
    state.counters["history_allocs_per_poll"] =
        static_cast<double>(threads_allocs(writer) - wa0) / polls;
    state.counters["history_sqlite_mallocs_per_poll"] =
        static_cast<double>(threads_allocs(writer, true) - ws0) / polls;
    state.counters["polls_per_s"] = polls / wall;
    state.counters["mbpoll_cpu_us_per_poll"] = peer.cpu_us_per_poll;
    state.counters["ratio_to_mbpoll"] = peer.cpu_us_per_poll > 0 ? cpu_us / peer.cpu_us_per_poll : 0;
    state.counters["history_rows"] = bound;
}
BENCHMARK(BM_GatewayPoll)
    ->ArgNames({"ports", "filled", "history_rows"})
    ->Args({1, 0, 10000})
    ->Args({1, 1000, 1000})
    ->Args({1, 10000, 10000})
    ->Args({1, 100000, 100000})
    ->Args({8, 0, 10000})
    ->Args({8, 10000, 10000})
    ->Args({8, 100000, 100000}) // 25.6 M rows, 1.3 GB: about 3 minutes in all
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);
BENCHMARK(BM_GatewayPoll)->Name("quick/BM_GatewayPoll")->Args({1, 100, 100})
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

// The gateway through a wire with real byte timing: the simulated sensor
// models the line at 9600 8N1 (request characters, t3.5, reply characters),
// so the polls come as fast as the line allows (about 43 a second, whatever
// the slaves), far apart for the CPU. Its CPU per answered poll, the history
// writer's share and its commits, against mbpoll polling the same slaves on
// the same simulated wire in the same run.
// Args: slaves on the port; answered polls measured.
void BM_GatewayWire(benchmark::State& state)
{
    const int slaves = static_cast<int>(state.range(0));
    const auto polls_wanted = static_cast<uint64_t>(state.range(1));
    SimOptions wire;
    wire.line_timing = true; // at the default 9600 8N1 of the port and the simulator
    // mbpoll's run is as long as the gateway's (43 polls a second).
    const PeerCost peer = mbpoll_cost(wire, slaves, static_cast<double>(polls_wanted) / 43.0);
    for (auto _ : state) {
        BenchGateway bg(1, slaves, kBusyPollMs, kDefaultHistoryRows, 0, true);
        if (!bg.Error().empty()) {
            state.SkipWithError(bg.Error().c_str());
            return;
        }
        if (!bg.WaitPolls(2, std::chrono::seconds(60))) {
            state.SkipWithError("the devices did not poll");
            return;
        }
        const auto& threads = bg.Threads();
        const std::set<pid_t> writer = named(threads, "history");
        const uint64_t r0 = bg.Rounds();
        const double c0 = threads_cpu_s(threads);
        const double w0 = threads_cpu_s(writer);
        const auto t0 = std::chrono::steady_clock::now();
        const auto give_up = t0 + std::chrono::seconds(120);
        while (bg.Rounds() < r0 + polls_wanted && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double polls = static_cast<double>(bg.Rounds() - r0);
        const double cpu_us = (threads_cpu_s(threads) - c0) * 1e6 / polls;
        state.counters["cpu_us_per_poll"] = cpu_us;
        state.counters["history_cpu_us_per_poll"] = (threads_cpu_s(writer) - w0) * 1e6 / polls;
        state.counters["polls_per_s"] = polls / wall;
        state.counters["mbpoll_cpu_us_per_poll"] = peer.cpu_us_per_poll;
        state.counters["mbpoll_polls"] = static_cast<double>(peer.polls);
        state.counters["ratio_to_mbpoll"] =
            peer.cpu_us_per_poll > 0 ? cpu_us / peer.cpu_us_per_poll : 0;
    }
}
BENCHMARK(BM_GatewayWire)
    ->ArgNames({"slaves", "polls"})
    ->Args({1, 400})
    ->Args({32, 400})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatewayWire)->Name("quick/BM_GatewayWire")->Args({1, 40})->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The floor under BM_GatewayPoll: our master alone on this thread, polling
// the same simulated port back to back with the device's read, so the
// thread makes the line's system calls of a poll (silence wait, write, wait
// for the reply, read) and nothing else: no plug-in, events, history or
// port worker. One iteration is one answered poll; its time is wall time.
// Its CPU is a few tens of milliseconds a run, so its user and system split
// rests on the few clock ticks that fell in it: compare medians of runs.
class MasterFloor {
public:
    explicit MasterFloor(int slaves = kSlavesPerPort, bool line_timing = false)
    {
        // Parsed, not written: nothing of the gateway opens its files.
        if (!ParseGatewayText(gateway_text(1, slaves, kBusyPollMs, 10000, line_timing), "gateway.json",
                              fs::temp_directory_path().string(), &config_, &error_) ||
            !sim_.Start(config_, &error_))
            return;
        const PortOptions& o = config_.ports.front().options;
        master_ = std::make_unique<RtuMaster>(o.link, RtuMasterOptions{o.gap_ms, o.late_guard_ms});
        if (!master_->Open(&error_))
            return;
        for (const DeviceConfig& d : config_.devices)
            slaves_.push_back(d.slave);
        poll_.function = SPModbus::TAB_INPUT_REGISTERS;
        poll_.address = fentra_m4::kRegTemperature;
        poll_.count = fentra_m4::kPollRegisters;
    }

    const std::string& Error() const { return error_; }
    // The next slave in turn; false (and Error set) unless it answered.
    bool Poll()
    {
        master_->Transact(slaves_[next_], poll_, reply_);
        next_ = (next_ + 1) % slaves_.size();
        if (reply_.status == RtuStatus::kOk)
            return true;
        error_ = std::string("poll failed: ") + rtu_status_name(reply_.status);
        return false;
    }

private:
    GatewayConfig config_;
    std::string error_;
    Simulation sim_;
    std::unique_ptr<RtuMaster> master_;
    std::vector<int> slaves_;
    size_t next_ = 0;
    ModbusRequest poll_;
    RtuReply reply_;
};

void BM_MasterFloor(benchmark::State& state)
{
    const PeerCost& peer = mbpoll_once();
    MasterFloor master;
    bool ok = master.Error().empty();
    // A first round: the line's first full silence and every buffer's first use.
    for (int i = 0; ok && i < kSlavesPerPort; ++i)
        ok = master.Poll();
    if (!ok) {
        state.SkipWithError(master.Error().c_str());
        return;
    }
    uint64_t polls = 0;
    const UserSys c0 = this_thread_user_sys();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!master.Poll()) {
            state.SkipWithError(master.Error().c_str());
            return;
        }
        ++polls;
    }
    const UserSys c1 = this_thread_user_sys();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double n = static_cast<double>(polls);
    const double cpu_us = (c1.user_s + c1.sys_s - c0.user_s - c0.sys_s) * 1e6 / n;
    state.counters["cpu_us_per_poll"] = cpu_us;
    count_user_sys(state, c0, c1, n);
    state.counters["polls_per_s"] = n / wall;
    state.counters["mbpoll_cpu_us_per_poll"] = peer.cpu_us_per_poll;
    state.counters["ratio_to_mbpoll"] = peer.cpu_us_per_poll > 0 ? cpu_us / peer.cpu_us_per_poll : 0;
}
BENCHMARK(BM_MasterFloor)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_MasterFloor)->Name("quick/BM_MasterFloor")->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The floor under BM_GatewayWire: our master alone on the same wire with
// real byte timing at 9600, against mbpoll on it in the same run.
// Args: slaves on the port; answered polls measured.
void BM_MasterFloorWire(benchmark::State& state)
{
    const int slaves = static_cast<int>(state.range(0));
    const auto polls_wanted = static_cast<int>(state.range(1));
    SimOptions wire;
    wire.line_timing = true;
    const PeerCost peer = mbpoll_cost(wire, slaves, static_cast<double>(polls_wanted) / 43.0);
    for (auto _ : state) {
        MasterFloor master(slaves, true);
        bool ok = master.Error().empty();
        for (int i = 0; ok && i < slaves; ++i)
            ok = master.Poll();
        const UserSys c0 = this_thread_user_sys();
        int polls = 0;
        while (ok && polls < polls_wanted && (ok = master.Poll()))
            ++polls;
        if (!ok) {
            state.SkipWithError(master.Error().c_str());
            return;
        }
        const UserSys c1 = this_thread_user_sys();
        const double n = static_cast<double>(polls);
        const double cpu_us = (c1.user_s + c1.sys_s - c0.user_s - c0.sys_s) * 1e6 / n;
        state.counters["cpu_us_per_poll"] = cpu_us;
        count_user_sys(state, c0, c1, n);
        state.counters["mbpoll_cpu_us_per_poll"] = peer.cpu_us_per_poll;
        state.counters["ratio_to_mbpoll"] =
            peer.cpu_us_per_poll > 0 ? cpu_us / peer.cpu_us_per_poll : 0;
    }
}
BENCHMARK(BM_MasterFloorWire)
    ->ArgNames({"slaves", "polls"})
    ->Args({1, 400})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The history alone, records coming as from one port of 32 slaves (one
// every 4 ms): the caller's heap allocations per Insert, and the writer's
// CPU, operator new calls and SQLite mallocs per record, its records and
// wake-ups per commit.
// Args: rows per device pre-filled, history_rows.
void BM_HistoryInsert(benchmark::State& state)
{
    const long long filled = state.range(0);
    const int bound = static_cast<int>(state.range(1));
    constexpr int kDevices = 32;
    const std::string dir = temp_dir();
    const std::string path = dir + "/history.db";
    if (filled > 0 && !prefill(path, kDevices, filled)) {
        state.SkipWithError("prefill failed");
        return;
    }
    HistoryStore h;
    std::string error;
    if (!h.Open(path, bound, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The writer names itself once it runs.
    std::set<pid_t> writer;
    for (int i = 0; i < 1000 && writer.empty(); ++i) {
        writer = named(task_ids(::getpid()), "history");
        if (writer.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::set<pid_t> caller{this_tid()};
    const unsigned char record[15] = {1, 2, 3};
    uint32_t device = 0;
    uint64_t records = 0;
    const double c0 = threads_cpu_s(writer);
    const uint64_t a0 = threads_allocs(caller), w0 = threads_allocs(writer);
    const uint64_t s0 = threads_allocs(writer, true);
    const HistoryStore::WriterStats ws0 = h.Writer();
    for (auto _ : state) {
        const double c = threads_cpu_s(writer);
        if (h.Insert(kFirstId + device, record, sizeof(record), &error) < 0) {
            state.SkipWithError(error.c_str());
            break;
        }
        device = (device + 1) % kDevices;
        ++records;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        state.SetIterationTime(threads_cpu_s(writer) - c);
    }
    const uint64_t a1 = threads_allocs(caller); // before Flush and Close allocate
    h.Flush(&error);
    const HistoryStore::WriterStats ws1 = h.Writer();
    const double commits = static_cast<double>(std::max<uint64_t>(ws1.commits - ws0.commits, 1));
    const double n = static_cast<double>(std::max<uint64_t>(records, 1));
    state.counters["insert_allocs_per_record"] = static_cast<double>(a1 - a0) / n;
    state.counters["writer_cpu_us_per_record"] = (threads_cpu_s(writer) - c0) * 1e6 / n;
    state.counters["writer_allocs_per_record"] =
        static_cast<double>(threads_allocs(writer) - w0) / n;
    state.counters["writer_sqlite_mallocs_per_record"] =
        static_cast<double>(threads_allocs(writer, true) - s0) / n;
    state.counters["writer_records_per_commit"] = n / commits;
    state.counters["writer_wakeups_per_commit"] =
        static_cast<double>(ws1.wakeups - ws0.wakeups) / commits;
    h.Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_HistoryInsert)
    ->ArgNames({"filled", "history_rows"})
    ->Args({0, 10000})
    ->Args({100000, 100000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500); // 2 s of records: the manual time is only the writer's
BENCHMARK(BM_HistoryInsert)->Name("quick/BM_HistoryInsert")->Args({100, 100})
    ->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

// Start-up against the size of the history: the time from opening a gateway
// of 32 devices to every device's first answered poll (the restore of each
// device's newest record between), with an empty history and with one
// pre-filled to about size_mb, once with the file in the page cache (warm)
// and once with its pages dropped (cold, posix_fadvise after an fsync: the
// file is read from the disk again, the rest of the system stays cached).
// Counters: the seconds of each start and what the history adds to them;
// before those, upgrade_s: the first start on the file as an earlier
// version left it (no counts table yet: its rows are counted once).
// Args: size_mb.
constexpr int kStartupDevices = 32;
constexpr double kPrefillBytesPerRow = 51.0; // what prefill's rows take, index included

// Drops the file's pages from the page cache; false when it cannot.
bool drop_cached(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return ok;
}

// Seconds from Open to every device's first poll; negative on failure.
double start_seconds(const std::string& dir, const std::string& history, int history_rows,
                     bool cold, std::string* error)
{
    std::string text = gateway_text(1, kStartupDevices, kBusyPollMs, history_rows);
    text.replace(text.find("history.db"), 10, history);
    GatewayConfig config;
    if (!ParseGatewayText(text, "gateway.json", dir, &config, error))
        return -1;
    Simulation sim;
    if (!sim.Start(config, error))
        return -1;
    if (cold && !drop_cached(dir + "/" + history)) {
        *error = "cannot drop the history's cached pages";
        return -1;
    }
    EventSink events{nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    Gateway gw(config, events);
    if (!gw.Open(error) || !gw.Start(error))
        return -1;
    if (!gw.WaitRounds(1, nullptr, std::chrono::seconds(120))) {
        *error = "the devices did not poll";
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_StartupHistory(benchmark::State& state)
{
    const double size_mb = static_cast<double>(state.range(0));
    const auto rows = static_cast<long long>(size_mb * 1e6 / kPrefillBytesPerRow / kStartupDevices);
    const std::string dir = temp_dir();
    const fs::path old = fs::current_path(); // the gateway changes into its folder
    fs::create_directories(dir + "/ini");
    std::ofstream(dir + "/ini/fentra_m4.ini") << "[ALARM]\nT1=temperature\nH1=humidity\n";
    std::string error;
    if (!prefill(dir + "/full.db", kStartupDevices, rows))
        error = "prefill failed";
    // A bound above the rows held: the first batch prunes nothing.
    const int bound = static_cast<int>(rows) + kDefaultHistoryRows;
    double empty_s = 0, upgrade_s = 0, warm_s = 0, cold_s = 0;
    for (auto _ : state) {
        // The quicker of two empty starts: the baseline's own noise is most
        // of what the history adds.
        for (int i = 0; i < 2 && error.empty(); ++i) {
            const double s = start_seconds(dir, "empty" + std::to_string(i) + ".db", bound, false, &error);
            empty_s = i == 0 ? s : std::min(empty_s, s);
        }
        if (error.empty())
            upgrade_s = start_seconds(dir, "full.db", bound, false, &error); // cached by the prefill
        if (error.empty())
            warm_s = start_seconds(dir, "full.db", bound, false, &error);
        if (error.empty())
            cold_s = start_seconds(dir, "full.db", bound, true, &error);
    }
    fs::current_path(old);
    std::error_code ec;
    state.counters["file_mb"] = static_cast<double>(fs::file_size(dir + "/full.db", ec)) / 1e6;
    fs::remove_all(dir, ec);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.counters["rows"] = static_cast<double>(rows * kStartupDevices);
    state.counters["empty_s"] = empty_s;
    state.counters["upgrade_s"] = upgrade_s;
    state.counters["warm_s"] = warm_s;
    state.counters["cold_s"] = cold_s;
    state.counters["warm_added_s"] = warm_s - empty_s;
    state.counters["cold_added_s"] = cold_s - empty_s;
}
BENCHMARK(BM_StartupHistory)->ArgName("size_mb")->Arg(100)->Arg(1000)->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupHistory)->Name("quick/BM_StartupHistory")->Arg(10)->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Resident memory of a gateway with `devices` devices (200 per port), each
// configured and polled once.
void BM_RssPerDevice(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    const int per_port = std::min(devices, 200);
    for (auto _ : state) {
        // The simulators' own memory is not the gateway's: it is counted
        // before the gateway opens.
        BenchGateway bg(devices / per_port, per_port, kMaxPollMs, 10000, 0);
        if (!bg.Error().empty()) {
            state.SkipWithError(bg.Error().c_str());
            return;
        }
        if (!bg.WaitPolls(1, std::chrono::seconds(120))) {
            state.SkipWithError("the devices did not poll");
            return;
        }
        const long after = rss_kb();
        state.counters["rss_kb_per_device"] =
            static_cast<double>(after - bg.RssBeforeKb()) / static_cast<double>(devices);
        state.counters["rss_mb"] = static_cast<double>(after) / 1024.0;
        // Heap in use against heap taken: what the gateway holds, and what
        // the allocator's arenas keep around it.
        const MallocUse heap = malloc_use();
        state.counters["heap_kb_per_device"] =
            (heap.used_kb - bg.MallocBefore().used_kb) / static_cast<double>(devices);
        state.counters["arena_kb_per_device"] =
            (heap.taken_kb - bg.MallocBefore().taken_kb) / static_cast<double>(devices);
    }
    state.counters["devices"] = devices;
}
BENCHMARK(BM_RssPerDevice)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RssPerDevice)->Name("quick/BM_RssPerDevice")->Arg(200)->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Context switches of a process: voluntary ones are the wake-ups (a thread
// slept and was woken), the others are preemptions on a busy machine.
struct Switches {
    uint64_t main = 0, all = 0, preempted = 0; // main and all: voluntary
    std::map<std::string, uint64_t> by_thread; // voluntary, by thread name
};

std::string read_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// "main" for the main thread, the name's first word otherwise; threads
// nobody named keep the process's and count as "unnamed".
std::string thread_label(pid_t pid, pid_t tid, const std::string& process_name)
{
    if (tid == pid)
        return "main";
    std::string name = read_line("/proc/" + std::to_string(pid) + "/task/" +
                                 std::to_string(tid) + "/comm");
    if (name == process_name)
        return "unnamed";
    // "rtu ttyUSB0" counts as "rtu": one figure whatever the device is called.
    return name.substr(0, name.find(' '));
}

Switches switches(pid_t pid)
{
    Switches s;
    const std::string process_name = read_line("/proc/" + std::to_string(pid) + "/comm");
    for (pid_t t : task_ids(pid)) {
        const std::string status =
            "/proc/" + std::to_string(pid) + "/task/" + std::to_string(t) + "/status";
        const uint64_t v =
            static_cast<uint64_t>(std::max(0L, status_field(status, "voluntary_ctxt_switches:")));
        const uint64_t nv = static_cast<uint64_t>(
            std::max(0L, status_field(status, "nonvoluntary_ctxt_switches:")));
        // A preemption is no wake-up: the thread wanted to run on.
        s.all += v;
        s.preempted += nv;
        s.by_thread[thread_label(pid, t, process_name)] += v;
        if (t == pid)
            s.main = v;
    }
    return s;
}

size_t count_lines_with(const std::string& path, const std::string& needle)
{
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos)
            ++n;
    return n;
}

// The fentra-gateway command, idle: one device polled every second.
void BM_IdleWakeups(benchmark::State& state)
{
    const double window_s = static_cast<double>(state.range(0));
    const std::string dir = temp_dir();
    SimulatedSensor sim(SimOptions{});
    std::string error;
    if (!sim.Start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    fs::create_directories(dir + "/ini");
    std::ofstream(dir + "/ini/fentra_m4.ini") << "[ALARM]\nT1=temperature\n";
    std::string text = gateway_text(1, 1, 1000, 10000);
    text.replace(text.find("/dev/null"), 9, sim.PortPath());
    std::ofstream(dir + "/gateway.json") << text;
    const std::string events = dir + "/events.jsonl";
    const std::string config = dir + "/gateway.json";
    const std::string out = dir + "/out.txt";
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!std::freopen(out.c_str(), "w", stdout))
                ::_exit(126);
            ::execl(FENTRA_GATEWAY_EXE, FENTRA_GATEWAY_EXE, "--config", config.c_str(), "--events",
                    events.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Past the start and the first polls.
        const auto start = std::chrono::steady_clock::now();
        while (count_lines_with(events, "\"event\":\"stats\"") < 2 &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Switches s0 = switches(pid);
        const size_t p0 = count_lines_with(events, "\"event\":\"stats\"");
        std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
        const Switches s1 = switches(pid);
        const size_t p1 = count_lines_with(events, "\"event\":\"stats\"");
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (p0 < 2) {
            state.SkipWithError("the gateway did not poll");
            break;
        }
        const double polls = std::max(1.0, static_cast<double>(p1 - p0));
        state.counters["wakeups_per_s"] = static_cast<double>(s1.all - s0.all) / window_s;
        state.counters["main_wakeups_per_s"] = static_cast<double>(s1.main - s0.main) / window_s;
        state.counters["wakeups_per_poll"] = static_cast<double>(s1.all - s0.all) / polls;
        state.counters["preempted_per_poll"] =
            static_cast<double>(s1.preempted - s0.preempted) / polls;
        // Threads that ended or began inside the window count what they had.
        for (const auto& [name, n] : s1.by_thread) {
            const auto it = s0.by_thread.find(name);
            const uint64_t before = it == s0.by_thread.end() ? 0 : it->second;
            state.counters["wakeups_per_poll_" + name] =
                static_cast<double>(n > before ? n - before : 0) / polls;
        }
    }
    sim.Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_IdleWakeups)->ArgName("window_s")->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWakeups)->Name("quick/BM_IdleWakeups")->Arg(2)->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The fentra-gateway command as one process, as an installation runs it:
// 10,000 devices on 313 ports (32 a port), each polled once. The simulated
// sensors run in this process, so the gateway's resident memory is all its
// own: its threads' stacks, its allocator's arenas, its buffers.
void BM_ProcessRssPerDevice(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    constexpr int kSlaves = 32;
    const int ports = (devices + kSlaves - 1) / kSlaves;
    const std::string dir = temp_dir();
    fs::create_directories(dir + "/ini");
    std::ofstream(dir + "/ini/fentra_m4.ini") << "[ALARM]\nT1=temperature\nH1=humidity\n";
    std::string text = gateway_text(ports, kSlaves, kMaxPollMs, 10000);
    text.replace(text.find("\"history.db\""), 12, "\"" + dir + "/history.db\"");
    GatewayConfig config;
    std::string error;
    Simulation sim;
    if (!ParseGatewayText(text, "gateway.json", dir, &config, &error) ||
        !sim.Start(config, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (const PortConfig& p : config.ports)
        text.replace(text.find("/dev/null"), 9, p.options.link.port);
    const std::string file = dir + "/gateway.json";
    const std::string events = dir + "/events.jsonl";
    std::ofstream(file) << text;
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!std::freopen("/dev/null", "w", stdout))
                ::_exit(126);
            ::execl(FENTRA_GATEWAY_EXE, FENTRA_GATEWAY_EXE, "--config", file.c_str(), "--events",
                    events.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Every device polled once: one stats event each.
        const auto start = std::chrono::steady_clock::now();
        size_t polled = 0;
        while ((polled = count_lines_with(events, "\"event\":\"stats\"")) <
                   static_cast<size_t>(devices) &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // settled
        const long rss = status_field("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (polled < static_cast<size_t>(devices)) {
            state.SkipWithError("the devices did not poll");
            break;
        }
        // Target: at most 4.
        state.counters["process_rss_kb_per_device"] =
            static_cast<double>(rss) / static_cast<double>(devices);
        state.counters["process_rss_mb"] = static_cast<double>(rss) / 1024.0;
    }
    state.counters["devices"] = devices;
    state.counters["ports"] = ports;
    sim.Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(BM_ProcessRssPerDevice)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// The plug-in writes a diagnostic line, flushed, on every round: those go to
// /dev/null (their write calls still count), the report to the real output.
int main(int argc, char** argv)
{
    bool json = false;
    for (int i = 1; i < argc; ++i)
        json = json || std::strcmp(argv[i], "--benchmark_format=json") == 0;
    count_sqlite_allocs();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    (void)std::fflush(stdout);
    std::cout.flush();
    const int real = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    __gnu_cxx::stdio_filebuf<char> buf(real, std::ios::out);
    std::ostream out(&buf);
    std::unique_ptr<benchmark::BenchmarkReporter> reporter;
    if (json)
        reporter = std::make_unique<benchmark::JSONReporter>();
    else
        reporter = std::make_unique<benchmark::ConsoleReporter>(benchmark::ConsoleReporter::OO_Tabular);
    reporter->SetOutputStream(&out);
    reporter->SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(reporter.get());
    benchmark::Shutdown();
    out.flush();
    return 0;
}
