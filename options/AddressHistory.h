#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// The entry of the address history that a text written to the address box selects: the first
// that begins with it, in any letter case; nothing when none does.
std::optional<size_t> HistoryMatch(const std::vector<std::string>& history,
                                   const std::string& text);

}  // namespace kv
