#pragma once

// One compact line of JSON for a value, written straight into a string the
// caller reuses: no heap allocation of its own, no copy of member names.
//
// The text is that of jsoncpp's stream writer with no indentation, UTF-8
// kept and 15 significant digits: members in the value's (sorted) order; in
// strings only '"', '\\' and control characters escaped; a double keeps a
// ".0" when its digits show none; NaN is null, the infinities are 1e+9999
// and -1e+9999. Comments attached to values are not written (events carry
// none).

#include <string>

#include <json/value.h>

namespace gateway {

// Appends the text of the value to out, without a line end.
void AppendJsonLine(const Json::Value& value, std::string& out);

} // namespace gateway
