/*
 * Turns argv into an Options record, or into an exit status when there is nothing to run. CLI11
 * splits the arguments; validators attached to the options judge the raw text, and some rewrite it
 * before it is converted. After a clean parse, ParseCommandLine deals with help, version and
 * leftover arguments in that order, then fills what depends on several options: device, scan
 * formats, slave range and writes. ParseDecimal is the base of the number checks. ParseWrite and
 * ParseSlaveRange build on it and run twice per argument, once to validate and once to extract.
 */
#include "gateway/app/CommandLine.h"

#include <cstdio>

#include <CLI/CLI.hpp>

#include "gateway/app/Gateway.h"
#include "gateway/cli/UnknownOption.h"

namespace gateway {

namespace {

// 2^40 has 13 digits, so it stays within the 18 that ParseDecimal accepts.
constexpr long long kMaxRounds = 1LL << 40;
// The largest uint32_t, the type of the device option, so 4294967296 is refused before any
// conversion.
constexpr long long kMaxDataId = 4294967295LL;
// Keeps the casts to uint16_t in ParseWrite free of loss.
constexpr long long kMaxWord = 0xFFFF;
// WriteSpec's message writes this limit out as 123; the two have to change together.
constexpr size_t kMaxWriteValues = kModbusMaxWriteRegisters;

// Fixed text, not generated from the options registered in ParseCommandLine, so a new or changed
// option has to be entered in both places.
const char* const kUsage =
    "usage: fentra-gateway [--config FILE | --simulate] [options]\n"
    "\n"
    "Runs the devices of a gateway file: loads the plug-in, configures one\n"
    "device per entry, restores each device's newest record from the history,\n"
    "polls, and writes events as JSON lines (one object per line). The\n"
    "plug-in's own diagnostic lines stay on standard output, except on a\n"
    "terminal, where they go nowhere unless --plugin-output asks for them.\n"
    "Numbers are decimal; an option's value follows it or an '='.\n"
    "\n"
    "  -c, --config FILE    the gateway file (JSON)\n"
    "  -s, --simulate       serve every port from a built-in simulated sensor on a\n"
    "                       pseudo-terminal; without --config, runs the built-in\n"
    "                       example (examples/gateway.json) in a temporary folder\n"
    "  -n, --rounds N       stop once every device has ended N polls, answered or\n"
    "                       not (default 0: run until SIGINT or SIGTERM); exit 1\n"
    "                       when a device answered none or the broker never\n"
    "                       accepted the link\n"
    "  -e, --events FILE    append the JSON events to FILE\n"
    "  -f, --format F       what standard error shows: \"text\" (lines for people),\n"
    "                       \"json\" (the events, one JSON object a line, beside an\n"
    "                       events file too) or \"auto\" (default: text on a terminal;\n"
    "                       else json without --events, and with it a line per\n"
    "                       state change of a port or the broker; colour unless\n"
    "                       NO_COLOR is set)\n"
    "      --plugin-output FILE  append the plug-in's own lines (standard output) to\n"
    "                       FILE; \"-\" keeps them on standard output even on a terminal\n"
    "      --history FILE   history database instead of the gateway file's\n"
    "  -p, --plugin FILE    plug-in instead of the gateway file's\n"
    "\n"
    "      --check          check the gateway file and every device's settings and\n"
    "                       threshold file, load the plug-in, read the broker's\n"
    "                       password and TLS files, open no port: print what each\n"
    "                       device will do and warn about what it would read\n"
    "                       otherwise; exit 1 on an error\n"
    "      --strict         with --check, warnings fail too\n"
    "\n"
    "      --scan PORT      probe the slave addresses on PORT with the sensor's poll\n"
    "                       and report which answer, with their values, up to the\n"
    "                       first format that brought one; reads no gateway file;\n"
    "                       prints its longest duration first\n"
    "      --baud N         the line speed to scan (default: the common ones, 9600\n"
    "                       19200 4800 2400 38400 115200 at 8N1, 9600 19200 at 8E1)\n"
    "      --parity N|E|O, --stop-bits 1|2   with --baud (default N, 1)\n"
    "      --slaves FROM-TO the addresses to probe (default 1-247)\n"
    "      --scan-timeout MS  the wait for each reply (default 100)\n"
    "\n"
    "One-shot requests (run in this order, then exit; the port must open):\n"
    "  -d, --device ID      the device they go to (default: the first)\n"
    "  -w, --write ADDR=VALUE  write one register (control code 206)\n"
    "      --write-many ADDR=V1,V2,...  write registers from ADDR (control code 210)\n"
    "  -r, --read-values    wait for a round, then read the values (code 801)\n"
    "  Each writes a \"result\" event; a write not confirmed exits with 1.\n"
    "\n"
    "  -h, --help           this text\n"
    "  -V, --version        the version\n";

int usage_error(const std::string& message)
{
    (void)std::fprintf(stderr, "fentra-gateway: %s (see --help)\n", message.c_str());
    // Handing back the status lets callers print and leave in one return statement.
    return kExitUsage;
}

std::string range_text(long long lo, long long hi)
{
    return "a decimal number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// Checks the text as decimal and hands the parser's own conversion the
// number without leading zeros, which it would otherwise read as octal.
CLI::Validator Decimal(long long lo, long long hi)
{
    // CLI11 takes an empty result as acceptance and other text as the error message. The string
    // comes by reference so that it can be rewritten, which has an effect only when the validator
    // is attached with transform; check discards the change.
    return CLI::Validator(
        [lo, hi](std::string& s) -> std::string {
            long long v = 0;
            if (!ParseDecimal(s, lo, hi, &v))
                return "'" + s + "' is not " + range_text(lo, hi);
            // "010" becomes "10" here and so converts to ten, not eight.
            s = std::to_string(v);
            return "";
        },
        "N");
}

CLI::Validator NonEmpty()
{
    // Strings such as config and events start out empty, so an empty value given by the user could
    // not be told from an option left out.
    return CLI::Validator(
        [](const std::string& s) -> std::string { return s.empty() ? "needs a file" : ""; }, "FILE");
}

// "A-B" or "A", within the slave addresses 1 to 247.
bool ParseSlaveRange(const std::string& s, int* first, int* last)
{
    // Without a dash, substr(0, npos) is the whole text: "5" gives 5 to 5. A leading dash leaves
    // an empty first part, which ParseDecimal refuses.
    const size_t dash = s.find('-');
    long long a = 0, b = 0;
    if (!ParseDecimal(s.substr(0, dash), 1, 247, &a))
        return false;
    b = a;
    // The first address is the lower bound of the second, so "20-10" fails while "10-10" passes.
    // The outputs are written only after both parts are accepted.
    if (dash != std::string::npos && !ParseDecimal(s.substr(dash + 1), a, 247, &b))
        return false;
    *first = static_cast<int>(a);
    *last = static_cast<int>(b);
    return true;
}

CLI::Validator SlaveRange()
{
    return CLI::Validator(
        [](const std::string& s) -> std::string {
            // Parsed into throwaway variables; ParseCommandLine parses the accepted text again to
            // fill the scan range.
            int a = 0, b = 0;
            return ParseSlaveRange(s, &a, &b) ? "" : "'" + s + "' is not FROM-TO (decimal, 1 to 247)";
        },
        "FROM-TO");
}

CLI::Validator WriteSpec(bool many)
{
    return CLI::Validator(
        [many](const std::string& s) -> std::string {
            // Only the verdict counts here. The words are dropped, and add_writes parses the same
            // text again.
            std::vector<uint16_t> words;
            if (ParseWrite(s, many, kMaxWriteValues, &words))
                return "";
            return "'" + s + "' is not " +
                   (many ? "ADDR=V1,V2,... (1 to 123 values, decimal 0 to 65535)"
                         : "ADDR=VALUE (decimal 0 to 65535)");
        },
        many ? "ADDR=V1,..." : "ADDR=VALUE");
}

// The first argument nobody took, with a suggestion when it looks mistyped.
int report_extra(const CLI::App& app, const std::string& arg)
{
    return usage_error(UnknownArgumentMessage(app, arg));
}

void add_writes(const std::vector<std::string>& specs, bool many, Options* o)
{
    for (const auto& s : specs) {
        // A new vector for each argument, because ParseWrite appends and counts on an empty start.
        std::vector<uint16_t> words;
        ParseWrite(s, many, kMaxWriteValues, &words); // checked by WriteSpec
        // The first word is the register address, the values follow it.
        o->writes.push_back({many ? kCtrlWriteRegisters : kCtrlWriteRegister, words});
    }
}

} // namespace

bool ParseDecimal(const std::string& text, long long lo, long long hi, long long* out)
{
    // Eighteen digits stay below 10^18, so the sum below cannot overflow a long long. Leading
    // zeros count towards the length.
    if (text.empty() || text.size() > 18)
        return false;
    long long v = 0;
    for (char c : text) {
        // Signs, spaces and a hex prefix all fail here, so the result is never negative.
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    // *out is left alone on failure, so a caller keeps the value it had.
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// "100=7,8" with many set yields 100, 7, 8. The words are appended as they are read, so after a
// failure the vector may hold part of the argument and should not be used.
bool ParseWrite(const std::string& arg, bool many, size_t max_values, std::vector<uint16_t>* words)
{
    const size_t eq = arg.find('=');
    if (eq == std::string::npos)
        return false;
    long long v = 0;
    if (!ParseDecimal(arg.substr(0, eq), 0, kMaxWord, &v))
        return false;
    words->push_back(static_cast<uint16_t>(v));
    const std::string rest = arg.substr(eq + 1);
    // For "7,8" the first pass reads "7" and moves start to 2; the second finds no comma and reads
    // to the end. An empty piece, as in "7,", "7,,8" or nothing after the '=', fails in
    // ParseDecimal.
    for (size_t start = 0;;) {
        const size_t comma = rest.find(',', start);
        if (!ParseDecimal(rest.substr(start, comma - start), 0, kMaxWord, &v))
            return false;
        words->push_back(static_cast<uint16_t>(v));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // Leaves out the address, which is right only if the vector was empty on entry.
    const size_t n = words->size() - 1;
    return many ? n >= 1 && n <= max_values : n == 1;
}

// Many options are bound straight to fields of *o, so after a usage error it may be partly filled.
int ParseCommandLine(int argc, char** argv, Options* o)
{
    CLI::App app("fentra-gateway", "fentra-gateway");
    // Called without arguments, this removes CLI11's own help option, which frees -h and --help
    // for the plain flag below and its fixed text.
    app.set_help_flag();
    // Unknown arguments are collected in remaining() instead of raising a parse error, so
    // report_extra can suggest a spelling.
    app.allow_extras();
    bool help = false, version = false;
    uint32_t device = 0;
    std::vector<std::string> writes, writes_many;
    app.add_flag("-h,--help", help);
    app.add_flag("-V,--version", version);
    app.add_option("-c,--config", o->config)->check(NonEmpty());
    app.add_flag("-s,--simulate", o->simulate);
    app.add_option("-n,--rounds", o->rounds)->transform(Decimal(0, kMaxRounds));
    app.add_option("-e,--events", o->events)->check(NonEmpty());
    app.add_option("--history", o->history)->check(NonEmpty());
    app.add_option("-p,--plugin", o->plugin)->check(NonEmpty());
    CLI::Option* dev = app.add_option("-d,--device", device)->transform(Decimal(0, kMaxDataId));
    // An option bound to a vector would otherwise swallow the arguments after its first value.
    // This way each -w takes one, and repeating it adds more.
    app.add_option("-w,--write", writes)->check(WriteSpec(false))->allow_extra_args(false);
    app.add_option("--write-many", writes_many)->check(WriteSpec(true))->allow_extra_args(false);
    app.add_flag("-r,--read-values", o->read_values);
    app.add_option("-f,--format", o->format)->check(CLI::IsMember({"auto", "text", "json"}));
    app.add_option("--plugin-output", o->plugin_output)->check(NonEmpty());
    app.add_flag("--check", o->check);
    app.add_flag("--strict", o->strict);
    int baud = 0, stop_bits = 1;
    std::string parity = "N", slaves;
    app.add_option("--scan", o->scan.port)->check(NonEmpty());
    CLI::Option* baud_opt = app.add_option("--baud", baud)->transform(Decimal(50, 4000000));
    app.add_option("--parity", parity)->check(CLI::IsMember({"N", "E", "O"}));
    app.add_option("--stop-bits", stop_bits)->transform(Decimal(1, 2));
    app.add_option("--slaves", slaves)->check(SlaveRange());
    app.add_option("--scan-timeout", o->scan.timeout_ms)->transform(Decimal(1, 60000));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Bad values end here even when --help is also present.
        return usage_error(e.what());
    }
    // Tested ahead of the leftovers, so --help with a stray argument still prints the text.
    if (help) {
        (void)std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (version) {
        (void)std::printf("fentra-gateway %s\n", FENTRA_VERSION);
        return kExitOk;
    }
    if (!app.remaining().empty())
        return report_extra(app, app.remaining().front());
    // Set only when the option was given, which keeps an explicit 0 distinct from no choice.
    if (dev->count())
        o->device = device;
    // Parity and stop bits take effect only together with --baud. IsMember has limited parity to
    // one letter, so its first character is all of it.
    if (baud_opt->count()) {
        ModbusLink l;
        l.baud = baud;
        l.parity = parity[0];
        l.stop_bits = stop_bits;
        o->scan.formats = {l};
    } else {
        o->scan.formats = CommonFormats();
    }
    // Without --slaves the range keeps the defaults of ScanOptions.
    if (!slaves.empty())
        ParseSlaveRange(slaves, &o->scan.first, &o->scan.last);
    // Single writes are queued before multiple ones, whatever their order on the command line.
    add_writes(writes, false, o);
    add_writes(writes_many, true, o);
    // Negative, so it cannot be mistaken for an exit status.
    return -1;
}

} // namespace gateway
