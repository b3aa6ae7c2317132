// fentra-sim: a simulated FENTRA_M4 sensor on a pseudo-terminal. Prints the
// path a master opens, then serves until SIGINT or SIGTERM.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <CLI/CLI.hpp>

#include "gateway/cli/UnknownOption.h"
#include "gateway/rtu/RtuWire.h"
#include "gateway/sim/SimulatedSensor.h"

namespace {

// Runs a simulated sensor from the command line: the arguments become a Command, its options build
// one SimulatedSensor, and the main thread then waits for SIGINT or SIGTERM while the sensor
// answers on its pty. With --control a second thread reads standard input and changes the values
// and fault rates of that same sensor, so it is joined before the sensor is stopped. Standard
// output carries the pty path first and then the command answers; errors and the closing summary
// go to standard error.
constexpr int kExitOk = 0;
// Also the status when an exception reaches main, not just when Start returns false.
constexpr int kExitStart = 1;
constexpr int kExitUsage = 2;
// 3276.7 in tenths is 32767, the top of int16_t. The same figure with a minus sign is the lower
// limit, so -32768 is never asked for.
constexpr double kMaxTenthsValue = 3276.7; // a signed 16-bit register in tenths
// Keeps both ends of a profile range inside what the register can hold. The error text in Range
// spells out 3000, so change the two together.
constexpr double kMaxRange = 3000;

// Written by hand and printed by parse, because CLI11's own help is switched off there. A new
// option or a changed default has to be entered here as well.
const char* const kUsage =
    "usage: fentra-sim [options]\n"
    "Serves a simulated FENTRA_M4 sensor (Modbus RTU) on a pseudo-terminal.\n"
    "Prints the path to open on the first line of standard output, then\n"
    "serves until SIGINT or SIGTERM. Numbers are decimal; an option's value\n"
    "follows it or an '='.\n"
    "  -a, --slave N         slave address (default 1)\n"
    "      --also N          serve a further slave address (repeatable)\n"
    "  -b, --baud N          line speed for the line timing (default 9600)\n"
    "      --parity P        N, E or O (default N), for the line timing\n"
    "      --data-bits N     7 or 8 (default 8)\n"
    "      --stop-bits N     1 or 2 (default 1)\n"
    "  -t, --line-timing     model the line at that format: request characters,\n"
    "                        t3.5, reply characters; a request that starts inside\n"
    "                        t3.5 of the previous frame is missed and counted\n"
    "      --turnaround-us N the slave's own time before answering (default 0)\n"
    "  -l, --link PATH       also make PATH a symlink to the pty\n"
    "      --temp T --hum H  serve fixed values (degrees, percent)\n"
    "      --period S        seconds of one profile cycle (default 120)\n"
    "      --temp-range A:B  profile range of the temperature (default 15:40)\n"
    "      --hum-range A:B   profile range of the humidity (default 30:80)\n"
    "      --holding N       holding registers 0..N-1 (default 64)\n"
    "      --clock-values    serve the monotonic clock in ms at each request\n"
    "                        (temperature the high word, humidity the low one),\n"
    "                        so that a reader can tell how old a value is\n"
    "  Fault rates, each a probability 0..1 per request:\n"
    "      --no-reply P      swallow the request\n"
    "      --bad-crc P       corrupt the reply's checksum\n"
    "      --late P          reply after --late-ms\n"
    "      --exception P     answer with an exception\n"
    "      --wrong-echo P    echo another value or count to a write\n"
    "      --foreign P       put a reply of another slave before the reply\n"
    "      --broadcast P     put a broadcast write before the reply\n"
    "      --stray P         send the reply again --stray-ms after it\n"
    "      --late-ms MS      delay of a late reply (default 1500)\n"
    "      --stray-ms MS     delay of a stray repeat (default 20)\n"
    "      --foreign-slave N address of the foreign reply (default: the next one)\n"
    "  -s, --seed N          seed of the fault draws (default 1)\n"
    "      --control         read commands from standard input, one a line, each\n"
    "                        answered on standard output with \"ok\" or \"error: ...\":\n"
    "                          values T H   serve fixed values (degrees, percent)\n"
    "                          profile      follow the profile again\n"
    "                          silent       answer no request\n"
    "                          answer       answer again, with the fault rates given\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n";

// Returns the exit status so that a caller can print and leave in one statement.
int usage_error(const std::string& message)
{
    std::cerr << "fentra-sim: " << message << " (see --help)" << std::endl;
    return kExitUsage;
}

// Optional sign, digits, optionally a point and more digits: no octal, hex,
// exponent, infinity or NaN the usual conversions would take.
bool decimal_text(const std::string& s, bool fraction)
{
    // A minus sign is skipped only where fractions are allowed; for whole numbers it fails in the
    // loop like any other character. A plus sign is refused in both cases.
    size_t i = (fraction && !s.empty() && s[0] == '-') ? 1 : 0;
    size_t digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (s[i] >= '0' && s[i] <= '9')
            ++digits;
        else if (fraction && s[i] == '.' && !point)
            point = true;
        else
            return false;
    }
    // At least one digit is required, which refuses an empty text, "-" and "."; it also makes
    // back() valid. "5." is refused, while ".5" passes.
    return digits > 0 && s.back() != '.';
}

