#pragma once
#include <string>
#include <string_view>

// Names that come from a peer, as this side saves and shows them.
namespace kv {

// A byte that would split a line or drive a terminal: below 0x20, and 0x7F.
constexpr bool IsControlByte(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '\x7F';
}

// The name a received file is saved under: each control byte becomes '_'.
std::string SavedName(std::string_view offered);
// The offered name as it is shown: each control byte written as \xHH.
std::string VisibleName(std::string_view offered);

}  // namespace kv
