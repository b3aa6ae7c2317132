// The master on a line with real timing: the simulated sensor models each
// exchange at the port's character format and reports the silence it saw
// before every request; frames of other slaves and broadcasts on the line;
// slaves that answer after the time-out. Nothing here times the master: the
// simulator measures the line, the checks are on what it and the device saw.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/rtu/RtuMaster.h"
#include "rtu_support.h"

using namespace gateway;
using gwtest::WaitFor;

namespace {

struct LineCase {
    const char* what;
    int baud;
    char parity;
    uint64_t polls;
};

PortOptions LinePort(const SimulatedSensor& sim, const SimOptions& so)
{
    PortOptions o = gwtest::FastPort(sim.PortPath());
    o.link.baud = so.baud;
    o.link.parity = so.parity;
    o.link.data_bits = so.data_bits;
    o.link.stop_bits = so.stop_bits;
    o.gap_ms = 0;
    return o;
}

TEST(LineTiming, TheSilenceBeforeEveryRequestIsAtLeastT35)
{
    const std::vector<LineCase> cases = {
        {"9600 8N1", 9600, 'N', 30},
        {"9600 8E1", 9600, 'E', 30},
        {"115200 8N1", 115200, 'N', 200},
    };
    for (const auto& c : cases) {
        SimOptions so;
        so.baud = c.baud;
        so.parity = c.parity;
        so.line_timing = true;
        so.more_slaves = {2};
        SimulatedSensor sim(so);
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        PortWorker worker(LinePort(sim, so));
        gwtest::ProbeSensor one, two;
        worker.AddDevice({&one, 1, 0, "1"}); // back to back
        worker.AddDevice({&two, 2, 0, "2"});
        worker.Start();
        // Posted work still runs between back-to-back transactions.
        int probes = 0;
        while (worker.Stats(&one).good + worker.Stats(&two).good < c.polls && probes < 1000)
            probes += worker.Post([] { return 1; }).get();
        ASSERT_TRUE(WaitFor([&] { return worker.Stats(&two).good >= c.polls / 4; })) << c.what;
        worker.Stop();
        sim.Stop();

        const int64_t t35 = rtu_frame_gap_ns({c.baud, 8, c.parity, 1});
        const SimCounters sc = sim.Counters();
        const std::vector<int64_t> silences = sim.SilencesNs();
        EXPECT_EQ(sc.early, 0u) << c.what;
        ASSERT_GE(silences.size(), c.polls / 2) << c.what;
        for (size_t i = 0; i < silences.size(); ++i)
            ASSERT_GE(silences[i], t35) << c.what << ": request " << i;
        EXPECT_EQ(sc.min_silence_ns, *std::min_element(silences.begin(), silences.end()));
        for (auto* d : {&one, &two}) {
            const DeviceStats st = worker.Stats(d);
            EXPECT_EQ(st.good, st.polls) << c.what;
            EXPECT_EQ(d->errors, 0) << c.what;
        }
    }
}

TEST(LineTiming, TheSimulatorMissesARequestInsideT35)
{
    SimOptions so;
    so.line_timing = true;
    SimulatedSensor sim(so);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    // A raw writer that ignores the silence: two requests in one burst.
    uint8_t req[kRtuFixedFrameLen] = {1, 4, 0, 0, 0, 2};
    rtu_seal(req, sizeof req - kRtuCrcLen);
    uint8_t two[2 * sizeof req];
    std::memcpy(two, req, sizeof req);
    std::memcpy(two + sizeof req, req, sizeof req);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a quiet line first
    const int fd = ::open(sim.PortPath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const ssize_t written = ::write(fd, two, sizeof two);
    const bool missed = WaitFor([&] { return sim.Counters().early >= 1; });
    ::close(fd);
    ASSERT_EQ(written, static_cast<ssize_t>(sizeof two));
    ASSERT_TRUE(missed);
    sim.Stop();
    const SimCounters sc = sim.Counters();
    EXPECT_EQ(sc.early, 1u);
    EXPECT_EQ(sc.requests, 1u) << "only the first is served";
    EXPECT_LT(sc.min_silence_ns, rtu_frame_gap_ns({}));
}

// One slave played on a pseudo-terminal of the test's own: it answers every
// request, then sends a frame of another slave `delay_us` later, inside the
// silence the master keeps before its next request.
class PtySlave {
public:
    PtySlave()
    {
        ptm_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        char name[128];
        if (ptm_ < 0 || ::grantpt(ptm_) != 0 || ::unlockpt(ptm_) != 0 || ::ptsname_r(ptm_, name, sizeof name) != 0)
            return;
        path_ = name;
        pts_ = ::open(name, O_RDWR | O_NOCTTY); // held: the line never hangs up
        for (int fd : {ptm_, pts_}) {
            termios t{};
            if (fd < 0 || ::tcgetattr(fd, &t) != 0)
                return;
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
    }
    ~PtySlave()
    {
        for (int fd : {pts_, ptm_})
            if (fd >= 0)
                ::close(fd);
    }
    const std::string& Path() const { return path_; }

    // Serves `requests` requests. silences[i]: from just before frame i went
    // out to the moment request i + 1 was read (never shorter than the line's
    // own silence).
    void Serve(int requests, int delay_us, std::vector<int64_t>& silences)
    {
        uint8_t reply[] = {1, 4, 4, 0, 1, 0, 2, 0, 0};
        uint8_t other[] = {2, 4, 4, 0, 3, 0, 4, 0, 0};
        rtu_seal(reply, sizeof reply - kRtuCrcLen);
        rtu_seal(other, sizeof other - kRtuCrcLen);
        std::chrono::steady_clock::time_point sent;
        for (int i = 0; i < requests && ReadRequest(); ++i) {
            if (i > 0)
                silences.push_back((std::chrono::steady_clock::now() - sent).count());
            if (::write(ptm_, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply) || i + 1 == requests)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            sent = std::chrono::steady_clock::now(); // before: the master cannot see it earlier
            if (::write(ptm_, other, sizeof other) != static_cast<ssize_t>(sizeof other))
                return;
        }
    }

private:
    bool ReadRequest()
    {
        uint8_t req[kRtuFixedFrameLen];
        for (size_t got = 0; got < sizeof req;) {
            pollfd p{ptm_, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1)
                return false;
            const ssize_t n = ::read(ptm_, req + got, sizeof req - got);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    int ptm_ = -1;
    int pts_ = -1;
    std::string path_;
};

struct InputCase {
    const char* what;
    int delay_us; // after the reply; t3.5 is 3646 us at 9600 8N1
};

// A frame that the master drops before its request (rather than skipping it
// after) restarted the silence: the request came at least t3.5 after it,
// however close to the end of the silence the frame came.
TEST(LineTiming, InputInsideTheSilenceRestartsIt)
{
    const std::vector<InputCase> cases = {
        {"early in the silence", 300},
        {"halfway", 1800},
        {"near its end", 3550},
        {"at its end", 3630},
    };
    constexpr int kPolls = 20;
    const int64_t t35 = rtu_frame_gap_ns({});
    int dropped = 0;
    for (const auto& c : cases) {
        PtySlave slave;
        ASSERT_FALSE(slave.Path().empty());
        ModbusLink link;
        link.port = slave.Path();
        link.response_timeout_ms = gwtest::kTestTimeoutMs;
        RtuMaster master(link);
        std::string error;
        ASSERT_TRUE(master.Open(&error)) << error;
        std::vector<int64_t> silences;
        std::thread served([&] { slave.Serve(kPolls + 1, c.delay_us, silences); });
        ModbusRequest poll;
        poll.function = SPModbus::TAB_INPUT_REGISTERS;
        poll.count = 2;
        std::vector<int> foreign;
        RtuReply reply;
        for (int i = 0; i <= kPolls; ++i) {
            master.Transact(1, poll, reply);
            EXPECT_EQ(reply.status, RtuStatus::kOk) << c.what << ": poll " << i;
            foreign.push_back(reply.foreign);
        }
        served.join();
        master.Close();
        ASSERT_EQ(silences.size(), static_cast<size_t>(kPolls)) << c.what;
        for (int i = 0; i < kPolls; ++i) {
            if (foreign[i + 1] != 0)
                continue; // it came after the request
            ++dropped;
            EXPECT_GE(silences[i], t35) << c.what << ": frame " << i;
        }
    }
    EXPECT_GE(dropped, kPolls) << "most frames of the early cases come inside the silence";
}

struct ChunkCase {
    const char* what;
    int baud;
    uint16_t registers;
    SimFaults faults;
    RtuStatus status;
    uint64_t frames_per_poll; // on the line after each request
    uint64_t max_reads_per_poll;
};

// The reply reaches the master character by character, as from a UART
// without a receive FIFO: once a frame's header says how long it is, the
// master lets the rest come rather than waking for every character.
TEST(LineTiming, AReplyIsReadInFewPiecesWhenItsLengthIsKnown)
{
    SimFaults foreign;
    foreign.foreign = 1.0;
    foreign.foreign_slave = 2;
    SimFaults exception;
    exception.exception = 1.0;
    const std::vector<ChunkCase> cases = {
        {"9600, 2 registers (9 characters)", 9600, 2, {}, RtuStatus::kOk, 1, 4},
        {"115200, 2 registers", 115200, 2, {}, RtuStatus::kOk, 1, 4},
        {"another slave's reply first", 19200, 2, foreign, RtuStatus::kOk, 2, 8},
        {"an exception", 9600, 2, exception, RtuStatus::kException, 1, 4},
    };
    constexpr uint64_t kPolls = 10;
    for (const auto& c : cases) {
        SimOptions so;
        so.baud = c.baud;
        so.line_timing = true;
        so.chunk_chars = 1;
        so.faults = c.faults;
        SimulatedSensor sim(so);
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        ModbusLink link;
        link.port = sim.PortPath();
        link.baud = c.baud;
        link.response_timeout_ms = gwtest::kTestTimeoutMs;
        RtuMaster master(link);
        ASSERT_TRUE(master.Open(&error)) << error;
        ModbusRequest poll;
        poll.function = SPModbus::TAB_INPUT_REGISTERS;
        poll.count = c.registers;
        RtuReply reply;
        const RtuMasterCounters before = master.Counters();
        int skipped = 0;
        for (uint64_t i = 0; i < kPolls; ++i) {
            master.Transact(1, poll, reply);
            ASSERT_EQ(reply.status, c.status) << c.what << ": poll " << i;
            skipped += reply.foreign;
            if (c.status == RtuStatus::kOk) {
                ASSERT_EQ(reply.words.size(), c.registers) << c.what;
            }
        }
        const uint64_t reads = master.Counters().reads - before.reads;
        master.Close();
        sim.Stop();
        EXPECT_EQ(static_cast<uint64_t>(skipped), kPolls * (c.frames_per_poll - 1)) << c.what;
        EXPECT_EQ(sim.Counters().early, 0u) << c.what;
        EXPECT_GE(reads, kPolls * c.frames_per_poll) << c.what;
        EXPECT_LE(reads, kPolls * c.max_reads_per_poll) << c.what;
    }
}

struct ForeignCase {
    const char* what;
    bool line_timing;
    int baud;
    double foreign;
    double broadcast;
};

// Slave 1's frame (or a broadcast) in front of each of slave 2's replies.
TEST(ForeignFrames, AreSkippedAndTheRightReplyIsRecorded)
{
    const std::vector<ForeignCase> cases = {
        {"another slave's reply, paced line", true, 115200, 1.0, 0.0},
        {"a broadcast, paced line", true, 115200, 0.0, 1.0},
        {"another slave's reply, in one burst", false, 9600, 1.0, 0.0},
        {"a broadcast, in one burst", false, 9600, 0.0, 1.0},
    };
    for (const auto& c : cases) {
        SimOptions so;
        so.slave = 2;
        so.baud = c.baud;
        so.line_timing = c.line_timing;
        so.faults.foreign = c.foreign;
        so.faults.broadcast = c.broadcast;
        so.faults.foreign_slave = 1;
        SimulatedSensor sim(so);
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        sim.SetValues(222, -22);
        PortWorker worker(LinePort(sim, so));
        gwtest::ProbeSensor dev;
        worker.AddDevice({&dev, 2, 0, "2"});
        worker.Start();
        ASSERT_TRUE(WaitFor([&] { return dev.host.Rounds() >= 15; })) << c.what;
        worker.Stop();
        sim.Stop();
        const DeviceStats st = worker.Stats(&dev);
        const SimCounters sc = sim.Counters();
        EXPECT_EQ(st.good, st.polls) << c.what;
        EXPECT_EQ(st.crc_errors + st.malformed + st.timeouts, 0u) << c.what;
        EXPECT_EQ(st.foreign_frames, sc.foreign + sc.broadcast) << c.what;
        EXPECT_GE(st.foreign_frames, st.polls) << c.what;
        for (const auto& v : dev.host.Records()) {
            ASSERT_EQ(v.temperature, 222) << c.what;
            ASSERT_EQ(v.humidity, -22) << c.what;
        }
    }
}

// Records, for every round, how old its value is against the poll it ends:
// the simulator serves its clock at each request.
class AgeSensor : public FENTRA_M4 {
public:
    AgeSensor() { SetHostServices(&host); }
    int RefreshStatus() override
    {
        poll_started_ms = SimulatedSensor::ClockNowMs();
        return FENTRA_M4::RefreshStatus();
    }
    struct Host : HostServices {
        int SendSP(SMDVDevice&, int, const unsigned char* data, unsigned len, bool) override
        {
            FENTRA_M4_Data_t rec{};
            std::memcpy(&rec, data, std::min<size_t>(len, sizeof rec));
            const uint32_t served = SimulatedSensor::ClockValueMs(
                static_cast<uint16_t>(rec.temperature), static_cast<uint16_t>(rec.humidity));
            std::lock_guard<std::mutex> lk(mu);
            ++rounds;
            if (static_cast<int32_t>(served - *poll_started) < 0)
                ++older_than_poll;
            return 0;
        }
        std::mutex mu;
        const uint32_t* poll_started = nullptr;
        int rounds = 0;
        int older_than_poll = 0;
    } host;
    uint32_t poll_started_ms = 0; // worker thread
};

// Shorter than elsewhere to keep the suite quick: a reply that a loaded
// machine delays past it is one more late reply, which the checks allow.
constexpr int kLateTimeoutMs = 100;

struct LateCase {
    const char* what;
    int late_guard_ms; // below 0: the default
    int retries;
    bool taken_late;   // whether late answers end up recorded
};

TEST(LateReplies, AreNeverRecordedAsALaterPollsValue)
{
    const std::vector<LateCase> cases = {
        {"default guard", -1, 1, false},
        {"default guard, no retries", -1, 0, false},
        {"no guard, no retries: the check catches it", 0, 0, true},
    };
    for (const auto& c : cases) {
        SimOptions so;
        so.baud = 115200;
        so.line_timing = true;
        so.clock_values = true;
        so.seed = 3;
        so.faults.late_reply = 0.5;
        so.faults.late_ms = kLateTimeoutMs + 30;
        SimulatedSensor sim(so);
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        PortOptions o = LinePort(sim, so);
        o.link.response_timeout_ms = kLateTimeoutMs;
        o.late_guard_ms = c.late_guard_ms;
        o.retries = c.retries;
        o.backoff_after = 1000; // keep polling back to back
        PortWorker worker(o);
        AgeSensor dev;
        dev.host.poll_started = &dev.poll_started_ms;
        worker.AddDevice({&dev, 1, 0, "1"});
        worker.Start();
        ASSERT_TRUE(WaitFor([&] { return sim.Counters().late >= 4; })) << c.what;
        worker.Stop();
        sim.Stop();
        const DeviceStats st = worker.Stats(&dev);
        std::lock_guard<std::mutex> lk(dev.host.mu);
        EXPECT_GT(dev.host.rounds, 0) << c.what;
        if (c.taken_late) {
            EXPECT_GT(dev.host.older_than_poll, 0) << c.what;
            continue;
        }
        EXPECT_EQ(dev.host.older_than_poll, 0) << c.what;
        EXPECT_GE(st.late_frames + 1, sim.Counters().late) << c.what << ": all but one in flight";
        EXPECT_EQ(sim.Counters().early, 0u) << c.what;
    }
}

} // namespace

// As slow a slave as the one that showed the fault: 250 ms against a 100 ms
// time-out.
constexpr int kSlowLateMs = 250;

struct QueuedCase {
    const char* what;
    int poll_ms;
    int late_guard_ms; // below 0: the default (the time-out)
    int retries;
    std::vector<uint64_t> late_requests;  // the simulator's request numbers
    std::vector<uint64_t> stray_requests; // followed by a stray repeat of the reply
    uint64_t requests;                    // served before the check
};

// Frames that come while no reply is awaited (a reply later than its guard,
// a stray frame between polls) wait in the port's buffer until the next
// request: they are dropped before it goes out and counted, never taken for
// its reply, so no recorded value is older than its own poll.
TEST(QueuedFrames, AreDroppedBeforeTheRequestAndNeverTakenForItsReply)
{
    const std::vector<QueuedCase> cases = {
        {"poll_ms 1000, default guard: the late reply waits for the next poll", 1000, -1, 0, {2}, {}, 3},
        {"the same with a retry, which the late reply may answer", 1000, -1, 1, {2}, {}, 4},
        {"poll_ms 150, a guard that covers the lateness", 150, kSlowLateMs, 1, {3, 7}, {}, 9},
        {"a stray repeat of the reply between polls", 200, -1, 1, {}, {2, 4}, 5},
    };
    for (const auto& c : cases) {
        SimOptions so;
        so.baud = 115200;
        so.line_timing = true;
        so.clock_values = true;
        so.faults.late_ms = kSlowLateMs;
        so.faults.late_requests = c.late_requests;
        so.faults.stray_requests = c.stray_requests;
        so.faults.stray_ms = c.poll_ms / 4;
        SimulatedSensor sim(so);
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        PortOptions o = LinePort(sim, so);
        o.link.response_timeout_ms = kLateTimeoutMs;
        o.late_guard_ms = c.late_guard_ms;
        o.retries = c.retries;
        o.backoff_after = 1000; // keep the poll interval
        PortWorker worker(o);
        AgeSensor dev;
        dev.host.poll_started = &dev.poll_started_ms;
        worker.AddDevice({&dev, 1, c.poll_ms, "1"});
        worker.Start();
        // The request after the last chosen one: what came before it is counted.
        ASSERT_TRUE(WaitFor([&] { return sim.Counters().requests >= c.requests; })) << c.what;
        worker.Stop();
        sim.Stop();
        const DeviceStats st = worker.Stats(&dev);
        const SimCounters sc = sim.Counters();
        ASSERT_EQ(sc.late + sc.stray, c.late_requests.size() + c.stray_requests.size()) << c.what;
        std::lock_guard<std::mutex> lk(dev.host.mu);
        EXPECT_GT(dev.host.rounds, 0) << c.what;
        EXPECT_EQ(dev.host.older_than_poll, 0) << c.what;
        // A late reply inside a retry's reply window answers the retry: its
        // value is still of this poll, and the retry's own reply is late.
        // That one comes right behind it and, on a loaded machine, has been
        // seen to go uncounted once: a count, not a value.
        EXPECT_GE(st.late_frames + (c.retries > 0 && !c.late_requests.empty() ? 1 : 0),
                  sc.late + sc.stray)
            << c.what;
        EXPECT_EQ(sc.early, 0u) << c.what << ": t3.5 before every request";
    }
}
