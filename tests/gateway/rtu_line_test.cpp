// The master on a line with real timing: the simulated sensor models each
// exchange at the port's character format and reports the silence it saw
// before every request; frames of other slaves and broadcasts on the line;
// slaves that answer after the time-out. Nothing here times the master: the
// simulator measures the line, the checks are on what it and the device saw.
#include <fcntl.h>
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
