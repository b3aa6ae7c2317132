/*
 * Finds the slaves on a serial line by sending the sensor's poll to one address after another, at
 * one line format after another. RunScan prints the limit worked out by ScanBound, lets Scan do
 * the probing and turns its hits into printed lines and an exit code. Scan opens a new master for
 * each format it tries and reports hits through a callback while it runs. ScanBound and Scan both
 * pass the formats through with_timeout, so the bound is worked out from the same link settings
 * that the probes use.
 */
#include "gateway/scan/BusScan.h"

#include <algorithm>

#include "device/FENTRA_M4.h"
#include "gateway/rtu/RtuMaster.h"

namespace gateway {

namespace {

constexpr int kFnReadInput = 4;
// Request (8) and reply (9) of the poll, and a margin for the line.
constexpr int kProbeChars = 17;
constexpr int kProbeMarginMs = 5;
constexpr int kOpenMarginMs = 200; // opening and setting up the port, per format

ModbusLink link(const std::string& port, int baud, char parity, int stop_bits)
{
    ModbusLink l;
    l.port = port;
    l.baud = baud;
    l.parity = parity;
    l.stop_bits = stop_bits;
    return l;
}

ModbusRequest poll_request()
{
    ModbusRequest r;
    r.function = kFnReadInput;
    r.address = fentra_m4::kRegTemperature;
    r.count = fentra_m4::kPollRegisters;
    return r;
}

// The longest one probe takes: the silence before it, the frames, the
// response time-out, the drain of a late reply (bounded by the guard plus a
// time-out) or a resynchronisation after garbage (bounded by a time-out).
std::chrono::milliseconds probe_bound(const ModbusLink& l)
{
    const RtuTiming t = rtu_timing(l);
    // The division drops the fraction and the 1 rounds up: at 9600 8N1 a character of 10 bits
    // takes about 1.04 ms, so 3.5 + 17 characters take about 21.4 ms and count as 22.
    const int64_t line_ms = (t.frame_gap_ns + kProbeChars * t.char_ns) / 1000000 + 1;
    // One time-out for the response and two for the drain, because Scan sets the late guard to the
    // same time-out. With 100 ms the example gives 22 + 300 + 5 = 327 ms.
    return std::chrono::milliseconds(line_ms + 3LL * l.response_timeout_ms + kProbeMarginMs);
}

ModbusLink with_timeout(ModbusLink l, const ScanOptions& o)
{
    l.port = o.port;
    l.response_timeout_ms = o.timeout_ms;
    return l;
}

} // namespace

std::vector<ModbusLink> CommonFormats()
{
    return {link("", 9600, 'N', 1),  link("", 19200, 'N', 1), link("", 4800, 'N', 1),
            link("", 2400, 'N', 1),  link("", 38400, 'N', 1), link("", 115200, 'N', 1),
            link("", 9600, 'E', 1),  link("", 19200, 'E', 1)};
}

std::string FormatName(const ModbusLink& l)
{
    return std::to_string(l.baud) + " " + std::to_string(l.data_bits) + l.parity +
           std::to_string(l.stop_bits);
}

std::chrono::milliseconds ScanBound(const ScanOptions& o)
{
    // A range with last below first counts as no slaves, just as the loop in Scan then sends no
    // probe. All 247 addresses at 9600 8N1 and 100 ms give 247 * 327 + 200 = 80969 ms, printed as
    // 81 s.
    const int slaves = std::max(0, o.last - o.first + 1);
    std::chrono::milliseconds total(0);
    for (const ModbusLink& f : o.formats)
        total += probe_bound(with_timeout(f, o)) * slaves + std::chrono::milliseconds(kOpenMarginMs);
    return total;
}

bool Scan(const ScanOptions& o, const std::function<void(const ScanHit&)>& on_hit,
          std::string* error)
{
    const ModbusRequest poll = poll_request();
    bool answered = false;
    for (const ModbusLink& f : o.formats) {
        // Tested between formats only, so the format that brought an answer is still probed up to
        // the last address.
        if (answered)
            break;
        const ModbusLink l = with_timeout(f, o);
        RtuMasterOptions mo;
        mo.late_guard_ms = o.timeout_ms;
        RtuMaster master(l, mo);
        // A hit ends the loop over formats, so when an open fails no hit has been reported yet.
        if (!master.Open(error))
            return false;
        for (int slave = o.first; slave <= o.last; ++slave) {
            const RtuReply r = master.Transact(slave, poll);
            // Rest of a damaged reply must be off the line before the next address is polled, or
            // it could be read as part of that slave's answer.
            if (r.status == RtuStatus::kBadCrc || r.status == RtuStatus::kMalformed)
                master.Resync();
            if (r.status != RtuStatus::kOk || r.words.size() < 2)
                continue;
            ScanHit h;
            h.link = l;
            h.slave = slave;
            // The registers hold signed tenths: 0xFFCE becomes -50 through the cast and then -5.0;
            // without the cast it would read 6548.6.
            h.temperature = static_cast<int16_t>(r.words[fentra_m4::kRegTemperature]) / 10.0;
            h.humidity = static_cast<int16_t>(r.words[fentra_m4::kRegHumidity]) / 10.0;
            h.rtt_ms = r.rtt_ms;
            answered = true;
            on_hit(h);
        }
    }
    return true;
}

int RunScan(const ScanOptions& o, std::FILE* out, std::FILE* err)
{
    std::string formats;
    for (const ModbusLink& f : o.formats)
        formats += (formats.empty() ? "" : ", ") + FormatName(f);
    const auto bound = ScanBound(o);
    (void)std::fprintf(out, "scan %s: slaves %d to %d at %s, %d ms time-out: at most %lld s\n",
                       o.port.c_str(), o.first, o.last, formats.c_str(), o.timeout_ms,
                       static_cast<long long>((bound.count() + 999) / 1000));
    (void)std::fflush(out);
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> found;
    std::string error;
    const bool ok = Scan(
        o,
        [&](const ScanHit& h) {
            found.push_back(h.slave);
            (void)std::fprintf(out, "slave %d at %s answers: %.1f °C  %.1f %%RH  (%.1f ms)\n", h.slave,
                               FormatName(h.link).c_str(), h.temperature, h.humidity, h.rtt_ms);
            (void)std::fflush(out);
        },
        &error);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
        (void)std::fprintf(err, "fentra-gateway: scan: cannot open %s: %s\n", o.port.c_str(),
                           error.c_str());
        return 1;
    }
    if (found.empty()) {
        (void)std::fprintf(out,
                           "scan done in %.1f s: no slave answered\nhint: check the A/B wiring (swap A "
                           "and B), termination, the sensor's power, and try other bauds and parities "
                           "(leave out --baud to try the common ones)\n",
                           took);
        return 1;
    }
    std::string list;
    for (int s : found)
        list += (list.empty() ? "" : ", ") + std::to_string(s);
    (void)std::fprintf(out, "scan done in %.1f s: %zu answered (slave %s)\n", took, found.size(),
                       list.c_str());
    return 0;
}

} // namespace gateway
