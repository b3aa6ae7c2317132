// The port worker and the real driver against the simulated sensor on a
// pseudo-terminal: values, register writes, faults, back-off, reopening,
// several devices on one port and several ports.
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/rtu/RtuMaster.h"
#include "rtu_support.h"

using namespace gateway;
using gwtest::WaitFor;

namespace {

constexpr int16_t kTemp = 253; // 25.3 degrees
// The register carries -45 as 65491 (65536 - 45), so a driver that read it as unsigned would fail
// every humidity check.
constexpr int16_t kHum = -45;  // signed on the wire

// SetUp leaves the worker stopped, so that a test can set faults or values before its own Start
// and the first poll already sees them.
class OnePort : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimOptions so;
        so.seed = 7;
        sim = std::make_unique<SimulatedSensor>(so);
        std::string error;
        ASSERT_TRUE(sim->Start(&error)) << error;
        sim->SetValues(kTemp, kHum);
        worker = std::make_unique<PortWorker>(gwtest::FastPort(sim->PortPath()));
        worker->AddDevice({&dev, 1, 10, "1"});
        // Both callbacks are in place before the thread starts. They append under mu, and the
        // tests take the same lock before they read the vectors.
        worker->on_poll_done = [this](const DeviceSlot&, const DeviceStats&, bool ok) {
            std::lock_guard<std::mutex> lk(mu);
            outcomes.push_back(ok);
        };
        worker->on_port_state = [this](const std::string&, const std::string& s) {
            std::lock_guard<std::mutex> lk(mu);
            states.push_back(s);
        };
    }
    // Members are destroyed in reverse order, so dev, mu and the vectors go before worker.
    // Stopping here keeps polls and callbacks off them. Some tests have stopped the worker
    // already, so Stop must bear a second call.
    void TearDown() override
    {
        worker->Stop();
        sim->Stop();
    }
    // Reads the driver's field in a job on the port's thread, between polls, so it does not race
    // with a poll that changes it. It blocks until the job has run, so call it only while the
    // worker is running.
    int CommState()
    {
        return worker->Post([this] { return int(dev.comm_state_); }).get();
    }
    // Compares a copy of the records taken at the call. With no records it returns true, so a test
    // must also show that something was delivered, by a wait on Rounds() or a check on the good
    // count.
    bool AllRecordsAre(int16_t t, int16_t h) const
    {
        for (const auto& v : dev.host.Records())
            if (v.temperature != t || v.humidity != h)
                return false;
        return true;
    }

    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<PortWorker> worker;
    gwtest::ProbeSensor dev;
    std::mutex mu;
    std::vector<bool> outcomes;
    std::vector<std::string> states;
};

TEST_F(OnePort, PollsDeliverTheRegistersAsSignedTenths)
{
    worker->Start();
    ASSERT_TRUE(WaitFor([&] { return dev.host.Rounds() >= 3; }));
    EXPECT_TRUE(AllRecordsAre(kTemp, kHum));
    EXPECT_EQ(CommState(), 1);
    // The counters and the record list are compared for equality below. A poll ending between the
    // two reads would upset that, so polling ends first.
    worker->Stop();
    const DeviceStats st = worker->Stats(&dev);
    EXPECT_EQ(st.polls, st.good);
    EXPECT_EQ(st.requests, st.polls);
    EXPECT_EQ(st.good, dev.host.Rounds());
    EXPECT_GT(st.last_rtt_ms, 0.0);
    EXPECT_EQ(dev.errors, 0);
}

// One register write through the driver and the result it must report afterwards: 1 when the reply
// confirms the write, 3 when the echo does not match.
struct WriteCase {
    const char* what;
    int code;
    std::vector<uint16_t> in; // address, then the values
    bool wrong_echo;
    int result;
};

