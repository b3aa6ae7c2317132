// The status endpoint on the gateway with the real plug-in, against the
// simulated sensor on a pseudo-terminal, asked by curl (and, for what curl
// will not send, by plain sockets): each endpoint against what the sensor
// served, promtool on /metrics, counters under faults, readiness when the
// sensor goes silent, the token, the bounds and the time-outs, the event
// stream, and 200 connections at once without a failed poll.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "gateway/app/Gateway.h"
#include "gateway/app/WebStatus.h"
#include "gateway/sim/SimulatedSensor.h"
#include "support/TempWorkDir.h"
#include "tests/gateway/app_support.h"

using namespace gateway;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// The same 42 is spelled out in kIni, kLabels and the JSON of GatewayText, so they have to change
// together.
constexpr uint32_t kId = 42;
// An upper limit and not a pause: the waits end as soon as their condition holds.
constexpr auto kWait = std::chrono::seconds(10);
const char* const kIni = "[ALARM]\nT42=temperature\n";

// Polls the condition every 20 ms. The condition may have side effects, such as reading more from
// a socket, as it runs again on each pass.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try after the deadline, so a condition that became true during the final sleep
    // still counts, and a zero timeout still tests once.
    return done();
}

// A file that cannot be opened gives an empty string, so a missing file shows up in the caller's
// expectation.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A parse error is not reported here. The caller notices it through the members it expects and
// does not find.
Json::Value parse(const std::string& text)
{
    Json::Value v;
    std::unique_ptr<Json::CharReader> r(Json::CharReaderBuilder().newCharReader());
    r->parse(text.data(), text.data() + text.size(), &v, nullptr);
    return v;
}

