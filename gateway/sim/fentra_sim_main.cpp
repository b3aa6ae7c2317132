// fentra-sim: a simulated FENTRA_M4 sensor on a pseudo-terminal. Prints the
// path a master opens, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <pthread.h>

#include "gateway/sim/SimulatedSensor.h"

namespace {

const char* const kUsage =
    "usage: fentra-sim [options]\n"
    "Serves a simulated FENTRA_M4 sensor (Modbus RTU) on a pseudo-terminal.\n"
    "Prints the path to open on the first line of standard output, then\n"
    "serves until SIGINT or SIGTERM.\n"
    "  --slave N          slave address (default 1)\n"
    "  --also N           serve a further slave address (repeatable)\n"
    "  --baud N           line speed for timing emulation (default 9600)\n"
    "  --line-timing      delay replies as a real line at --baud would\n"
    "  --link PATH        also make PATH a symlink to the pty\n"
    "  --temp T --hum H   serve fixed values (degrees, percent)\n"
    "  --period S         seconds of one profile cycle (default 120)\n"
    "  --temp-range A:B   profile range of the temperature (default 15:40)\n"
    "  --hum-range A:B    profile range of the humidity (default 30:80)\n"
    "  --holding N        holding registers 0..N-1 (default 64)\n"
    "  --no-reply P       fault rates, each a probability 0..1 per request:\n"
    "  --bad-crc P        swallowed request, corrupted checksum,\n"
    "  --late P           late reply, exception response,\n"
    "  --exception P      wrong echo of a write\n"
    "  --wrong-echo P\n"
    "  --late-ms MS       delay of a late reply (default 1500)\n"
    "  --seed N           seed of the fault draws (default 1)\n"
    "  --help             this text\n";

bool number(const char* text, double lo, double hi, double* out)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (!text[0] || *end || !(v >= lo && v <= hi))
        return false;
    *out = v;
    return true;
}

bool range(const char* text, double* lo, double* hi)
{
    const char* colon = std::strchr(text, ':');
    if (!colon)
        return false;
    const std::string a(text, colon);
    return number(a.c_str(), -3000, 3000, lo) && number(colon + 1, -3000, 3000, hi) && *lo < *hi;
}

int fail(const std::string& what)
{
    std::cerr << "fentra-sim: " << what << " (see --help)" << std::endl;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    gateway::SimOptions o;
    bool pinned = false;
    double temp = 25.0, hum = 50.0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--line-timing") {
            o.line_timing = true;
            continue;
        }
        if (i + 1 >= argc)
            return fail("missing value or unknown option: " + a);
        const char* v = argv[++i];
        double n = 0;
        bool ok = true;
        if (a == "--slave" || a == "--also") {
            ok = number(v, 1, 247, &n);
            if (a == "--slave")
                o.slave = static_cast<int>(n);
            else
                o.more_slaves.push_back(static_cast<int>(n));
        } else if (a == "--baud") {
            ok = number(v, 50, 4000000, &n);
            o.baud = static_cast<int>(n);
        } else if (a == "--link") {
            o.link = v;
        } else if (a == "--temp") {
            ok = number(v, -3276.8, 3276.7, &temp);
            pinned = true;
        } else if (a == "--hum") {
            ok = number(v, -3276.8, 3276.7, &hum);
            pinned = true;
        } else if (a == "--period") {
            ok = number(v, 1, 86400, &n);
            o.period_s = static_cast<int>(n);
        } else if (a == "--temp-range") {
            ok = range(v, &o.temp_min, &o.temp_max);
        } else if (a == "--hum-range") {
            ok = range(v, &o.hum_min, &o.hum_max);
        } else if (a == "--holding") {
            ok = number(v, 1, 65536, &n);
            o.holding_registers = static_cast<int>(n);
        } else if (a == "--no-reply") {
            ok = number(v, 0, 1, &o.faults.no_reply);
        } else if (a == "--bad-crc") {
            ok = number(v, 0, 1, &o.faults.bad_crc);
        } else if (a == "--late") {
            ok = number(v, 0, 1, &o.faults.late_reply);
        } else if (a == "--exception") {
            ok = number(v, 0, 1, &o.faults.exception);
        } else if (a == "--wrong-echo") {
            ok = number(v, 0, 1, &o.faults.wrong_echo);
        } else if (a == "--late-ms") {
            ok = number(v, 0, 60000, &n);
            o.faults.late_ms = static_cast<int>(n);
        } else if (a == "--seed") {
            ok = number(v, 0, 4294967295.0, &n);
            o.seed = static_cast<unsigned>(n);
        } else {
            return fail("unknown option: " + a);
        }
        if (!ok)
            return fail("bad value for " + a + ": " + v);
    }

    // Signals are taken by sigwait below, not by the server thread.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    gateway::SimulatedSensor sim(o);
    if (pinned)
        sim.SetValues(static_cast<int16_t>(temp * 10.0 + (temp < 0 ? -0.5 : 0.5)),
                      static_cast<int16_t>(hum * 10.0 + (hum < 0 ? -0.5 : 0.5)));
    std::string error;
    if (!sim.Start(&error)) {
        std::cerr << "fentra-sim: " << error << std::endl;
        return 1;
    }
    std::cout << sim.PortPath() << std::endl;

    int sig = 0;
    sigwait(&stop, &sig);
    sim.Stop();
    const gateway::SimCounters c = sim.Counters();
    std::cerr << "fentra-sim: stopped: requests " << c.requests << ", replies " << c.replies
              << ", faults " << c.no_reply + c.bad_crc + c.late + c.exceptions + c.wrong_echo
              << std::endl;
    return 0;
}
