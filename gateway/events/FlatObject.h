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

#include <string>
#include <vector>

#include <json/value.h>

namespace gateway {

// One member of a flat object as read: name and string unescaped, a
// number as the full reader's value of it gives asDouble().
struct FlatMember {
    enum Kind { kString, kNumber, kTrue, kFalse, kNull };
    Kind kind = kNull;
    std::string name;
    std::string text; // kString
    double number = 0; // kNumber
};

// True when the text was read into values. False when the caller must read
// it with the full reader; values may then be partly updated.
bool UpdateFlatObject(const char* begin, const char* end, Json::Value& values);

// The members of a flat object in their order, read into members (reused:
// their strings keep their storage). False when the full reader must read
// it. Names may repeat: the full reader keeps the last of them.
bool ReadFlatMembers(const char* begin, const char* end, std::vector<FlatMember>& members);

} // namespace gateway
