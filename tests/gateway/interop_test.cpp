// Against peers nobody here wrote: the gateway's master and worker polling a
// pymodbus serial server through a socat pty pair, and mbpoll reading and
// writing our simulated sensor served by the fentra-sim command. Each test
// skips, saying why, when its peer is not installed.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interop_support.h"
#include "rtu_support.h"

using namespace gateway;
using gwtest::Child;

namespace {

// Debian's own interpreter: another python3 may come first on PATH.
const char* const kDebianPython = "/usr/bin/python3";

bool PythonHasPymodbus()
{
    if (!gwtest::Executable(kDebianPython))
        return false;
    Child probe;
    if (!probe.Start({kDebianPython, "-c", "import pymodbus, serial_asyncio"}))
        return false;
    return probe.Wait() == 0;
}

TEST(InteropPymodbus, TheWorkerPollsAndWritesAPymodbusServer)
{
    const std::string socat = gwtest::FindProgram("socat");
    if (socat.empty()) {
        GTEST_SKIP() << "socat is not installed";
    }
    if (!PythonHasPymodbus()) {
        GTEST_SKIP() << kDebianPython << " lacks pymodbus or serial_asyncio";
    }

    gwtest::TempDir dir;
    const std::string a = dir / "a", b = dir / "b";
    Child pair;
    ASSERT_TRUE(pair.Start({socat, "-d", "-d", "pty,raw,echo=0,link=" + a,
                            "pty,raw,echo=0,link=" + b}));
    ASSERT_TRUE(gwtest::WaitFor([&] { return ::access(a.c_str(), F_OK) == 0 &&
                                             ::access(b.c_str(), F_OK) == 0; }))
        << "socat made no pty pair";

    Child server;
    ASSERT_TRUE(server.Start({kDebianPython, FENTRA_PYMODBUS_SERVER, b, "--slave", "3",
                              "--temperature", "253", "--humidity", "-45"}));
    std::string line;
    ASSERT_TRUE(server.ReadLine(&line)) << "the pymodbus server did not start";
    ASSERT_EQ(line, "ready");

    PortOptions o = gwtest::FastPort(a);
    o.link.response_timeout_ms = 1000; // an interpreter, not a device
    PortWorker worker(o);
    gwtest::ProbeSensor dev;
    worker.AddDevice({&dev, 3, 50, "3"});
    std::string error;
    ASSERT_TRUE(worker.Open(&error)) << error;
    worker.Start();
    ASSERT_TRUE(gwtest::WaitFor([&] { return dev.host.Rounds() >= 3; }));
    EXPECT_EQ(gwtest::Control(worker, dev, 206, {4, 4321}), 0);
    EXPECT_EQ(gwtest::WriteResult(worker, dev), 1);
    EXPECT_EQ(gwtest::Control(worker, dev, 210, {8, 1, 2, 3}), 0);
    EXPECT_EQ(gwtest::WriteResult(worker, dev), 1);
    worker.Stop();

    for (const auto& v : dev.host.Records()) {
        EXPECT_EQ(v.temperature, 253);
        EXPECT_EQ(v.humidity, -45);
    }
    const DeviceStats st = worker.Stats(&dev);
    EXPECT_EQ(st.requests, st.good);
    EXPECT_EQ(dev.errors, 0);
}

class InteropMbpoll : public ::testing::Test {
protected:
    void SetUp() override
    {
        mbpoll = gwtest::FindProgram("mbpoll");
        if (mbpoll.empty()) {
            GTEST_SKIP() << "mbpoll is not installed";
        }
        ASSERT_TRUE(sim.Start({FENTRA_SIM_EXE, "--slave", "5", "--temp", "25.3", "--hum", "-4.5"}));
        ASSERT_TRUE(sim.ReadLine(&port)) << "fentra-sim printed no port";
    }
    void TearDown() override
    {
        if (!mbpoll.empty()) {
            EXPECT_EQ(sim.Stop(SIGTERM), 0) << "fentra-sim ends cleanly on SIGTERM";
        }
    }
    // Runs mbpoll once on the simulator's port (values to write follow the
    // port); its standard output.
    std::string Mbpoll(const std::vector<std::string>& args,
                       const std::vector<std::string>& values = {})
    {
        std::vector<std::string> argv = {mbpoll, "-m", "rtu", "-a", "5", "-b", "9600",
                                         "-P", "none", "-1", "-o", "2"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(port);
        argv.insert(argv.end(), values.begin(), values.end());
        Child c;
        EXPECT_TRUE(c.Start(argv));
        std::string out = c.Rest();
        EXPECT_EQ(c.Wait(), 0) << out;
        return out;
    }

    std::string mbpoll;
    std::string port;
    Child sim;
};

TEST_F(InteropMbpoll, ReadsTheInputRegistersFromZeroOrOne)
{
    // -0: references are PDU addresses from 0; without it mbpoll counts from 1.
    const std::string zero = Mbpoll({"-t", "3", "-0", "-r", "0", "-c", "2"});
    EXPECT_NE(zero.find("[0]: \t253\n"), std::string::npos) << zero;
    EXPECT_NE(zero.find("[1]: \t65491 (-45)\n"), std::string::npos) << zero;
    const std::string one = Mbpoll({"-t", "3", "-r", "1", "-c", "2"});
    EXPECT_NE(one.find("[1]: \t253\n"), std::string::npos) << one;
    EXPECT_NE(one.find("[2]: \t65491 (-45)\n"), std::string::npos) << one;
}

TEST_F(InteropMbpoll, WritesAHoldingRegister)
{
    const std::string w = Mbpoll({"-t", "4", "-0", "-r", "7"}, {"4242"});
    EXPECT_NE(w.find("Written 1 references"), std::string::npos) << w;
    const std::string r = Mbpoll({"-t", "4", "-0", "-r", "7", "-c", "1"});
    EXPECT_NE(r.find("[7]: \t4242\n"), std::string::npos) << r;
}

TEST(FentraSimCommand, HelpAndBadOptions)
{
    Child help;
    ASSERT_TRUE(help.Start({FENTRA_SIM_EXE, "--help"}));
    std::string line;
    ASSERT_TRUE(help.ReadLine(&line));
    EXPECT_EQ(line, "usage: fentra-sim [options]");
    EXPECT_EQ(help.Wait(), 0);

    for (std::vector<std::string> bad : {std::vector<std::string>{"--bogus", "1"},
                                         {"--slave", "0"}, {"--bad-crc", "1.5"}, {"--temp"}}) {
        bad.insert(bad.begin(), FENTRA_SIM_EXE);
        Child c;
        ASSERT_TRUE(c.Start(bad));
        EXPECT_EQ(c.Wait(), 2) << bad[1];
    }
}

} // namespace
