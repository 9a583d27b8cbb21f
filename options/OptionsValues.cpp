#include "options/OptionsValues.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

namespace kv {
namespace {

bool IsDigitOrPoint(char c) {
    return (c >= '0' && c <= '9') || c == '.';
}

// The text between surrounding blanks, with the '+' of a "+5" dropped: the parsers below take
// a '-' but no '+'.
std::string_view Number(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    if (text.size() > 1 && text[0] == '+' && IsDigitOrPoint(text[1])) text.remove_prefix(1);
    return text;
}

bool StartsLikeNumber(std::string_view text) {
    const std::string_view body = !text.empty() && text.front() == '-' ? text.substr(1) : text;
    return !body.empty() && IsDigitOrPoint(body.front());
}

}  // namespace

std::optional<std::string> ExchangePacketSize(const std::string& text, int& value) {
    const std::string_view number = Number(text);
    if (!StartsLikeNumber(number) || number.find('.') != std::string_view::npos) {
        return NOT_INTEGER_MESSAGE;
    }
    long long parsed = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    if (end != number.data() + number.size()) return NOT_INTEGER_MESSAGE;
    // A number beyond the type is held at its limit, which then fails the range test.
    constexpr long long low = std::numeric_limits<int>::min();
    constexpr long long high = std::numeric_limits<int>::max();
    if (ec == std::errc::result_out_of_range) parsed = number.front() == '-' ? low : high;
    value = static_cast<int>(std::clamp(parsed, low, high));
    if (value < MIN_PACKET_SIZE || value > MAX_PACKET_SIZE) return PACKET_SIZE_MESSAGE;
    return std::nullopt;
}

std::optional<std::string> ExchangeLimitKps(const std::string& text, float& value) {
    const std::string_view number = Number(text);
    // Decimal notation only: no "inf", "nan" or hexadecimal forms.
    if (!StartsLikeNumber(number)) return NOT_NUMBER_MESSAGE;
    double parsed = 0.0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed,
                                           std::chars_format::general);
    if (end != number.data() + number.size()) return NOT_NUMBER_MESSAGE;
    // Beyond a float (or even a double): out of range, with no float that could be stored.
    if (ec == std::errc::result_out_of_range ||
        std::abs(parsed) > std::numeric_limits<float>::max()) {
        return LIMIT_MESSAGE;
    }
    value = static_cast<float>(parsed);
    if (value < MIN_LIMIT_KPS || value > MAX_LIMIT_KPS) return LIMIT_MESSAGE;
    return std::nullopt;
}

int SpinPacketSize(int current, int iDelta) {
    // Written so that no value the field can hold overflows.
    constexpr int STEP = 256;
    if (iDelta > 0) return current < MIN_PACKET_SIZE + STEP ? MIN_PACKET_SIZE : current - STEP;
    return current > MAX_PACKET_SIZE - STEP ? MAX_PACKET_SIZE : current + STEP;
}

}  // namespace kv