TEST_F(OnePort, RegisterWritesAreConfirmedOrRefusedByTheDriver)
{
    const std::vector<WriteCase> cases = {
        {"206 confirmed", 206, {5, 1234}, false, 1},
        {"210 confirmed", 210, {10, 7, 8, 9}, false, 1},
        {"206 wrong echo", 206, {6, 4321}, true, 3},
        {"210 wrong echo", 210, {20, 1, 2}, true, 3},
    };
    worker->Start();
    for (const auto& c : cases) {
        SimFaults f;
        f.wrong_echo = c.wrong_echo ? 1.0 : 0.0;
        sim->SetFaults(f);
        EXPECT_EQ(gwtest::Control(*worker, dev, c.code, c.in), 0) << c.what;
        // Posted after the write, so it runs once the write's reply is in.
        EXPECT_EQ(gwtest::WriteResult(*worker, dev), c.result) << c.what;
        // Checked for the wrong echoes too: the simulator has stored the values and only its reply
        // is spoiled. in[0] is the address, so {10, 7, 8, 9} is looked up as i = 1, 2, 3 in
        // registers 10, 11 and 12.
        const std::vector<uint16_t> regs = sim->HoldingRegisters();
        for (size_t i = 1; i < c.in.size(); ++i)
            EXPECT_EQ(regs.at(c.in[0] + i - 1), c.in[i]) << c.what << " register " << i;
    }
    EXPECT_EQ(dev.errors, 0);
    EXPECT_TRUE(AllRecordsAre(kTemp, kHum)) << "a write reply was taken for a poll";

    // 124 registers: refused before the line, so no outcome ever arrives.
    std::vector<uint16_t> too_many(1 + 124, 1);
    const DeviceStats before = worker->Stats(&dev);
    // The call itself still returns 0; the refusal shows only in the write result, -1.
    EXPECT_EQ(gwtest::Control(*worker, dev, 210, too_many), 0);
    EXPECT_EQ(gwtest::WriteResult(*worker, dev), -1);
    const DeviceStats after = worker->Stats(&dev);
    // Polling goes on between the two snapshots, so the totals may grow. The difference leaves
    // only requests that are not polls: 50 - 46 before and 53 - 49 after are both 4, so no write
    // went out.
    EXPECT_EQ(after.requests - after.polls, before.requests - before.polls);
    EXPECT_EQ(after.refused, before.refused) << "the driver's master refused it first";
}

struct FaultCase {
    const char* what;
    SimFaults faults;
    uint64_t DeviceStats::*counter;
    bool retried;     // only a missing reply is sent again
    bool goes_offline; // an exception is an answer: the link stays up
};

// Picks the rate through a pointer to member and sets it to 1.0, so the fault hits every reply;
// the other rates keep their defaults.
SimFaults Only(double SimFaults::*rate)
{
    SimFaults f;
    f.*rate = 1.0;
    return f;
}

