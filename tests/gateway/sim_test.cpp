// The simulated sensor as a master on its pty sees it: the register map, the
// value profile, several slaves, the injected faults and the line timing.
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/rtu/RtuMaster.h"
#include "gateway/sim/SimulatedSensor.h"

using namespace gateway;

namespace {

// The late-reply fault is set to this value plus 40 ms, so changing it moves the master's limit
// and the delay together.
constexpr int kTimeoutMs = 250; // room for a loaded machine

// Function 4 reads input registers, so these requests return the measured pair and not the holding
// registers that Write fills.
ModbusRequest Read(uint16_t address, uint16_t count)
{
    ModbusRequest r;
    r.function = 4;
    r.address = address;
    r.count = count;
    return r;
}

ModbusRequest Write(uint16_t address, std::vector<uint16_t> values)
{
    ModbusRequest r;
    // One value goes out as function 6, more as function 16. The answers differ: the first echoes
    // the value, the second gives 16 and the register count in words.
    r.function = values.size() == 1 ? 6 : 16;
    r.address = address;
    // The count must be taken before the move below empties the argument.
    r.count = static_cast<uint16_t>(values.size());
    r.values = std::move(values);
    return r;
}

// Every test calls Serve first, since Ask uses master without a check.
class SimOnPty : public ::testing::Test {
protected:
    // The simulator starts before the link is filled in, because the port path is that of its
    // running pty. It returns void, as gtest's fatal assertions demand.
    void Serve(const SimOptions& o)
    {
        sim = std::make_unique<SimulatedSensor>(o);
        std::string error;
        ASSERT_TRUE(sim->Start(&error)) << error;
        ModbusLink link;
        link.port = sim->PortPath();
        link.baud = o.baud;
        link.response_timeout_ms = kTimeoutMs;
        master = std::make_unique<RtuMaster>(link);
        ASSERT_TRUE(master->Open(&error)) << error;
    }
    // Both pointers are checked because Serve may have stopped halfway. The master closes its end
    // before the simulator goes away.
    void TearDown() override
    {
        if (master)
            master->Close();
        if (sim)
            sim->Stop();
    }
    RtuReply Ask(int slave, const ModbusRequest& r) { return master->Transact(slave, r); }

    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<RtuMaster> master;
};

TEST_F(SimOnPty, ServesTheRegisterMap)
{
    Serve(SimOptions{});
    sim->SetValues(-123, 456);
    RtuReply r = Ask(1, Read(0, 2));
    ASSERT_EQ(r.status, RtuStatus::kOk);
    // Registers are unsigned 16-bit words, so -123 travels as 65413.
    EXPECT_EQ(r.words, (std::vector<uint16_t>{static_cast<uint16_t>(-123), 456}));

    // Address 1 with count 2 reaches register 2. The whole read is refused, although register 1
    // exists.
    r = Ask(1, Read(1, 2));
    EXPECT_EQ(r.status, RtuStatus::kException);
    EXPECT_EQ(r.exception_code, 2) << "only input registers 0 and 1 exist";

    EXPECT_EQ(Ask(1, Write(3, {777})).words, (std::vector<uint16_t>{777}));
    EXPECT_EQ(Ask(1, Write(62, {1, 2})).words, (std::vector<uint16_t>{16, 2}));
    // Registers 63 and 64 are asked for and 64 does not exist. Register 63 still holds 2 below, so
    // the refused write stored nothing, not even its first value.
    EXPECT_EQ(Ask(1, Write(63, {1, 2})).status, RtuStatus::kException) << "past the last holding register";
    const std::vector<uint16_t> regs = sim->HoldingRegisters();
    ASSERT_EQ(regs.size(), 64u);
    EXPECT_EQ(regs[3], 777);
    EXPECT_EQ(regs[62], 1);
    EXPECT_EQ(regs[63], 2);
    // Two reads and three writes: the two answered with an exception count as served too.
    EXPECT_EQ(sim->RequestsServed(), 5u);
}

TEST_F(SimOnPty, AnswersOnlyItsOwnSlaves)
{
    SimOptions o;
    o.slave = 4;
    o.more_slaves = {9};
    Serve(o);
    // With three arguments the first one picks the slave.
    sim->SetValues(9, 90, 91);
    EXPECT_EQ(Ask(9, Read(0, 2)).words, (std::vector<uint16_t>{90, 91}));
    EXPECT_EQ(Ask(4, Write(0, {5})).status, RtuStatus::kOk);
    EXPECT_EQ(sim->HoldingRegisters(4)[0], 5);
    EXPECT_EQ(sim->HoldingRegisters(9)[0], 0) << "each slave has its own registers";
    // Slave 4 took the place of the default one, so nobody answers for 1, and the request is
    // missing from the count below.
    EXPECT_EQ(Ask(1, Read(0, 2)).status, RtuStatus::kTimeout);
    EXPECT_EQ(sim->RequestsServed(), 2u);
}

TEST_F(SimOnPty, FollowsTheProfileUnlessPinned)
{
    SimOptions o;
    // A ramp then lasts 1800 s. Temperature covers 250 tenths in it and humidity 500, so the
    // tolerance of 2 tenths leaves about 7 s for the faster one.
    o.period_s = 3600; // hardly moves during the test
    Serve(o);
    int16_t t = 0, h = 0;
    SimulatedSensor::ProfileAt(o, 0.0, &t, &h);
    const RtuReply r = Ask(1, Read(0, 2));
    ASSERT_EQ(r.status, RtuStatus::kOk);
    EXPECT_NEAR(static_cast<int16_t>(r.words[0]), t, 2);
    EXPECT_NEAR(static_cast<int16_t>(r.words[1]), h, 2);
    sim->SetValues(1, 2);
    EXPECT_EQ(Ask(1, Read(0, 2)).words, (std::vector<uint16_t>{1, 2}));
    sim->FollowProfile();
    EXPECT_NEAR(static_cast<int16_t>(Ask(1, Read(0, 2)).words[0]), t, 2);
}

// Both expected values are in tenths: 150 is 15.0 degrees.
struct ProfileCase {
    double t;
    int16_t temperature;
    int16_t humidity;
};

TEST(SimProfile, TriangleBetweenTheLimits)
{
    SimOptions o; // 15..40 degrees, 30..80 percent, 120 s
    // Temperature starts at its lower limit while humidity starts at its upper one. At 30 s, half
    // of the 60 s ramp, they are 150 + 125 = 275 and 800 - 250 = 550. Times outside the period
    // wrap: 150 falls on 30 and -30 on 90.
    const std::vector<ProfileCase> cases = {
        {0, 150, 800}, {30, 275, 550}, {60, 400, 300}, {90, 275, 550}, {120, 150, 800},
        {150, 275, 550}, {-30, 275, 550},
    };
    for (const auto& c : cases) {
        int16_t t = 0, h = 0;
        SimulatedSensor::ProfileAt(o, c.t, &t, &h);
        EXPECT_EQ(t, c.temperature) << "t=" << c.t;
        EXPECT_EQ(h, c.humidity) << "t=" << c.t;
    }
}

TEST(SimProfile, CrossesAThresholdUpAndDownInEveryPeriod)
{
    SimOptions o;
    const int16_t limit = 300; // 30.0 degrees
    int crossings = 0;
    int16_t prev = 0;
    SimulatedSensor::ProfileAt(o, 0, &prev, nullptr);
    for (int s = 1; s <= 2 * o.period_s; ++s) {
        int16_t t = 0;
        SimulatedSensor::ProfileAt(o, s, &t, nullptr);
        // Counts a change of side between two neighbouring seconds. The ramp from 150 to 400 meets
        // 300 near second 36 going up and near second 84 going down, so two periods give four
        // changes.
        crossings += (prev <= limit) != (t <= limit);
        prev = t;
    }
    EXPECT_EQ(crossings, 4); // raise and clear, twice
}

// Pointers to members let one loop set any rate and read the counter that belongs to it.
struct FaultCase {
    const char* what;
    double SimFaults::*rate;
    ModbusRequest request;
    RtuStatus status;
    uint64_t SimCounters::*counter;
};

TEST_F(SimOnPty, InjectsEachFault)
{
    Serve(SimOptions{});
    sim->SetValues(10, 20);
    const std::vector<FaultCase> cases = {
        {"no reply", &SimFaults::no_reply, Read(0, 2), RtuStatus::kTimeout, &SimCounters::no_reply},
        {"bad checksum", &SimFaults::bad_crc, Read(0, 2), RtuStatus::kBadCrc, &SimCounters::bad_crc},
        {"exception", &SimFaults::exception, Read(0, 2), RtuStatus::kException,
         &SimCounters::exceptions},
        {"late reply", &SimFaults::late_reply, Read(0, 2), RtuStatus::kTimeout, &SimCounters::late},
        {"wrong echo of a read is no fault", &SimFaults::wrong_echo, Read(0, 2), RtuStatus::kOk,
         &SimCounters::replies},
        {"another slave's reply first", &SimFaults::foreign, Read(0, 2), RtuStatus::kOk,
         &SimCounters::foreign},
        {"a broadcast first", &SimFaults::broadcast, Read(0, 2), RtuStatus::kOk,
         &SimCounters::broadcast},
        {"the reply again after it", &SimFaults::stray, Read(0, 2), RtuStatus::kOk,
         &SimCounters::stray},
    };
    for (const auto& c : cases) {
        SimFaults f;
        f.*c.rate = 1.0;
        f.late_ms = kTimeoutMs + 40;
        f.stray_ms = 0; // right behind the reply: the resync below drops it
        // The faults are built anew for each case, so the previous rate does not stay on.
        sim->SetFaults(f);
        // Counters run on through all cases, so only the increase is compared.
        const uint64_t before = sim->Counters().*c.counter;
        const RtuReply r = Ask(1, c.request);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << rtu_status_name(r.status);
        EXPECT_EQ(sim->Counters().*c.counter, before + 1) << c.what;
        if (r.status == RtuStatus::kException) {
            EXPECT_EQ(r.exception_code, 4) << c.what;
        }
        // The late reply lands inside the master's guard after the time-out.
        EXPECT_EQ(r.late, c.rate == &SimFaults::late_reply ? 1 : 0) << c.what;
        const bool first = c.rate == &SimFaults::foreign || c.rate == &SimFaults::broadcast;
        EXPECT_EQ(r.foreign, first ? 1 : 0) << c.what;
        // The master has to skip the frame that came first and still deliver the pinned pair.
        if (first) {
            EXPECT_EQ(r.words, (std::vector<uint16_t>{10, 20})) << c.what;
        }
        // Clears the line between cases: a leftover copy would look like a valid answer to the
        // next identical read.
        master->Resync();
    }
    SimFaults f;
    f.wrong_echo = 1.0;
    sim->SetFaults(f);
    const RtuReply one = Ask(1, Write(0, {100}));
    ASSERT_EQ(one.status, RtuStatus::kOk);
    // The status is kOk although the echo differs, so comparing the echo is left to the caller.
    EXPECT_NE(one.words, (std::vector<uint16_t>{100}));
    const RtuReply many = Ask(1, Write(0, {1, 2, 3}));
    ASSERT_EQ(many.status, RtuStatus::kOk);
    EXPECT_EQ(many.words.at(0), 16);
    EXPECT_NE(many.words.at(1), 3);
}

TEST(SimFaultDraws, TheSeedFixesTheSequence)
{
    // Each call builds its own simulator and master, so only the seed links two runs. The string
    // holds one sign per request.
    auto outcomes = [](unsigned seed) {
        SimOptions o;
        o.seed = seed;
        o.faults.no_reply = 0.5;
        SimulatedSensor sim(o);
        std::string error;
        EXPECT_TRUE(sim.Start(&error)) << error;
        ModbusLink link;
        link.port = sim.PortPath();
        link.response_timeout_ms = kTimeoutMs;
        RtuMaster m(link, {0, 0}); // nothing answers late here: no guard

        EXPECT_TRUE(m.Open(&error)) << error;
        std::string seq;
        for (int i = 0; i < 16; ++i)
            seq += m.Transact(1, Read(0, 2)).status == RtuStatus::kOk ? '+' : '-';
        return seq;
    };
    const std::string a = outcomes(11);
    EXPECT_EQ(a, outcomes(11));
    // Both outcomes must occur, or two equal strings would say nothing about the draws.
    EXPECT_NE(a.find('+'), std::string::npos);
    EXPECT_NE(a.find('-'), std::string::npos);
}

TEST_F(SimOnPty, LineTimingDelaysRepliesByTheirLength)
{
    SimOptions o;
    o.baud = 1200;
    o.line_timing = true;
    Serve(o);
    // At 1200 baud the exchange takes 171 ms on the line: make room for it.
    master->Close();
    // The link is copied out first, because assigning the new master destroys the old one.
    ModbusLink link = master->Link();
    link.response_timeout_ms = 1000;
    master = std::make_unique<RtuMaster>(link);
    std::string error;
    ASSERT_TRUE(master->Open(&error)) << error;
    const RtuReply r = Ask(1, Read(0, 2));
    ASSERT_EQ(r.status, RtuStatus::kOk);
    // 8 request and 9 reply characters of 10 bits, and t3.5 between them.
    EXPECT_GE(r.rtt_ms, (17 + 3.5) * 10 * 1000.0 / 1200);
}

} // namespace
