// fentra-soak: the gateway against faulty simulated sensors for a number of
// polls; prints the figures and exits 1 when a value was wrong, stale or
// lost (2 when the soak could not run).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "gateway/soak/Soak.h"

namespace {

// The plug-in writes its diagnostic lines to standard output: keep them
// out of the report.
class QuietStdout {
public:
    // Points the descriptor itself at /dev/null, since redirecting std::cout alone would miss what
    // the plug-in writes by other means. Both buffers are flushed first, so text printed before
    // this object existed goes to the real output. If /dev/null cannot be opened, output stays as
    // it was.
    QuietStdout() : saved_(::dup(STDOUT_FILENO))
    {
        std::cout.flush();
        static_cast<void>(std::fflush(stdout));
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            static_cast<void>(::dup2(null_fd, STDOUT_FILENO));
            static_cast<void>(::close(null_fd));
        }
    }
    // Flushes while the descriptor still points at /dev/null; text left in a buffer would
    // otherwise come out in the report once the real output is back.
    ~QuietStdout()
    {
        std::cout.flush();
        static_cast<void>(std::fflush(stdout));
        if (saved_ >= 0) {
            static_cast<void>(::dup2(saved_, STDOUT_FILENO));
            static_cast<void>(::close(saved_));
        }
    }
    // A copy would restore and close the same saved descriptor a second time.
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

int run(int argc, char** argv)
{
    gateway::SoakOptions o;
    // Set before the options are declared, so that capture_default_str shows it in the help.
    o.plugin = FENTRA_SOAK_PLUGIN;
    CLI::App app{"Runs the gateway in this process against simulated sensors that inject every "
                 "fault kind, and checks every stored value."};
    app.add_option("--polls", o.polls, "ended polls to reach, all devices together")
        ->capture_default_str();
    app.add_option("--ports", o.ports, "serial ports (one simulated sensor each)")
        ->check(CLI::Range(1, 32))->capture_default_str();
    app.add_option("--devices", o.devices_per_port, "devices per port")
        ->check(CLI::Range(1, 32))->capture_default_str();
    // The upper limit fits the seven kinds that set_faults gives this rate to: 7 * 0.14 = 0.98,
    // still below one.
    app.add_option("--fault-rate", o.fault_rate, "share of requests for each fault kind")
        ->check(CLI::Range(0.0, 0.14))->capture_default_str();
    app.add_option("--timeout-ms", o.timeout_ms, "the master's response time-out")
        ->check(CLI::Range(5, 60000))->capture_default_str();
    app.add_option("--late-ms", o.late_ms, "delay of a late reply")
        ->check(CLI::Range(0, 60000))->capture_default_str();
    app.add_option("--poll-ms", o.poll_ms, "poll interval of each device")
        ->check(CLI::Range(10, 60000))->capture_default_str();
    app.add_option("--write-every-ms", o.write_every_ms, "one register write this often, 0: none")
        ->check(CLI::Range(0, 60000))->capture_default_str();
    app.add_option("--seed", o.seed, "fault draws")->capture_default_str();
    app.add_option("--plugin", o.plugin, "the plug-in to load")->capture_default_str();
    app.add_option("--dir", o.dir, "working folder to keep (default: a temporary one)");
    app.add_flag("--progress", o.progress, "a line on standard error every 10 % of the polls");
    // On --help or a bad argument this macro returns from run with CLI11's own exit code, before
    // anything has started.
    CLI11_PARSE(app, argc, argv);

    gateway::SoakReport report;
    std::string error;
    bool ran;
    {
        // Lives only for the run: its destructor brings standard output back before the report is
        // printed.
        QuietStdout quiet;
        ran = gateway::RunSoak(o, &report, &error);
    }
    if (!ran) {
        std::cerr << "fentra-soak: " << error << "\n";
        return 2;
    }
    std::cout << gateway::FormatSoakReport(o, report);
    std::string why;
    if (!gateway::SoakPassed(o, report, &why)) {
        std::cout << "FAILED: " << why << "\n";
        return 1;
    }
    std::cout << "passed\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // An exception ends in the same status as a soak that could not run, which leaves status 1 to
    // findings.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "fentra-soak: unexpected error: " << e.what() << "\n";
        return 2;
    }
}
