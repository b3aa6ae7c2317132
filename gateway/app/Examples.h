#pragma once

#include <string>

namespace gateway {

// examples/gateway.json and examples/ini/fentra_m4.ini, built in.
extern const std::string kExampleGateway;
extern const std::string kExampleIni;

} // namespace gateway
