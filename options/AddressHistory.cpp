/*
 * Finds a history entry by a linear scan that compares only as many characters as the text has, so
 * an empty text selects entry 0 of a non-empty history.
 */
#include "options/AddressHistory.h"

#include <strings.h>

namespace kv {

std::optional<size_t> HistoryMatch(const std::vector<std::string>& history,
                                   const std::string& text) {
    for (size_t i = 0; i < history.size(); ++i) {
        const std::string& entry = history[i];
        if (entry.size() >= text.size() &&
            strncasecmp(entry.c_str(), text.c_str(), text.size()) == 0) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace kv