// The command's exit status, its output in out.
int run(const std::string& command, std::string* out = nullptr)
{
    // NOLINTNEXTLINE(cert-env33-c): the test's own commands, curl and promtool among them
    const int rc = std::system((command + " > cmd.out 2>&1").c_str());
    // Each run overwrites cmd.out, so its text has to be used before the next command.
    if (out)
        *out = read_file("cmd.out");
    // A command ended by a signal has no exit status and gives -1, which matches none of the
    // expected codes.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Counts newline characters, so text whose last line lacks one counts one less.
long lines(const std::string& text)
{
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

// A code of 0 means that no HTTP answer came at all.
struct Reply {
    int code = 0;
    std::string headers;
    std::string body;
    Json::Value Json() const { return parse(body); }
};

// The value of the first sample whose line starts with prefix, -1 when none.
double sample(const std::string& metrics, const std::string& prefix)
{
    // The prefix must be followed directly by a space. A metric name alone therefore matches
    // neither a longer name nor the same name with labels, and labels must be given in full and in
    // the order served.
    std::istringstream in(metrics);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0 && line.size() > prefix.size() &&
            line[prefix.size()] == ' ')
            return std::stod(line.substr(prefix.size() + 1));
    // Being negative, it fails the checks for a positive value, and it keeps a missing series from
    // passing for one that is 0.
    return -1;
}

const std::string kLabels = R"({data_id="42",port="bus0",slave="1"})";

// A raw connection for what curl does not send.
class Socket {
public:
    // A failed connect is only recorded, so the tests assert Connected before they rely on the
    // socket.
    explicit Socket(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~Socket() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool Connected() const { return connected_; }
    int Fd() const { return fd_; }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the test program. A partly sent string counts as failure too.
    bool Send(const std::string& s) const { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
    // Reads what comes within the time; false once the peer closed.
    bool Read(std::string& into, std::chrono::milliseconds wait)
    {
        pollfd p{fd_, POLLIN, 0};
        // Nothing arriving in time is not a close, so the result stays true and the caller may ask
        // again.
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
            return true;
        char buf[8192];
        // One call takes at most 8192 bytes, so a longer answer needs several calls that append to
        // the same string.
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        // Zero is the peer's orderly end and a negative result an error such as a reset. Both end
        // the reading.
        if (n <= 0)
            return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// SetUp brings up the simulated sensor only. A test calls StartGateway itself, with the "http"
// members it needs, or runs the command on a file it has written.
class WebGateway : public InTempDir<> {
protected:
    void SetUp() override
    {
        InTempDir<>::SetUp();
        const char* plugin = std::getenv("FENTRA_PLUGIN");
        ASSERT_NE(plugin, nullptr) << "FENTRA_PLUGIN names the plug-in under test";
        plugin_ = plugin;
        WriteFile("ini/fentra_m4.ini", kIni);
        SimOptions so;
        so.slave = 1;
        sim_ = std::make_unique<SimulatedSensor>(so);
        // Tenths again: the endpoints must show 25.3 and 61.2. Pinning them lets the tests compare
        // exact values.
        sim_->SetValues(253, 612);
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
    }

    void TearDown() override
    {
        // Taken down against the order of building: the endpoint was built on the gateway, and the
        // gateway polls the sensor's pty.
        web_.reset();
        gw_.reset();
        sim_.reset();
        InTempDir<>::TearDown();
    }

    // Mode 5: temperature alarm above 35 (clears at 33). http: more members
    // of the "http" object.
    std::string GatewayText(const std::string& http, const std::string& listen = "127.0.0.1:0") const
    {
        // The http text is pasted behind the last member of its object, so it must be empty or
        // begin with a comma. Port 0 in the default address lets the system pick a free port.
        // Short poll, time-out and back-off times keep the fault tests quick.
        return R"({
  "plugin": ")" + plugin_ + R"(",
  "history": "history.db",
  "ports": [{"name": "bus0", "path": ")" + sim_->PortPath() + R"(", "timeout_ms": 150,
             "gap_ms": 2, "retries": 0, "backoff_after": 2, "backoff_max_ms": 150}],
  "devices": [{
    "data_id": 42, "port": "bus0", "slave": 1, "poll_ms": 50,
    "settings": {"appSetting": {"b_mode": 5},
      "thresholdSetting": {"t": {"ID": "T42", "SignalName": "温度值",
        "UpValue": 35, "UpReconverValue": 33, "UpAlarmLevel": 2,
        "LowValue": 18, "LowReconverValue": 20, "LowAlarmLevel": 1}}}
  }],
  "http": {"listen": ")" + listen + R"(", "ready_after_s": 1, "request_timeout_s": 1)" + http + R"(}
})";
    }

    void StartGateway(const std::string& http = {})
    {
        WriteFile("gw.json", GatewayText(http));
        sink_ = std::make_unique<EventSink>(nullptr);
        // The log is attached before the gateway exists, so a test can wait for events from the
        // first one on.
        log_ = std::make_unique<EventLog>(*sink_);
        GatewayConfig config;
        std::string error;
        ASSERT_TRUE(LoadGatewayFile("gw.json", &config, &error)) << error;
        gw_ = std::make_unique<Gateway>(config, *sink_);
        ASSERT_TRUE(gw_->Open(&error)) << error;
        // The finding is an arbitrary text that must come back unchanged from /api/config.
        web_ = std::make_unique<WebStatus>(*gw_, *sink_, std::vector<std::string>{"warning: a finding"});
        ASSERT_TRUE(web_->Start(&error)) << error;
        ASSERT_TRUE(gw_->Start(&error)) << error;
        // The address is asked for after the start, when the port chosen for 0 is known.
        base_ = "http://" + web_->Address();
        // Two finished rounds mean that every test begins with a device that has been polled.
        ASSERT_TRUE(gw_->WaitRounds(2, nullptr, kWait));
    }

    // curl, with more arguments before the URL.
    Reply Get(const std::string& path, const std::string& args = {})
    {
        Reply r;
        std::string code;
        // Headers and body go to files, so the status code is the only thing curl prints and run
        // hands back exactly that.
        run("curl -s --max-time 10 -D headers.txt -o body.txt -w '%{http_code}' " + args + " '" + base_ +
                path + "'",
            &code);
        // Without an HTTP answer curl prints 000, which becomes 0.
        r.code = static_cast<int>(std::strtol(code.c_str(), nullptr, 10));
        r.headers = read_file("headers.txt");
        r.body = read_file("body.txt");
        return r;
    }

    std::string plugin_;
    std::unique_ptr<SimulatedSensor> sim_;
    std::unique_ptr<EventSink> sink_;
    std::unique_ptr<EventLog> log_;
    std::unique_ptr<Gateway> gw_;
    std::unique_ptr<WebStatus> web_;
    std::string base_;
};

} // namespace

TEST_F(WebGateway, EndpointsShowWhatTheSensorServed)
{
    StartGateway();
    // Waits for the events as well as the rounds, before the values and the history are asked for.
    ASSERT_TRUE(log_->WaitFor("values", 2));

    const Reply devices = Get("/api/devices");
    ASSERT_EQ(devices.code, 200) << devices.body;
    EXPECT_NE(devices.headers.find("Content-Type: application/json"), std::string::npos);
    const Json::Value d = devices.Json()["devices"][0];
    EXPECT_EQ(d["data_id"].asUInt(), kId);
    EXPECT_EQ(d["comm_state"].asString(), "online");
    EXPECT_DOUBLE_EQ(d["temperature"]["value"].asDouble(), 25.3);
    EXPECT_EQ(d["temperature"]["unit"].asString(), "°C");
    EXPECT_DOUBLE_EQ(d["humidity"]["value"].asDouble(), 61.2);
    EXPECT_EQ(d["humidity"]["unit"].asString(), "%");
    // The key is the SignalName from the device's settings.
    EXPECT_DOUBLE_EQ(d["values"]["温度值"].asDouble(), 25.3);
    EXPECT_GT(d["counters"]["ok"].asUInt64(), 0u);

    const Reply status = Get("/api/status");
    ASSERT_EQ(status.code, 200);
    const Json::Value s = status.Json();
    EXPECT_EQ(s["gateway"]["version"].asString(), FENTRA_VERSION);
    EXPECT_EQ(s["ports"][0]["name"].asString(), "bus0");
    EXPECT_EQ(s["ports"][0]["state"].asString(), "open");
    EXPECT_TRUE(s["ports"][0]["open"].asBool());
    EXPECT_EQ(s["ports"][0]["devices"][0].asUInt(), kId);
    EXPECT_FALSE(s["mqtt"]["configured"].asBool());
    EXPECT_GT(s["history"]["inserts"].asUInt64(), 0u);

    // Pinned values: every bucket's min, mean and max are the served value,
    // and the buckets hold every row of the range.
    const Reply history = Get("/api/devices/42/history?points=10");
    ASSERT_EQ(history.code, 200) << history.body;
    const Json::Value h = history.Json();
    ASSERT_GT(h["buckets"].size(), 0u);
    // The points argument is an upper limit, so fewer buckets are fine.
    EXPECT_LE(h["buckets"].size(), 10u);
    uint64_t counted = 0;
    for (const Json::Value& b : h["buckets"]) {
        counted += b["count"].asUInt64();
        for (const char* k : {"min", "mean", "max"}) {
            EXPECT_DOUBLE_EQ(b["temperature"][k].asDouble(), 25.3) << k;
            EXPECT_DOUBLE_EQ(b["humidity"][k].asDouble(), 61.2) << k;
        }
        EXPECT_EQ(b["t"].asString().back(), 'Z');
    }
    // Equal sums also rule out a row counted twice where two buckets meet.
    EXPECT_EQ(counted, h["rows"].asUInt64());
    EXPECT_GT(counted, 0u);
    // A count of zero is a bad argument and gives 400, while a device that is not configured gives
    // 404.
    EXPECT_EQ(Get("/api/devices/42/history?points=0").code, 400);
    EXPECT_EQ(Get("/api/devices/7/history").code, 404);

    const Reply config = Get("/api/config");
    ASSERT_EQ(config.code, 200);
    EXPECT_EQ(config.Json()["config"]["devices"][0]["data_id"].asUInt(), kId);
    EXPECT_EQ(config.Json()["findings"][0].asString(), "warning: a finding");

    // HEAD: GET's headers, no body.
    Reply head;
    {
        // With "Connection: close" the server ends the connection after its answer, which is how
        // the loop below knows that it has everything.
        Socket raw(web_->Port());
        ASSERT_TRUE(raw.Send("HEAD /api/config HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n"));
        std::string got;
        // The condition is the close itself: Read returns false only then, and until that it keeps
        // appending.
        ASSERT_TRUE(wait_until([&] { return !raw.Read(got, std::chrono::milliseconds(50)); }));
        // The four characters of the blank line stay with the headers, so whatever follows is
        // body.
        head.headers = got.substr(0, got.find("\r\n\r\n") + 4);
        head.body = got.substr(head.headers.size());
    }
    EXPECT_EQ(head.headers.find("HTTP/1.1 200 OK"), 0u) << head.headers;
    // The length announced must be that of the body which GET returned above, although HEAD sends
    // none.
    EXPECT_NE(head.headers.find("Content-Length: " + std::to_string(config.body.size())), std::string::npos)
        << head.headers;
    EXPECT_TRUE(head.body.empty()) << head.body;

    const Reply metrics = Get("/metrics");
    ASSERT_EQ(metrics.code, 200);
    EXPECT_NE(metrics.headers.find("text/plain; version=0.0.4"), std::string::npos);
    EXPECT_DOUBLE_EQ(sample(metrics.body, "fentra_device_temperature_celsius" + kLabels), 25.3);
    EXPECT_DOUBLE_EQ(sample(metrics.body, "fentra_device_humidity_percent" + kLabels), 61.2);
    EXPECT_EQ(sample(metrics.body, "fentra_device_up" + kLabels), 1);
    EXPECT_EQ(sample(metrics.body, R"(fentra_port_open{port="bus0"})"), 1);
    EXPECT_EQ(sample(metrics.body, R"(fentra_build_info{version=")" FENTRA_VERSION R"("})"), 1);
    EXPECT_GT(sample(metrics.body, "process_resident_memory_bytes"), 0);

    // Every response carries the security headers.
    for (const Reply* r : std::vector<const Reply*>{&devices, &status, &metrics, &head})
        for (const char* header : {"X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
                                   "Content-Security-Policy:", "Cache-Control: no-store"})
            EXPECT_NE(r->headers.find(header), std::string::npos) << header;
}

TEST_F(WebGateway, MetricsPassPromtool)
{
    // The shell's "command -v" fails when the program is not on the path, and the test is then
    // skipped.
    if (run("command -v promtool") != 0)
        GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    StartGateway();
    // 37.1 is above the limit of 35.
    sim_->SetValues(371, 612); // raises T42: alarm series too
    ASSERT_TRUE(log_->WaitFor("alarm", 1));
    ASSERT_EQ(Get("/metrics").code, 200);
    std::string out;
    // The Get above left its body in body.txt, and promtool reads that from standard input.
    EXPECT_EQ(run("promtool check metrics < body.txt", &out), 0) << out;
    EXPECT_TRUE(out.empty()) << out; // no lint finding either
    EXPECT_EQ(sample(read_file("body.txt"),
                     R"(fentra_device_alarm_active{data_id="42",port="bus0",slave="1",alarm_id="T42001",source="mode5"})"),
              1)
        << read_file("body.txt");
}

TEST_F(WebGateway, CountersFollowFaultsAndReadinessFollowsTheSensor)
{
    StartGateway();
    ASSERT_TRUE(wait_until([&] { return Get("/readyz").code == 200; }));
    // The three series differ only in the result label, and each is looked up by its full text.
    const std::string ok = "fentra_device_requests_total" + std::string(R"({data_id="42",port="bus0",slave="1",result="ok"})");
    const std::string crc = R"(fentra_device_requests_total{data_id="42",port="bus0",slave="1",result="crc"})";
    const std::string timeout = R"(fentra_device_requests_total{data_id="42",port="bus0",slave="1",result="timeout"})";
    const double ok_before = sample(Get("/metrics").body, ok);
    EXPECT_GT(ok_before, 0);
    // A counter that still grows shows that polling goes on, which a single positive reading would
    // not.
    EXPECT_TRUE(wait_until([&] { return sample(Get("/metrics").body, ok) > ok_before; }));

    SimFaults f;
    f.bad_crc = 1.0;
    sim_->SetFaults(f);
    // With every reply damaged, the crc series must appear and rise.
    EXPECT_TRUE(wait_until([&] { return sample(Get("/metrics").body, crc) > 0; }));

    // Silent: not ready once nothing answered for ready_after_s.
    f = SimFaults();
    f.no_reply = 1.0;
    sim_->SetFaults(f);
    Reply ready;
    // The answer is stored inside the condition, so the body checked next belongs to the very 503
    // that ended the wait.
    EXPECT_TRUE(wait_until([&] { return (ready = Get("/readyz")).code == 503; }));
    EXPECT_NE(ready.body.find("no device has answered for"), std::string::npos) << ready.body;
    EXPECT_EQ(lines(ready.body), 1) << ready.body;
    const std::string metrics = Get("/metrics").body;
    EXPECT_GT(sample(metrics, timeout), 0);
    // Waited for separately, as the device need not be marked down at the moment readiness is
    // lost.
    EXPECT_TRUE(wait_until([&] { return sample(Get("/metrics").body, "fentra_device_up" + kLabels) == 0; }));
    EXPECT_EQ(Get("/api/devices").Json()["devices"][0]["comm_state"].asString(), "offline");
    EXPECT_EQ(Get("/healthz").code, 200); // the worker runs: alive, not ready

    sim_->SetFaults(SimFaults());
    // Readiness returns once the sensor answers again, with no restart of the gateway.
    EXPECT_TRUE(wait_until([&] { return Get("/readyz").code == 200; }));
}

TEST_F(WebGateway, TokenIsAskedForAndComparedWhole)
{
    // The file ends with a newline, yet the token is accepted without it below, so the line end is
    // not part of it.
    WriteFile("token", "s3cret-token\n");
    StartGateway(R"(, "token_file": "token")");
    const Reply none = Get("/api/status");
    EXPECT_EQ(none.code, 401);
    EXPECT_NE(none.headers.find("WWW-Authenticate: Bearer"), std::string::npos);
    // One character short, one too many, the wrong case and nothing at all: a comparison of only
    // the common beginning would let some of these through.
    for (const char* wrong : {"s3cret-toke", "s3cret-token2", "S3CRET-TOKEN", ""})
        EXPECT_EQ(Get("/metrics", std::string("-H 'Authorization: Bearer ") + wrong + "'").code, 401) << wrong;
    EXPECT_EQ(Get("/metrics", "-H 'Authorization: Basic s3cret-token'").code, 401);
    EXPECT_EQ(Get("/metrics", "-H 'Authorization: Bearer s3cret-token'").code, 200);
    // The scheme name may be in lower case, while the token itself must match exactly.
    EXPECT_EQ(Get("/healthz", "-H 'Authorization: bearer s3cret-token'").code, 200);
    // The configuration shows no secret.
    const Reply config = Get("/api/config", "-H 'Authorization: Bearer s3cret-token'");
    // Even the path of the token file is masked.
    EXPECT_EQ(config.Json()["config"]["http"]["token_file"].asString(), "***");
}

TEST_F(WebGateway, ServesTlsWithItsCertificate)
{
    // The certificate is self-signed for the name localhost, so it serves as its own authority in
    // the --cacert argument below.
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                  "-keyout key.pem -out cert.pem"),
              0);
    StartGateway(R"(, "tls": {"cert_file": "cert.pem", "key_file": "key.pem"})");
    // StartGateway stored a plain http address. The name has to be localhost here, because curl
    // checks it against the certificate.
    base_ = "https://localhost:" + std::to_string(web_->Port());
    const Reply r = Get("/api/devices", "--cacert cert.pem");
    ASSERT_EQ(r.code, 200) << read_file("cmd.out");
    EXPECT_DOUBLE_EQ(r.Json()["devices"][0]["temperature"]["value"].asDouble(), 25.3);
    EXPECT_NE(r.headers.find("Strict-Transport-Security"), std::string::npos);
    base_ = "http://localhost:" + std::to_string(web_->Port());
    // Plain HTTP sent to the TLS port gets no HTTP answer, hence 0.
    EXPECT_EQ(Get("/api/devices").code, 0); // no plain HTTP beside it
}

