// The status page: its weight (every file gzipped, as the gateway sends it)
// and the time from opening it to the first values on a card, in chromium
// against fentra-gateway on its simulated sensor. Targets: at most 250 KB
// gzipped; first values within 1 s on loopback.
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/reader.h>

#include "gateway/web/Page.h"

namespace fs = std::filesystem;

namespace {

// Two separate measurements share this program. The weight is a plain sum over the page's built-in
// asset table and starts no process. The load time needs a fixed order: pick a free loopback port,
// write it into a config in a temporary folder, start the gateway there, wait until the port
// accepts, then let a node script open the page and print its timings as JSON. The gateway is
// stopped and the folder deleted before the figures are worked out.
constexpr int kLoads = 5;
constexpr double kKiB = 1024.0;

void BM_PageWeight(benchmark::State& state)
{
    size_t count = 0;
    const gateway::web::PageAsset* assets = gateway::web::PageAssets(&count);
    size_t raw = 0, packed = 0, chart = 0;
    for (auto _ : state) {
        // Reset on every pass, so the totals are those of one pass whatever the iteration count.
        raw = packed = chart = 0;
        for (size_t i = 0; i < count; ++i) {
            raw += assets[i].size;
            packed += assets[i].gzip_size;
            // The chart file is also in the packed sum, so chartjs_gzip_kb is a part of gzip_kb
            // and not an addition to it.
            if (std::string(assets[i].path) == "/chart.js")
                chart = assets[i].gzip_size;
        }
        benchmark::DoNotOptimize(packed);
    }
    state.counters["files"] = static_cast<double>(count);
    state.counters["kb"] = static_cast<double>(raw) / kKiB;
    state.counters["gzip_kb"] = static_cast<double>(packed) / kKiB;
    state.counters["chartjs_gzip_kb"] = static_cast<double>(chart) / kKiB;
    state.counters["target_gzip_kb"] = 250;
}
BENCHMARK(BM_PageWeight)->Iterations(1);

// Binds to port 0 so that the kernel chooses, then reads the choice back. The result is 0 when
// either call fails.
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// The gateway listens on the port.
bool listening(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// Runs argv[0] (a path) and returns its standard output; rc its exit status.
std::string run(const std::vector<std::string>& argv, int* rc)
{
    *rc = -1;
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn needs the null end mark. The pointers stay valid because argv outlives the call.
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[512];
    // Reads to end of file before waitpid: a child with more output than the pipe holds would
    // otherwise block while the parent waits. End of file comes only once the parent's own write
    // end is closed too.
    for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    // A failed spawn or a child ended by a signal leaves rc at -1.
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        *rc = WEXITSTATUS(status);
    return out;
}

void BM_PageFirstValues(benchmark::State& state)
{
    const std::string modules = FENTRA_PAGE_NODE_MODULES;
    if (!fs::exists(modules + "/playwright-core") || !fs::exists(FENTRA_CHROMIUM)) {
        state.SkipWithError("needs playwright-core (npm ci) and chromium");
        return;
    }
    const fs::path dir = fs::temp_directory_path() / ("fentra-page-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const int port = free_port();
    // The temporary stream is closed at the end of this statement, so the config is complete on
    // disk before the fork.
    std::ofstream(dir / "gw.json") << R"({"history": "history.db",
  "ports": [{"name": "bus0", "path": "/dev/null", "timeout_ms": 200}],
  "devices": [{"data_id": 42, "port": "bus0", "slave": 1, "poll_ms": 500}],
  "http": {"listen": "127.0.0.1:)" << port << R"("}})";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The folder change comes first, so the relative log names and gw.json resolve inside the
        // temporary folder. _exit keeps the child from running the parent's exit handlers.
        if (::chdir(dir.c_str()) != 0 || !std::freopen("gateway.log", "w", stderr) ||
            !std::freopen("plugin-output.txt", "w", stdout))
            ::_exit(126);
        ::execl(FENTRA_GATEWAY_EXE, FENTRA_GATEWAY_EXE, "--simulate", "--config", "gw.json",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto start = std::chrono::steady_clock::now();
    // Tries every 100 ms for up to 20 s; when the time runs out, the script is run all the same.
    while (!listening(port) && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<double> ms;
    for (auto _ : state) {
        int rc = -1;
        const std::string out = run({FENTRA_NODE, FENTRA_PAGE_SCRIPT, "http://127.0.0.1:" + std::to_string(port) + "/",
                                     std::to_string(kLoads), modules, FENTRA_CHROMIUM},
                                    &rc);
        Json::Value v;
        std::unique_ptr<Json::CharReader> r(Json::CharReaderBuilder().newCharReader());
        if (rc != 0 || !r->parse(out.data(), out.data() + out.size(), &v, nullptr) || !v["ms"].isArray()) {
            // Leaves the loop rather than the function, so the gateway is still stopped and the
            // folder removed.
            state.SkipWithError(("the page did not load: " + out).c_str());
            break;
        }
        for (const Json::Value& m : v["ms"])
            ms.push_back(m.asDouble());
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    // Without times there is no mean, and back() on an empty vector is undefined.
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms)
        sum += m;
    state.counters["loads"] = static_cast<double>(ms.size());
    // Loads of 400, 500 and 900 ms give a mean of 600 and, being sorted, a maximum of 900.
    state.counters["first_values_ms"] = sum / static_cast<double>(ms.size());
    state.counters["first_values_max_ms"] = ms.back();
    state.counters["target_ms"] = 1000;
}
BENCHMARK(BM_PageFirstValues)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
