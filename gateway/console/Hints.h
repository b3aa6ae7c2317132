#pragma once

// What a person should check when a device does not answer, and the names
// of Modbus exception codes.

#include <string>

#include "gateway/config/GatewayConfig.h"
#include "gateway/rtu/PortWorker.h"

namespace gateway {

// "illegal data address" for 2; "unknown exception" for codes without a name.
const char* ModbusExceptionName(int code);

// Two lines without line ends: what happened, with the counts, and the
// hint of what to check (slave address, line settings, wiring, permission).
struct NoAnswerHint {
    std::string what;
    std::string hint;
};
NoAnswerHint HintForNoAnswer(const PortConfig& port, const DeviceConfig& device,
                             const DeviceStats& stats, const std::string& port_error);

// --rounds ended and the broker never accepted the link: what happened
// (trouble: "refused: ...", "unreachable: ...", "" when no attempt ended)
// and what to check.
NoAnswerHint HintForBroker(const GatewayConfig& config, const std::string& trouble);

} // namespace gateway
