// Against peers nobody here wrote: the gateway's master and worker polling a
// pymodbus serial server through a socat pty pair, and mbpoll reading and
// writing our simulated sensor served by the fentra-sim command. Each test
// skips, saying why, when its peer is not installed.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/rtu/RtuMaster.h"
#include "interop_support.h"
#include "rtu_support.h"

using namespace gateway;
using gwtest::Child;

namespace {

// Debian's own interpreter: another python3 may come first on PATH.
const char* const kDebianPython = "/usr/bin/python3";

// Imports both modules in a throwaway interpreter and goes by its exit status. A failed import
// makes Python exit with 1, and an interpreter that hangs is killed after Wait's 15 seconds and
// gives a non-zero result too, so both lead to a skip.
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
    // Declared before the server and the worker, so it is destroyed after them: the ptys outlast
    // both of their users, also when an assertion returns early.
    Child pair;
    ASSERT_TRUE(pair.Start({socat, "-d", "-d", "pty,raw,echo=0,link=" + a,
                            "pty,raw,echo=0,link=" + b}));
    // socat makes the links some time after it is spawned. The server and the worker open them by
    // path, so both must exist first.
    ASSERT_TRUE(gwtest::WaitFor([&] { return ::access(a.c_str(), F_OK) == 0 &&
                                             ::access(b.c_str(), F_OK) == 0; }))
        << "socat made no pty pair";

    Child server;
    ASSERT_TRUE(server.Start({kDebianPython, FENTRA_PYMODBUS_SERVER, b, "--slave", "3",
                              "--temperature", "253", "--humidity", "-45"}));
    std::string line;
    // Polling starts after this line: a request sent to a server still starting would go
    // unanswered and break the requests == good check at the end.
    ASSERT_TRUE(server.ReadLine(&line)) << "the pymodbus server did not start";
    ASSERT_EQ(line, "ready");

    PortOptions o = gwtest::FastPort(a);
    o.link.response_timeout_ms = 1000; // an interpreter, not a device
    PortWorker worker(o);
    gwtest::ProbeSensor dev;
    // The slave address 3 must match the server's --slave, or no request is answered.
    worker.AddDevice({&dev, 3, 50, "3"});
    std::string error;
    ASSERT_TRUE(worker.Open(&error)) << error;
    worker.Start();
    // Lets plain polling succeed for three rounds first, so that the writes below go to a worker
    // already busy with its polls.
    ASSERT_TRUE(gwtest::WaitFor([&] { return dev.host.Rounds() >= 3; }));
    EXPECT_EQ(gwtest::Control(worker, dev, 206, {4, 4321}), 0);
    // Each write's result is collected before the next control is given, so a 1 belongs to the
    // write just above it.
    EXPECT_EQ(gwtest::WriteResult(worker, dev), 1);
    EXPECT_EQ(gwtest::Control(worker, dev, 210, {8, 1, 2, 3}), 0);
    EXPECT_EQ(gwtest::WriteResult(worker, dev), 1);
    // Stopped before records and counters are read: a request still under way could be counted as
    // sent but not yet as good.
    worker.Stop();

    for (const auto& v : dev.host.Records()) {
        EXPECT_EQ(v.temperature, 253);
        EXPECT_EQ(v.humidity, -45);
    }
    const DeviceStats st = worker.Stats(&dev);
    // Equal when no poll or write timed out or came back damaged; a single retry after a failure
    // would already show here.
    EXPECT_EQ(st.requests, st.good);
    EXPECT_EQ(dev.errors, 0);
}

