/*
 * Works out advice for a person when a device or the broker could not be reached. Each hint
 * function returns two texts, what happened and what to check, and picks the second by testing the
 * likeliest evidence in a fixed order, so the first match wins. The functions keep no state; they
 * read the configuration, the counters and the error text they are given. The names of the Modbus
 * exceptions are also used for the console's lines.
 */
#include "gateway/console/Hints.h"

namespace gateway {

// Returns string literals, so the caller has nothing to free and may keep the pointer.
const char* ModbusExceptionName(int code)
{
    switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "slave device failure";
    case 5: return "acknowledge";
    case 6: return "slave device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    // Codes 7 and 9 have no case above, so they end here like any number outside 1 to 11.
    default: return "unknown exception";
    }
}

namespace {

// With 9600 baud, 8 data bits, parity N and 1 stop bit this gives "9600 8N1".
std::string line_format(const ModbusLink& l)
{
    return std::to_string(l.baud) + " " + std::to_string(l.data_bits) + l.parity +
           std::to_string(l.stop_bits);
}

std::string counts(const DeviceStats& s)
{
    return std::to_string(s.polls) + " polls: " + std::to_string(s.timeouts) + " time-outs, " +
           std::to_string(s.crc_errors) + " CRC errors, " + std::to_string(s.exceptions) +
           " exceptions, " + std::to_string(s.malformed) + " malformed, " +
           std::to_string(s.link_errors) + " port errors";
}

} // namespace

NoAnswerHint HintForNoAnswer(const PortConfig& port, const DeviceConfig& device,
                             const DeviceStats& stats, const std::string& port_error)
{
    const ModbusLink& l = port.options.link;
    NoAnswerHint h;
    h.what = "device " + std::to_string(device.data_id) + " (slave " + std::to_string(device.slave) +
             " on " + l.port + " at " + line_format(l) + ") completed no round; " + counts(stats);
    if (!port_error.empty())
        h.what += "; port: " + port_error;
    // Kept apart because three of the four hints below end or begin with this check.
    const std::string perm = "that you may open " + l.port + " (ls -l " + l.port +
                             "; usually the dialout group)";
    // Trouble with the port comes first, as nothing else can be judged until it opens. After that
    // any sign of a reply outweighs silence: 20 time-outs with 2 CRC errors give the hint about
    // garbled replies, and "no reply at all" is left for when none of these counters moved.
    if (stats.link_errors > 0 || !port_error.empty())
        h.hint = "hint: check that " + l.port + " is the sensor's serial device and " + perm +
                 "; then the slave address, baud, parity, A/B wiring and termination";
    else if (stats.crc_errors > 0 || stats.malformed > 0)
        h.hint = "hint: garbled replies: check the baud and parity (" + line_format(l) +
                 "), the A/B wiring, termination and a second master on the bus; then the slave "
                 "address and " + perm;
    else if (stats.exceptions > 0)
        h.hint = "hint: the slave answers with exception " + std::to_string(stats.last_exception) +
                 " (" + ModbusExceptionName(stats.last_exception) +
                 "): check that slave " + std::to_string(device.slave) + " is this sensor";
    else
        h.hint = "hint: no reply at all: check the slave address (" + std::to_string(device.slave) +
                 "), baud and parity (" + line_format(l) + "), A/B wiring (swap A and B), "
                 "termination, and " + perm;
    return h;
}

// The configuration must have a broker section, which is read here without a test.
NoAnswerHint HintForBroker(const GatewayConfig& config, const std::string& trouble)
{
    const north::MqttConfig& m = *config.mqtt;
    const std::string broker = m.host + ":" + std::to_string(m.Port());
    NoAnswerHint h;
    h.what = "the broker " + broker + " never accepted the link" +
             (trouble.empty() ? ": no answer in time" : "; " + trouble);
    // Only the start of the text counts, which is where LinkStates::BrokerTrouble puts the word
    // for a refusal.
    const bool refused = trouble.rfind("refused", 0) == 0;
    // These words may stand anywhere in the text, in exactly this case. A refusal that mentions
    // TLS still gets the hint about the password, as it is tested first.
    const bool tls = trouble.find("TLS") != std::string::npos ||
                     trouble.find("certificate") != std::string::npos;
    if (refused)
        h.hint = "hint: check mqtt.username and the password in mqtt.password_file, and the "
                 "broker's access rules for this client id";
    else if (tls)
        h.hint = "hint: check mqtt.tls: ca_file must be the CA that signed the broker's "
                 "certificate, whose name must match mqtt.host; cert_file and key_file belong together";
    else
        h.hint = "hint: check mqtt.host and mqtt.port" + std::string(m.tls.on ? " (TLS)" : "") +
                 ", that the broker runs and that no firewall is in between";
    return h;
}

} // namespace gateway
