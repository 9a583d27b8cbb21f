/*
 * Rewrites the control bytes of a peer's name for saving or for display, and lets bytes from 0x80
 * up, and so UTF-8 text, through unchanged.
 */
#include "protocol/FileNames.h"

#include <cstdio>

namespace kv {

std::string SavedName(std::string_view offered) {
    std::string name(offered);
    for (char& c : name)
        if (IsControlByte(c)) c = '_';
    return name;
}

std::string VisibleName(std::string_view offered) {
    std::string shown;
    shown.reserve(offered.size());
    for (const char c : offered) {
        if (!IsControlByte(c)) {
            shown += c;
            continue;
        }
        // Four characters and the NUL: a newline becomes \x0A.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
        shown += escaped;
    }
    return shown;
}

}  // namespace kv