// Gives each test its own fentra-sim at slave 5, so a register written in one test is not seen by
// another. Mbpoll runs a separate mbpoll process per call against the port the simulator printed
// as its first line.
class InteropMbpoll : public ::testing::Test {
protected:
    void SetUp() override
    {
        mbpoll = gwtest::FindProgram("mbpoll");
        if (mbpoll.empty()) {
            // A skip here keeps the test body from running, but TearDown still runs.
            GTEST_SKIP() << "mbpoll is not installed";
        }
        ASSERT_TRUE(sim.Start({FENTRA_SIM_EXE, "--slave", "5", "--temp", "25.3", "--hum", "-4.5"}));
        ASSERT_TRUE(sim.ReadLine(&port)) << "fentra-sim printed no port";
    }
    void TearDown() override
    {
        // An empty path means SetUp skipped before starting the simulator; Stop would then return
        // -1 and turn the skip into a failure.
        if (!mbpoll.empty()) {
            // Stop gives 128 plus the signal for a process the signal ended, here 143, so 0 shows
            // that fentra-sim caught SIGTERM and exited by itself.
            EXPECT_EQ(sim.Stop(SIGTERM), 0) << "fentra-sim ends cleanly on SIGTERM";
        }
    }
    // Runs mbpoll once on the simulator's port (values to write follow the
    // port); its standard output.
    std::string Mbpoll(const std::vector<std::string>& args,
                       const std::vector<std::string>& values = {})
    {
        // -1 makes mbpoll poll once and exit; without it the process would run on until Wait kills
        // it. -a must match the simulator's --slave.
        std::vector<std::string> argv = {mbpoll, "-m", "rtu", "-a", "5", "-b", "9600",
                                         "-P", "none", "-1", "-o", "2"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(port);
        // mbpoll takes what follows the port as values to write, so with no values the same
        // command is a read.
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
    // Registers hold tenths as 16-bit two's complement: -4.5 becomes -45, sent as 65536 - 45 =
    // 65491. mbpoll prints both readings.
    EXPECT_NE(zero.find("[1]: \t65491 (-45)\n"), std::string::npos) << zero;
    const std::string one = Mbpoll({"-t", "3", "-r", "1", "-c", "2"});
    // The same two registers as above: reference 1 is PDU address 0, so only the printed labels
    // move up by one.
    EXPECT_NE(one.find("[1]: \t253\n"), std::string::npos) << one;
    EXPECT_NE(one.find("[2]: \t65491 (-45)\n"), std::string::npos) << one;
}

// --control: new values and silence at run time, each command answered.
TEST(InteropMbpollControl, FentraSimTakesValuesAndSilenceFromItsInput)
{
    const std::string mbpoll = gwtest::FindProgram("mbpoll");
    if (mbpoll.empty()) {
        GTEST_SKIP() << "mbpoll is not installed";
    }
    Child sim;
    // The last argument puts stdin on a pipe, which Send needs; stderr stays off the output that
    // ReadLine reads.
    ASSERT_TRUE(sim.Start({FENTRA_SIM_EXE, "--control", "--slave", "5", "--temp", "25.3", "--hum", "40"}, false, true));
    std::string port, line;
    ASSERT_TRUE(sim.ReadLine(&port)) << "fentra-sim printed no port";
    // Returns the exit status instead of expecting 0 as the fixture's Mbpoll does, because the
    // silent case must fail. The 0.5 second timeout keeps that case short.
    auto read = [&](std::string* out) {
        Child c;
        EXPECT_TRUE(c.Start({mbpoll, "-m", "rtu", "-a", "5", "-b", "9600", "-P", "none", "-1", "-o", "0.5",
                             "-t", "3", "-0", "-r", "0", "-c", "2", port}, true));
        *out = c.Rest();
        return c.Wait();
    };
    // The order matters, as all cases drive one simulator: the first sets the values, "silent"
    // holds until "answer", and the two refused commands must leave it answering with the same
    // values.
    const struct {
        std::string command, answer;
    } cases[] = {
        {"values 31.7 -2.5", "ok values 31.7 -2.5"},
        {"silent", "ok silent"},
        {"answer", "ok answer"},
        {"values 31.7", "error: values needs T H, decimal numbers within +-3276.7"},
        {"loud", "error: unknown command \"loud\" (values T H, profile, silent, answer)"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(sim.Send(c.command + "\n"));
        // Waiting for the answer before polling makes sure the command was handled, so the poll
        // sees its effect.
        ASSERT_TRUE(sim.ReadLine(&line)) << c.command;
        EXPECT_EQ(line, c.answer);
        std::string out;
        const int rc = read(&out);
        // A silent simulator lets mbpoll run into its timeout, which it reports with a non-zero
        // exit.
        if (c.command == "silent") {
            EXPECT_NE(rc, 0) << out;
        } else {
            EXPECT_EQ(rc, 0) << c.command << ": " << out;
            EXPECT_NE(out.find("[0]: \t317\n"), std::string::npos) << c.command << ": " << out;
            // -2.5 is -25 tenths, and 65536 - 25 = 65511.
            EXPECT_NE(out.find("[1]: \t65511 (-25)\n"), std::string::npos) << c.command << ": " << out;
        }
    }
    EXPECT_EQ(sim.Stop(SIGTERM), 0) << "fentra-sim ends cleanly on SIGTERM";
}

TEST_F(InteropMbpoll, WritesAHoldingRegister)
{
    const std::string w = Mbpoll({"-t", "4", "-0", "-r", "7"}, {"4242"});
    EXPECT_NE(w.find("Written 1 references"), std::string::npos) << w;
    // A second mbpoll process reads the value back, so it must have been kept by the simulator and
    // not just echoed in the write's reply.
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

    // An unknown option, two refused values and an option without its value. The first element
    // spells out its type because the list's type is deduced from it.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--bogus", "1"},
                                         {"--slave", "0"}, {"--bad-crc", "1.5"}, {"--temp"}}) {
        bad.insert(bad.begin(), FENTRA_SIM_EXE);
        Child c;
        ASSERT_TRUE(c.Start(bad));
        EXPECT_EQ(c.Wait(), 2) << bad[1];
    }
}

// One line of fentra-sim's output (standard error too) and its exit status.
std::string SimOutput(const std::vector<std::string>& args, int* status)
{
    std::vector<std::string> argv = {FENTRA_SIM_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c;
    // Errors go to standard error, so it shares the pipe and one ReadLine serves both the version
    // and the error cases.
    EXPECT_TRUE(c.Start(argv, true));
    std::string line;
    EXPECT_TRUE(c.ReadLine(&line)) << args[0];
    *status = c.Wait();
    return line;
}

struct SimLineCase {
    std::vector<std::string> args;
    std::string line;
};

TEST(FentraSimCommand, VersionSuggestionsAndDecimalNumbers)
{
    // 0x10, 1e-1 and nan are all forms that strtod would accept, so these cases show that the
    // option parser is stricter.
    const std::vector<SimLineCase> cases = {
        {{"--version"}, std::string("fentra-sim ") + FENTRA_VERSION},
        {{"-V"}, std::string("fentra-sim ") + FENTRA_VERSION},
        {{"--slvae", "3"}, "fentra-sim: unknown option --slvae; did you mean --slave? (see --help)"},
        {{"--line-timng"},
         "fentra-sim: unknown option --line-timng; did you mean --line-timing? (see --help)"},
        {{"--slave", "0x10"}, "fentra-sim: --slave: '0x10' is not a decimal number (see --help)"},
        {{"--late", "1e-1"}, "fentra-sim: --late: '1e-1' is not a decimal number (see --help)"},
        {{"--baud=nan"}, "fentra-sim: --baud: 'nan' is not a decimal number (see --help)"},
    };
    for (const auto& c : cases) {
        int status = -1;
        EXPECT_EQ(SimOutput(c.args, &status), c.line) << c.args[0];
        // The expected status follows from the line: errors start with "fentra-sim: " and exit
        // with 2, while "fentra-sim " and a version has no colon and exits with 0.
        EXPECT_EQ(status, c.line.rfind("fentra-sim: ", 0) == 0 ? 2 : 0) << c.args[0];
    }
}

// Leading zeros are decimal, not octal; "--opt=value" and short forms work.
TEST(FentraSimCommand, ServesTheAddressAsWritten)
{
    struct Case {
        std::vector<std::string> args;
        int slave;
    };
    // Read as octal, 010 would be 8, and 09 is no octal number at all.
    const std::vector<Case> cases = {
        {{"--slave", "010"}, 10}, {{"--slave=010"}, 10}, {{"-a", "7"}, 7}, {{"--also=09"}, 9},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {FENTRA_SIM_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child sim;
        ASSERT_TRUE(sim.Start(argv));
        std::string port;
        ASSERT_TRUE(sim.ReadLine(&port)) << c.args[0];
        ModbusLink link;
        link.port = port;
        link.response_timeout_ms = 1000;
        RtuMaster m(link, {0, 0});
        std::string error;
        ASSERT_TRUE(m.Open(&error)) << error;
        ModbusRequest poll;
        // Function 4 reads input registers, the ones that hold the two measured values.
        poll.function = 4;
        poll.count = 2;
        EXPECT_EQ(m.Transact(c.slave, poll).status, RtuStatus::kOk) << c.args[0];
        // Address 8 must stay silent, which rules out 010 having been taken as octal. A case that
        // really serves 8 would have to pass this by.
        if (c.slave != 8) {
            // Silence is the expected result here, so a short timeout saves waiting the full
            // second in each case.
            link.response_timeout_ms = 100;
            RtuMaster octal(link, {0, 0});
            // Frees the serial port before the second master opens the same one.
            m.Close();
            ASSERT_TRUE(octal.Open(&error)) << error;
            EXPECT_EQ(octal.Transact(8, poll).status, RtuStatus::kTimeout) << c.args[0];
        }
        EXPECT_EQ(sim.Stop(SIGTERM), 0);
    }
}

} // namespace
