#pragma once
#include <optional>
#include <string>

#include "transfer/Modes.h"

// The values the options dialog edits.
struct OptionsValues {
    int nPacketSize = kv::DEFAULT_PACKET_SIZE;
    int nRateMode = RATE_AUTO;
    float fLimitKps = 8.0f;
    bool bWantExit = false;
    bool bMultiServer = false;
    bool bTcpFallback = false;
};

namespace kv {

constexpr float MIN_LIMIT_KPS = 0.1f;
constexpr float MAX_LIMIT_KPS = 100000000.0f;

// The standard messages of a field that fails validation.
inline constexpr const char* PACKET_SIZE_MESSAGE = "Please enter an integer between 256 and 4096.";
static_assert(MIN_PACKET_SIZE == 256 && MAX_PACKET_SIZE == 4096, "the message quotes the bounds");
inline constexpr const char* LIMIT_MESSAGE = "Please enter a number between 0.1 and 1e+08.";
inline constexpr const char* NOT_INTEGER_MESSAGE = "Please enter an integer.";
inline constexpr const char* NOT_NUMBER_MESSAGE = "Please enter a number.";

// Reading a field into its member, the way a dialog's data exchange does. `value` gets the
// number whenever the text holds one, also when its range test then fails; the result is the
// message to show, or nothing when the field is valid.
std::optional<std::string> ExchangePacketSize(const std::string& text, int& value);
std::optional<std::string> ExchangeLimitKps(const std::string& text, float& value);

// The up-down arrows: a positive delta shrinks by 256 (not below 256), otherwise grows by 256
// (not above 4096); no rounding to multiples of 256.
int SpinPacketSize(int current, int iDelta);

}  // namespace kv
