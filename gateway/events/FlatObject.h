#pragma once

// Reads a flat JSON object (members whose values are strings, numbers,
// true, false or null), such as the values text a device renders, into an
// object that already has the same members: only their values are replaced,
// so a steady round allocates nothing but changed strings.
//
// The values get the types jsoncpp's reader gives them: a number without
// fraction or exponent and up to 18 digits is an integer, every other number
// a double. Anything else (other member names or order, nesting, comments, a
// surrogate escape, a number jsoncpp reads leniently) is left to the full
// reader.

#include <json/value.h>

namespace gateway {

// True when the text was read into values. False when the caller must read
// it with the full reader; values may then be partly updated.
bool UpdateFlatObject(const char* begin, const char* end, Json::Value& values);

} // namespace gateway