// Checks the text as a decimal number within [lo, hi] and hands CLI11's own
// conversion its canonical form (leading zeros would read as octal there).
CLI::Validator Decimal(double lo, double hi, bool fraction = false)
{
    // CLI11 takes a non-empty return as the error message. The lambda captures by value because it
    // runs during the parse, long after this function has returned.
    return CLI::Validator(
        [=](std::string& s) -> std::string {
            // Has to come before std::stod, which throws on text without a number and would accept
            // forms such as "1e3".
            if (!decimal_text(s, fraction))
                return "'" + s + "' is not a decimal number";
            const double v = std::stod(s);
            if (!(v >= lo && v <= hi))
                return "'" + s + "' is not from " + CLI::detail::to_string(lo) + " to " +
                       CLI::detail::to_string(hi);
            // Used through transform, the rewritten text is what gets converted: "010" becomes
            // "10". Fractions keep their text.
            if (!fraction)
                s = std::to_string(static_cast<long long>(v));
            return "";
        },
        fraction ? "X" : "N");
}

// The numbers are delivered as a side effect of the check: they go straight through lo and hi,
// which must stay valid until the parse is over. The option's own string is only a carrier.
CLI::Validator Range(double* lo, double* hi)
{
    return CLI::Validator(
        [=](std::string& s) -> std::string {
            // "15:40" splits into "15" and "40". Without a colon b is empty, and with a second
            // colon b contains it; decimal_text refuses both.
            const size_t colon = s.find(':');
            const std::string a = s.substr(0, colon);
            const std::string b = colon == std::string::npos ? "" : s.substr(colon + 1);
            if (!decimal_text(a, true) || !decimal_text(b, true))
                return "'" + s + "' is not A:B (decimal numbers)";
            *lo = std::stod(a);
            *hi = std::stod(b);
            // Equal ends are refused too. By now lo and hi are already overwritten, but a refusal
            // makes parse return a usage error, so they are not used.
            if (!(*lo < *hi && *lo >= -kMaxRange && *hi <= kMaxRange))
                return "'" + s + "' is not A:B with A below B, within +-3000";
            return "";
        },
        "A:B");
}

// The first argument nobody took, with a suggestion when it looks mistyped.
int report_extra(const CLI::App& app, const std::string& arg)
{
    return usage_error(gateway::UnknownArgumentMessage(app, arg));
}

// Rounds to the nearest tenth, halves away from zero, since the cast alone would cut towards zero:
// 25.04 gives 250 and -2.57 gives -26. The caller must keep v within kMaxTenthsValue, or the
// result does not fit.
int16_t tenths(double v) { return static_cast<int16_t>(v * 10.0 + (v < 0 ? -0.5 : 0.5)); }

struct Command {
    gateway::SimOptions sim;
    // Set when either --temp or --hum is given, and both values are then pinned: --temp 30 alone
    // serves 30 degrees with the default 50 percent.
    bool pinned = false;
    double temp = 25.0;
    double hum = 50.0;
    bool control = false;
};