TEST_F(WebGateway, BadRequestsGetTheirStatus)
{
    StartGateway();
    // 3000 characters pass 2 KiB but stay below 8 KiB, while 9000 pass both. The long target must
    // give 414 in either case, and 431 is kept for a header field that is too big.
    const std::string long_target(3000, 'a');
    const std::string huge_target(9000, 'a');
    const std::string big_header(9000, 'h');
    // The body case only announces 5000 bytes and sends none, so the refusal must come from the
    // header alone. The --path-as-is option stops curl from removing the /../ before it sends the
    // path.
    const struct {
        const char* what;
        std::string path;
        std::string args;
        int code;
    } cases[] = {
        {"POST", "/metrics", "-X POST -d x=1", 405},
        {"DELETE", "/api/status", "-X DELETE", 405},
        {"OPTIONS", "/api/status", "-X OPTIONS", 405},
        {"body past the bound", "/metrics", "-H 'Content-Length: 5000'", 413},
        {"target past 2 KiB", "/" + long_target, "", 414},
        {"target past the header bound", "/" + huge_target, "", 414},
        {"header past 8 KiB", "/metrics", "-H 'X-Big: " + big_header + "'", 431},
        {"unknown path", "/etc/passwd", "", 404},
        {"no file from disk", "/../gw.json", "--path-as-is", 404},
    };
    for (const auto& c : cases) {
        const Reply r = Get(c.path, c.args);
        EXPECT_EQ(r.code, c.code) << c.what;
        // HTTP requires a 405 to name the methods that are allowed.
        if (c.code == 405) {
            EXPECT_NE(r.headers.find("Allow: GET, HEAD"), std::string::npos) << c.what;
        }
    }
    EXPECT_EQ(Get("/healthz").code, 200); // still serving
}