TEST_F(OnePort, EveryFailureRunsOnErrorAndNoValueIsDelivered)
{
    const std::vector<FaultCase> cases = {
        {"no reply", Only(&SimFaults::no_reply), &DeviceStats::timeouts, true, true},
        {"bad checksum", Only(&SimFaults::bad_crc), &DeviceStats::crc_errors, false, true},
        {"exception", Only(&SimFaults::exception), &DeviceStats::exceptions, false, false},
    };
    worker->Start();
    for (const auto& c : cases) {
        // Each case starts from a working link. Rounds() also counts the records of earlier cases,
        // hence the wait for one more than before.
        sim->SetFaults(SimFaults{});
        const size_t before = dev.host.Rounds();
        ASSERT_TRUE(WaitFor([&] { return dev.host.Rounds() > before; })) << c.what;
        ASSERT_EQ(CommState(), 1) << c.what;

        // Faults and values change on the worker, between two polls: no poll
        // straddles the change (a first try lost, its retry answered).
        DeviceStats st0;
        int errors0 = 0;
        // The snapshot is taken in the same job as the switch, so the differences from st0 and
        // errors0 hold this case's failures and nothing from before it.
        worker->Post([&] {
            sim->SetFaults(c.faults);
            sim->SetValues(-1, -1); // would show if a failed reply were delivered
            st0 = worker->Stats(&dev);
            errors0 = dev.errors;
            return 0;
        }).get();
        ASSERT_TRUE(WaitFor([&] { return worker->Stats(&dev).*c.counter >= st0.*c.counter + 4; }))
            << c.what;
        const DeviceStats st1 = worker->Stats(&dev);
        EXPECT_EQ(CommState(), c.goes_offline ? 0 : 1) << c.what;
        worker->Post([&] {
            // The real values return in the same job that clears the faults, so the first answered
            // poll cannot deliver the -1 pair.
            sim->SetValues(kTemp, kHum);
            sim->SetFaults(SimFaults{});
            return 0;
        }).get();
        // The state alone would not prove recovery: after an exception it has been 1 all along. A
        // good poll beyond st1 is needed as well.
        ASSERT_TRUE(WaitFor([&] { return CommState() == 1 && worker->Stats(&dev).good > st1.good; }))
            << c.what << ": recovers with the next round";

        const DeviceStats st2 = worker->Stats(&dev);
        const uint64_t failed = st2.*c.counter - st0.*c.counter;
        // Every poll in the interval either failed with this fault or was good: 5 failures and 2
        // good polls make 7 polls. A poll and its retry count once, so 4 unanswered polls give 4
        // time-outs and 4 retries, not 8 time-outs.
        EXPECT_EQ(st2.polls - st0.polls, failed + (st2.good - st0.good)) << c.what;
        EXPECT_EQ(static_cast<uint64_t>(dev.errors - errors0), failed) << c.what;
        EXPECT_EQ(st2.retries - st0.retries, c.retried ? failed : 0) << c.what;
        EXPECT_EQ(st2.consecutive_failures, 0u) << c.what;
        EXPECT_TRUE(AllRecordsAre(kTemp, kHum)) << c.what;
    }
    std::lock_guard<std::mutex> lk(mu);
    // The worker is still running here; "closed" is reported only once TearDown stops it.
    EXPECT_EQ(states, (std::vector<std::string>{"open"})) << "resynchronised, never reopened";
}

TEST_F(OnePort, MixedFaultsNeverDeliverAWrongValue)
{
    SimFaults f;
    f.no_reply = 0.15;
    f.bad_crc = 0.15;
    f.exception = 0.1;
    f.late_reply = 0.1;
    f.late_ms = gwtest::kTestTimeoutMs + 30; // lands in a later exchange, or is flushed
    sim->SetFaults(f);
    worker->Start();
    ASSERT_TRUE(WaitFor([&] { return worker->Stats(&dev).polls >= 40; }));
    worker->Stop();
    const DeviceStats st = worker->Stats(&dev);
    EXPECT_TRUE(AllRecordsAre(kTemp, kHum));
    EXPECT_EQ(st.good, dev.host.Rounds());
    EXPECT_EQ(static_cast<uint64_t>(dev.errors), st.polls - st.good);
    // Each request ends in exactly one of these outcomes, so the sum has neither gaps nor double
    // counts.
    EXPECT_EQ(st.requests, st.good + st.timeouts + st.crc_errors + st.exceptions + st.malformed +
                               st.link_errors);
    // The sums above would also hold with every counter at zero; these four checks show that the
    // mix of faults really took place.
    EXPECT_GT(st.good, 0u);
    EXPECT_GT(st.timeouts, 0u);
    EXPECT_GT(st.crc_errors, 0u);
    EXPECT_GT(st.exceptions, 0u);
    std::lock_guard<std::mutex> lk(mu);
    // The callback runs once for each poll, failed ones included.
    EXPECT_EQ(outcomes.size(), st.polls);
}

TEST(PortWorkerSchedule, ADeadDeviceBacksOffWhileTheOtherKeepsItsSchedule)
{
    SimulatedSensor sim(SimOptions{});
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    PortOptions o = gwtest::FastPort(sim.PortPath());
    o.link.response_timeout_ms = 50;
    // Without retries a poll of the dead device holds up the shared line for one 50 ms time-out,
    // not two.
    o.retries = 0;
    o.backoff_after = 2;
    o.backoff_max_ms = 5000;
    PortWorker worker(o);
    gwtest::ProbeSensor alive, dead;
    worker.AddDevice({&alive, 1, 10, "alive"});
    worker.AddDevice({&dead, 9, 10, "dead"}); // nobody answers address 9
    worker.Start();
    ASSERT_TRUE(WaitFor([&] { return worker.Stats(&alive).good >= 60; }));
    worker.Stop();
    sim.Stop();
    const DeviceStats a = worker.Stats(&alive);
    const DeviceStats d = worker.Stats(&dead);
    EXPECT_EQ(d.timeouts, d.polls);
    EXPECT_GE(d.consecutive_failures, 2u);
    // Polled on its own schedule, the dead device would have had 60 polls.
    EXPECT_LE(d.polls * 4, a.polls) << d.polls << " polls of the dead device";
    EXPECT_EQ(dead.errors, static_cast<int>(d.polls));
}