// -1 to go on serving, else the exit status.
int parse(int argc, char** argv, Command* c)
{
    gateway::SimOptions& o = c->sim;
    gateway::SimFaults& f = o.faults;
    CLI::App app("fentra-sim", "fentra-sim");
    // Called without arguments this removes CLI11's built-in help, so that -h can be added below
    // as a plain flag that prints kUsage.
    app.set_help_flag();
    // Unknown arguments are collected in remaining() instead of throwing, which lets report_extra
    // word the message.
    app.allow_extras();
    bool help = false, version = false;
    std::string parity = "N", temp_range, hum_range;
    app.add_flag("-h,--help", help);
    app.add_flag("-V,--version", version);
    app.add_option("-a,--slave", o.slave)->transform(Decimal(gateway::kRtuMinSlave, gateway::kRtuMaxSlave));
    // Each --also takes exactly one value. A vector option would otherwise go on taking the values
    // that follow it.
    app.add_option("--also", o.more_slaves)
        ->transform(Decimal(gateway::kRtuMinSlave, gateway::kRtuMaxSlave))
        ->allow_extra_args(false);
    app.add_option("-b,--baud", o.baud)->transform(Decimal(50, 4000000));
    app.add_option("--parity", parity)->check(CLI::IsMember({"N", "E", "O"}));
    app.add_option("--data-bits", o.data_bits)->transform(Decimal(7, 8));
    app.add_option("--stop-bits", o.stop_bits)->transform(Decimal(1, 2));
    app.add_flag("-t,--line-timing", o.line_timing);
    app.add_option("--turnaround-us", o.turnaround_us)->transform(Decimal(0, 1000000));
    app.add_option("-l,--link", o.link);
    // The option pointers are kept so that count() can tell a given value from the default.
    CLI::Option* temp = app.add_option("--temp", c->temp)->transform(Decimal(-kMaxTenthsValue, kMaxTenthsValue, true));
    CLI::Option* hum = app.add_option("--hum", c->hum)->transform(Decimal(-kMaxTenthsValue, kMaxTenthsValue, true));
    app.add_option("--period", o.period_s)->transform(Decimal(1, 86400));
    app.add_option("--temp-range", temp_range)->check(Range(&o.temp_min, &o.temp_max));
    app.add_option("--hum-range", hum_range)->check(Range(&o.hum_min, &o.hum_max));
    app.add_option("--holding", o.holding_registers)->transform(Decimal(1, 65536));
    app.add_flag("--clock-values", o.clock_values);
    app.add_option("--no-reply", f.no_reply)->transform(Decimal(0, 1, true));
    app.add_option("--bad-crc", f.bad_crc)->transform(Decimal(0, 1, true));
    app.add_option("--late", f.late_reply)->transform(Decimal(0, 1, true));
    app.add_option("--exception", f.exception)->transform(Decimal(0, 1, true));
    app.add_option("--wrong-echo", f.wrong_echo)->transform(Decimal(0, 1, true));
    app.add_option("--foreign", f.foreign)->transform(Decimal(0, 1, true));
    app.add_option("--broadcast", f.broadcast)->transform(Decimal(0, 1, true));
    app.add_option("--stray", f.stray)->transform(Decimal(0, 1, true));
    app.add_option("--late-ms", f.late_ms)->transform(Decimal(0, 60000));
    app.add_option("--stray-ms", f.stray_ms)->transform(Decimal(0, 60000));
    app.add_option("--foreign-slave", f.foreign_slave)->transform(Decimal(gateway::kRtuMinSlave, gateway::kRtuMaxSlave));
    app.add_option("-s,--seed", o.seed)->transform(Decimal(0, 4294967295.0));
    app.add_flag("--control", c->control);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
    // Tested before the leftover arguments, so --help works beside an unknown option. A value that
    // fails its check has already ended the parse above.
    if (help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (version) {
        std::printf("fentra-sim %s\n", FENTRA_VERSION);
        return kExitOk;
    }
    if (!app.remaining().empty())
        return report_extra(app, app.remaining().front());
    o.parity = parity[0];
    c->pinned = temp->count() > 0 || hum->count() > 0;
    return -1;
}

// One --control command; the answer line.
std::string command(gateway::SimulatedSensor& sim, const gateway::SimFaults& given, const std::string& line)
{
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "values") {
        std::string t, h, rest;
        in >> t >> h;
        // The order matters: a missing T or H is an empty string and is refused before std::stod
        // sees it. The last read succeeds only if there is a third word, which is an error too.
        if (!decimal_text(t, true) || !decimal_text(h, true) || (in >> rest) ||
            std::abs(std::stod(t)) > kMaxTenthsValue || std::abs(std::stod(h)) > kMaxTenthsValue)
            return "error: values needs T H, decimal numbers within +-3276.7";
        sim.SetValues(tenths(std::stod(t)), tenths(std::stod(h)));
    } else if (word == "profile") {
        sim.FollowProfile();
    } else if (word == "silent") {
        // Works on a copy, so the rates from the command line stay intact for "answer" to restore.
        gateway::SimFaults f = given;
        f.no_reply = 1.0;
        sim.SetFaults(f);
    } else if (word == "answer") {
        sim.SetFaults(given);
    } else {
        return "error: unknown command \"" + word + "\" (values T H, profile, silent, answer)";
    }
    return "ok " + line;
}