TEST_F(WebGateway, SlowHeaderClientIsCutOff)
{
    StartGateway(); // request_timeout_s 1
    Socket s(web_->Port());
    ASSERT_TRUE(s.Connected());
    // These are 69 bytes. At up to 150 ms each they would take about 10 s, far beyond the limit of
    // 1 s, yet no single gap comes near it. A limit restarted by each byte would not cut this
    // client off.
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: test\r\nUser-Agent: one-byte-at-a-time\r\n\r\n";
    const auto start = Clock::now();
    bool closed = false;
    std::string got;
    for (char c : request) {
        // The wait in Read sets the pace and at the same time notices the close. A failed Send
        // means the same.
        if (!s.Send(std::string(1, c)) || !s.Read(got, std::chrono::milliseconds(150))) {
            closed = true;
            break;
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(closed) << "the whole header went through in " << took.count() << " ms";
    // The connection may end with an error answer or with none, but not with a success.
    EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
    EXPECT_EQ(Get("/healthz").code, 200); // others are served meanwhile
}

TEST_F(WebGateway, EventStreamPassesRoundsAndAlarms)
{
    StartGateway();
    Socket s(web_->Port());
    ASSERT_TRUE(s.Connected());
    ASSERT_TRUE(s.Send("GET /api/events HTTP/1.1\r\nHost: test\r\n\r\n"));
    std::string got;
    // Text piles up across reads, because an event may arrive in pieces. The request asks for no
    // close, so the stream stays open.
    ASSERT_TRUE(wait_until([&] { return s.Read(got, std::chrono::milliseconds(50)) && got.find("\"values\"") != std::string::npos; }))
        << got;
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    // Changed only after the stream has delivered values, so the alarm must arrive as a new event
    // on the open connection.
    sim_->SetValues(371, 612);
    EXPECT_TRUE(wait_until([&] {
        // The result is ignored: what counts is whether both texts are in the buffer by now.
        s.Read(got, std::chrono::milliseconds(50));
        return got.find(R"("alarm_id":"T42001")") != std::string::npos &&
               got.find(R"("温度值":37.1)") != std::string::npos;
    })) << got.substr(got.size() > 2000 ? got.size() - 2000 : 0);
    EXPECT_EQ(got.find(R"("event":"stats")"), std::string::npos); // per poll: not streamed
    // The socket above is still open, and it is the one stream counted.
    EXPECT_EQ(Get("/api/status").Json()["http"]["event_streams"].asInt(), 1);
}

TEST_F(WebGateway, TwoHundredConnectionsAtOnceMissNoPoll)
{
    StartGateway();
    // Taken before the load, as the checks at the end compare differences.
    const DeviceStats before = gw_->Stats(kId);
    const uint64_t rounds = gw_->Rounds(kId);
    constexpr int kClients = 200;
    std::vector<std::unique_ptr<Socket>> clients;
    for (int i = 0; i < kClients; ++i) {
        // All the clients connect and send before any answer is read, so the server faces them
        // together.
        clients.push_back(std::make_unique<Socket>(web_->Port()));
        ASSERT_TRUE(clients.back()->Connected()) << i;
        // Requests alternate between two endpoints. The close asked for makes the end of the
        // stream mark a complete answer.
        ASSERT_TRUE(clients.back()->Send(std::string("GET ") + (i % 2 ? "/metrics" : "/api/devices") +
                                         " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n"));
    }
    std::vector<std::string> answers(kClients);
    std::vector<bool> open(kClients, true);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    int left = kClients;
    while (left > 0 && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        // Finished clients are left out of the poll set, so this list leads from a position in it
        // back to the client.
        std::vector<int> which;
        for (int i = 0; i < kClients; ++i)
            if (open[i]) {
                fds.push_back({clients[i]->Fd(), POLLIN, 0});
                which.push_back(i);
            }
        // The 200 ms limit brings the loop back to its deadline check even when no answer comes.
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        for (size_t k = 0; k < fds.size(); ++k)
            if (fds[k].revents && !clients[which[k]]->Read(answers[which[k]], std::chrono::milliseconds(0))) {
                // Reached when Read reports the end. The poll already announced something, so that
                // call need not wait.
                open[which[k]] = false;
                --left;
            }

    }
    int served = 0, refused = 0;
    for (int i = 0; i < kClients; ++i) {
        // An answer that stayed empty gives an empty status and fails the check below.
        const std::string status = answers[i].substr(0, answers[i].find("\r\n"));
        served += status == "HTTP/1.1 200 OK";
        refused += status == "HTTP/1.1 503 Service Unavailable";
        EXPECT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 503 Service Unavailable")
            << i << ": " << status;
    }
    // Being refused with 503 is allowed under this load, but each client must get one of the two
    // answers.
    EXPECT_EQ(served + refused, kClients);
    EXPECT_GT(served, 0);
    // Polling went on without a failed poll.
    ASSERT_TRUE(gw_->WaitRounds(gw_->Polls(kId) + 3, nullptr, kWait));
    const DeviceStats after = gw_->Stats(kId);
    EXPECT_GT(gw_->Rounds(kId), rounds);
    EXPECT_EQ(after.timeouts, before.timeouts);
    EXPECT_EQ(after.crc_errors, before.crc_errors);
    EXPECT_EQ(after.link_errors, before.link_errors);
    // All polls made in between were good ones, which also covers failures that the three counters
    // above do not name.
    EXPECT_EQ(after.polls - before.polls, after.good - before.good);
}

// The command: a listen address off the machine without a token is refused
// with one line, before anything starts; --check names the endpoint.
TEST_F(WebGateway, CommandRefusesAnOpenListenWithoutToken)
{
    // The command is run as a process of its own here, so StartGateway is not used and only the
    // file matters.
    WriteFile("gw.json", GatewayText({}, "0.0.0.0:18080"));
    std::string gateway = FENTRA_GATEWAY_EXE;
    if (!std::string(FENTRA_EMULATOR).empty()) // a cross build's: through the emulator
        gateway = std::string(FENTRA_EMULATOR) + " " + gateway;
    std::string out;
    EXPECT_EQ(run(gateway + " --config gw.json --rounds 1", &out), 1) << out;
    EXPECT_NE(out.find("http.listen: \"0.0.0.0:18080\" is not a loopback address"), std::string::npos) << out;
    // The message must be the whole output, ended by its newline.
    EXPECT_EQ(lines(out), 1) << out;
    EXPECT_EQ(out.find("\"event\":\"start\""), std::string::npos) << out;

    WriteFile("token", "t\n");
    // Same address as before: the token file alone makes the difference between refusal and
    // acceptance.
    WriteFile("gw.json", GatewayText(R"(, "token_file": "token")", "0.0.0.0:18080"));
    EXPECT_EQ(run(gateway + " --config gw.json --check", &out), 0) << out;
    EXPECT_NE(out.find("http: listens on 0.0.0.0:18080, token from "), std::string::npos) << out;
}
