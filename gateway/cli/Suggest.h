#pragma once

// "Did you mean": the nearest of a set of known names to a mistyped one.

#include <string>
#include <vector>

namespace gateway {

// Edit distance in characters, ASCII case ignored (insert, delete, replace,
// swap of neighbours).
size_t EditDistance(const std::string& a, const std::string& b);

// The candidate closest to word, or "" when none is close enough to be a
// likely typing mistake.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates);

} // namespace gateway