// Reads commands until standard input ends or stop is set.
void read_commands(gateway::SimulatedSensor& sim, const gateway::SimFaults& given, const std::atomic<bool>& stop)
{
    // The wait is bounded so that a stop is noticed within about this time; a blocking read would
    // hold up the join in serve until more input came.
    constexpr int kStopCheckMs = 100;
    std::string pending;
    while (!stop.load()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, kStopCheckMs) <= 0)
            continue;
        char buf[512];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
        // End of input or a read error ends only this thread; the sensor goes on serving until a
        // signal comes.
        if (n <= 0)
            return;
        pending.append(buf, static_cast<size_t>(n));
        // One read may bring several commands or part of one. After "profile\nsil" the first is
        // run and "sil" waits in pending for the rest of its line.
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            const std::string line = pending.substr(0, nl);
            // The flush in endl matters when standard output is a pipe, where a program waiting
            // for the answer would otherwise not see it.
            if (!line.empty())
                std::cout << command(sim, given, line) << std::endl;
        }
    }
}

int serve(int argc, char** argv)
{
    Command c;
    const int rc = parse(argc, argv, &c);
    if (rc >= 0)
        return rc;

    // Signals are taken by sigwait below, not by the server thread.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Threads inherit the mask of their creator, so this has to precede Start and the command
    // thread. A signal that arrives before sigwait stays pending and is taken there.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    gateway::SimulatedSensor sim(c.sim);
    // Done before Start, so that the first request already finds the fixed values.
    if (c.pinned)
        sim.SetValues(tenths(c.temp), tenths(c.hum));
    std::string error;
    if (!sim.Start(&error)) {
        std::cerr << "fentra-sim: " << error << std::endl;
        return kExitStart;
    }
    // Printed before the command thread exists, which keeps the path on the first line, ahead of
    // any command answer.
    std::cout << sim.PortPath() << std::endl;
    std::atomic<bool> stop_commands{false};
    std::thread commands;
    if (c.control)
        commands = std::thread(read_commands, std::ref(sim), c.sim.faults, std::cref(stop_commands));

    int sig = 0;
    sigwait(&stop, &sig);
    // The command thread holds a reference to sim, so it is told to end and joined before the
    // sensor is stopped and destroyed. Without --control there is nothing to join.
    stop_commands = true;
    if (commands.joinable())
        commands.join();
    // Stopped before the counters are read, so that the summary covers the whole run.
    sim.Stop();
    const gateway::SimCounters s = sim.Counters();
    // The fault figure adds up the injected kinds only; dropped bytes (garbage) are not in it, and
    // missed requests (early) are reported separately below.
    std::cerr << "fentra-sim: stopped: requests " << s.requests << ", replies " << s.replies
              << ", faults "
              << s.no_reply + s.bad_crc + s.late + s.exceptions + s.wrong_echo + s.foreign +
                     s.broadcast + s.stray;
    // The shortest silence is -1 until one has been measured, and is then left out. It is shown in
    // whole microseconds, cut off: 4010417 ns prints as 4010 us.
    if (c.sim.line_timing && s.min_silence_ns >= 0)
        std::cerr << ", missed inside t3.5 " << s.early << ", shortest silence "
                  << s.min_silence_ns / 1000 << " us";
    std::cerr << std::endl;
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return serve(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "fentra-sim: " << e.what() << std::endl;
        return kExitStart;
    }
}