TEST(PortWorkerReopen, AVanishedDeviceIsReopened)
{
    // Declared first and so destroyed last: the directory must outlive the simulator that puts its
    // link there.
    gwtest::TempDir dir;
    SimOptions so;
    // The worker opens this link and not the pty's own path, so the same name leads to the new pty
    // after the restart.
    so.link = dir / "ttyFENTRA";
    SimulatedSensor sim(so);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    sim.SetValues(kTemp, kHum);

    PortWorker worker(gwtest::FastPort(so.link));
    std::mutex mu;
    std::vector<std::string> states;
    worker.on_port_state = [&](const std::string& port, const std::string& s) {
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(port, so.link);
        states.push_back(s);
    };
    // Counts a state under the lock, as the callback may be appending from the port's thread.
    auto seen = [&](const std::string& s) {
        std::lock_guard<std::mutex> lk(mu);
        return std::count(states.begin(), states.end(), s);
    };
    gwtest::ProbeSensor dev;
    worker.AddDevice({&dev, 1, 10, "1"});
    ASSERT_TRUE(worker.Open(&error)) << error;
    worker.Start();
    ASSERT_TRUE(WaitFor([&] { return dev.host.Rounds() >= 2; }));

    sim.Stop(); // the pty and the link are gone
    ASSERT_EQ(::access(so.link.c_str(), F_OK), -1);
    ASSERT_TRUE(WaitFor([&] { return seen("lost") == 1; }));
    // The device is still polled while the port is gone, and each such poll ends as a link error.
    ASSERT_TRUE(WaitFor([&] { return worker.Stats(&dev).link_errors >= 3; }));
    EXPECT_FALSE(worker.PortOpen());
    EXPECT_NE(worker.PortError(), "");
    // Taken while the port is down, so any later record must have come through the reopened port.
    const size_t rounds = dev.host.Rounds();

    // One tenth more than before, so the last record can be told from a value read before the
    // loss.
    sim.SetValues(kTemp + 1, kHum);
    ASSERT_TRUE(sim.Start(&error)) << error; // a new pty behind the same link
    ASSERT_TRUE(WaitFor([&] { return dev.host.Rounds() > rounds; }));
    EXPECT_TRUE(worker.PortOpen());
    EXPECT_EQ(dev.host.Records().back().temperature, kTemp + 1);
    worker.Stop();
    sim.Stop();
    std::lock_guard<std::mutex> lk(mu);
    // One "lost" covers the whole outage: failed attempts to reopen add no state. The early Open
    // and the Start after it likewise give a single "open".
    EXPECT_EQ(states, (std::vector<std::string>{"open", "lost", "open", "closed"}));
}

// Three sensors on one line and one more on a second port, each with values
// of its own: every record reaches the device it belongs to.
TEST(PortWorkerBus, SeveralDevicesOnOnePortAndSeveralPorts)
{
    SimOptions bus_opts;
    bus_opts.slave = 1;
    bus_opts.more_slaves = {2, 3};
    SimulatedSensor bus(bus_opts), other(SimOptions{});
    std::string error;
    ASSERT_TRUE(bus.Start(&error)) << error;
    ASSERT_TRUE(other.Start(&error)) << error;
    for (int s = 1; s <= 3; ++s)
        bus.SetValues(s, static_cast<int16_t>(100 * s), static_cast<int16_t>(-s));
    // This sensor also answers at address 1, like the first one on the bus, so a record that
    // reached the wrong port's device would show up as a wrong value.
    other.SetValues(400, -4);

    PortWorker w1(gwtest::FastPort(bus.PortPath())), w2(gwtest::FastPort(other.PortPath()));
    gwtest::ProbeSensor devs[4];
    for (int s = 1; s <= 3; ++s)
        w1.AddDevice({&devs[s - 1], s, 5 * s, std::to_string(s)});
    w2.AddDevice({&devs[3], 1, 5, "4"});
    w1.Start();
    w2.Start();
    // Control requests from this thread while both ports poll.
    for (int i = 0; i < 5; ++i) {
        // The bus writes go round the slaves: i = 0 to 4 reaches slaves 1, 2, 3, 1, 2, each
        // putting 50 + i into register i.
        EXPECT_EQ(gwtest::Control(w1, devs[i % 3], 206, {uint16_t(i), uint16_t(50 + i)}), 0);
        EXPECT_EQ(gwtest::WriteResult(w1, devs[i % 3]), 1);
        EXPECT_EQ(gwtest::Control(w2, devs[3], 210, {uint16_t(i), 1, 2}), 0);
        EXPECT_EQ(gwtest::WriteResult(w2, devs[3]), 1);
    }
    // Five rounds for each device, so that the loops over the records below are not empty.
    ASSERT_TRUE(WaitFor([&] {
        for (auto& d : devs)
            if (d.host.Rounds() < 5)
                return false;
        return true;
    }));
    w1.Stop();
    w2.Stop();
    for (int i = 0; i < 4; ++i) {
        for (const auto& v : devs[i].host.Records()) {
            ASSERT_EQ(v.temperature, 100 * (i + 1)) << "device " << i;
            ASSERT_EQ(v.humidity, -(i + 1)) << "device " << i;
        }
        EXPECT_EQ(devs[i].errors, 0) << "device " << i;
    }
    // Slave 2 was written at i = 1, which put 51 into register 1. On the other port each write of
    // {1, 2} at i also sets i + 1, which the next write overwrites with 1; the last, at i = 4,
    // leaves 1 in register 4 and 2 in register 5.
    EXPECT_EQ(bus.HoldingRegisters(2).at(1), 51);
    EXPECT_EQ(other.HoldingRegisters().at(4), 1);
    bus.Stop();
    other.Stop();
}

} // namespace

namespace {

// A host whose forwarding fails: every round then throws out of
// process_payload, on the port's thread.
class FailingHost : public HostServices {
public:
    int SendSP(SMDVDevice&, int, const unsigned char*, unsigned, bool) override
    {
        // Counted before the throw, so the test can wait for failed calls.
        ++calls;
        throw std::runtime_error("forwarding failed");
    }
    std::atomic<int> calls{0};
};

TEST(PortWorkerFaults, AThrowingDeviceOrJobDoesNotEndThePortThread)
{
    SimulatedSensor sim(SimOptions{});
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    FailingHost host;
    FENTRA_M4 dev;
    dev.SetHostServices(&host);
    PortWorker worker(gwtest::FastPort(sim.PortPath()));
    worker.AddDevice({&dev, 1, 10, "7"});
    std::mutex mu;
    std::vector<std::string> faults;
    worker.on_fault = [&](const DeviceSlot& slot, const std::string& what) {
        std::lock_guard<std::mutex> lk(mu);
        faults.push_back(slot.name + " " + what);
    };
    worker.Start();

    ASSERT_TRUE(WaitFor([&] { return host.calls >= 3; }));
    // A job's exception goes to the caller through its future and is rethrown by get().
    auto thrown = worker.Post([]() -> int { throw std::runtime_error("job failed"); });
    EXPECT_THROW(thrown.get(), std::runtime_error);
    // Still serving after both kinds of failure.
    EXPECT_EQ(worker.Post([] { return 5; }).get(), 5);
    worker.Stop();
    sim.Stop();

    std::lock_guard<std::mutex> lk(mu);
    // A call is counted before its fault is reported, so the list is read only after Stop, when
    // the third report is in as well.
    ASSERT_GE(faults.size(), 3u);
    // The 7 is the slot's name, added by the callback above; the worker's text names the step that
    // threw, followed by the exception's message.
    EXPECT_EQ(faults[0], "7 process_payload: forwarding failed");
}

} // namespace
