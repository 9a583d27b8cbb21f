/*
 * Runs the parsing of the packet size and rate limit texts, and the stepping of the packet size,
 * through tables of cases, without a dialog or an engine. The two exchange functions write a
 * member through a reference and return an optional message, and the tests check both results,
 * because a number can be stored and still be refused. Each member starts from a value that no
 * case expects to be stored, which makes a missing write visible. The stepping function takes the
 * current size and a direction and returns the new size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "options/OptionsValues.h"

namespace {

// Lies outside the accepted range and matches no number in the table, so finding it after the call
// proves that nothing was written.
constexpr int UNCHANGED = -7;

// Member and message are separate results: "255" leaves 255 in the member and also returns the
// range message, while "12a" returns a message and leaves the member alone.
struct PacketCase {
    const char* text;
    int value;            // the member after the exchange
    const char* message;  // null when valid
};

class PacketSizeTest : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketSizeTest, StoresNumberThenTestsRange) {
    const PacketCase& c = GetParam();
    int value = UNCHANGED;
    const std::optional<std::string> message = kv::ExchangePacketSize(c.text, value);
    EXPECT_EQ(value, c.value);
    // A null pointer must not reach the string comparison, which would read through it, so valid
    // cases are compared with nullopt instead.
    if (c.message) {
        EXPECT_EQ(message, c.message);
    } else {
        EXPECT_EQ(message, std::nullopt);
    }
}

// Blanks around the number and one plus sign are accepted, but anything left over refuses the
// whole text, so "1024.0" is not read as 1024. Numbers too long for an int are clamped to its
// nearest end and then fail the range test. The smallest int is written as a subtraction because
// 2147483648 itself does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    Table, PacketSizeTest,
    ::testing::Values(PacketCase{"1024", 1024, nullptr}, PacketCase{"256", 256, nullptr},
                      PacketCase{"4096", 4096, nullptr}, PacketCase{" \t1500  ", 1500, nullptr},
                      PacketCase{"+512", 512, nullptr},
                      PacketCase{"255", 255, kv::PACKET_SIZE_MESSAGE},
                      PacketCase{"4097", 4097, kv::PACKET_SIZE_MESSAGE},
                      PacketCase{"100", 100, kv::PACKET_SIZE_MESSAGE},
                      PacketCase{"-300", -300, kv::PACKET_SIZE_MESSAGE},
                      PacketCase{"0", 0, kv::PACKET_SIZE_MESSAGE},
                      PacketCase{"99999999999999999999", 2147483647, kv::PACKET_SIZE_MESSAGE},
                      PacketCase{"-99999999999999999999", -2147483647 - 1, kv::PACKET_SIZE_MESSAGE},
                      PacketCase{"", UNCHANGED, kv::NOT_INTEGER_MESSAGE},
                      PacketCase{"   ", UNCHANGED, kv::NOT_INTEGER_MESSAGE},
                      PacketCase{"12a", UNCHANGED, kv::NOT_INTEGER_MESSAGE},
                      PacketCase{"1 2", UNCHANGED, kv::NOT_INTEGER_MESSAGE},
                      PacketCase{"1024.0", UNCHANGED, kv::NOT_INTEGER_MESSAGE},
                      PacketCase{"0x400", UNCHANGED, kv::NOT_INTEGER_MESSAGE},
                      PacketCase{"+-5", UNCHANGED, kv::NOT_INTEGER_MESSAGE},
                      PacketCase{"-", UNCHANGED, kv::NOT_INTEGER_MESSAGE}));

struct LimitCase {
    const char* text;
    float value;  // NAN: unchanged
    const char* message;
};

class LimitKpsTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitKpsTest, StoresNumberThenTestsRangeAsFloats) {
    const LimitCase& c = GetParam();
    const float before = -7.5f;
    float value = before;
    const std::optional<std::string> message = kv::ExchangeLimitKps(c.text, value);
    // NaN is unequal even to itself, so the marker has to be found with isnan. The comparison is
    // exact on purpose: the member must hold the very float that the text rounds to.
    EXPECT_EQ(value, std::isnan(c.value) ? before : c.value);
    if (c.message) {
        EXPECT_EQ(message, c.message);
    } else {
        EXPECT_EQ(message, std::nullopt);
    }
}

// Floats near 1e8 are 8 apart, so 100000010 is stored as 100000008 and is over the limit. 1e39 is
// too large for a float and 1e400 even for a double: both get the limit message and store nothing,
// whereas the word "inf" does not count as a number.
INSTANTIATE_TEST_SUITE_P(
    Table, LimitKpsTest,
    ::testing::Values(
        LimitCase{"8", 8.0f, nullptr}, LimitCase{"0.1", 0.1f, nullptr},
        LimitCase{"100000000", 1e8f, nullptr}, LimitCase{"1e+08", 1e8f, nullptr},
        LimitCase{" 12.5\t", 12.5f, nullptr}, LimitCase{".5", 0.5f, nullptr},
        LimitCase{"+3", 3.0f, nullptr},
        // Below 0.1 as a double, but it rounds to the float 0.1f: floats are compared.
        LimitCase{"0.099999999", 0.1f, nullptr}, LimitCase{"0.0999", 0.0999f, kv::LIMIT_MESSAGE},
        LimitCase{"100000010", 100000008.0f, kv::LIMIT_MESSAGE},
        LimitCase{"0", 0.0f, kv::LIMIT_MESSAGE}, LimitCase{"-1", -1.0f, kv::LIMIT_MESSAGE},
        LimitCase{"1e39", NAN, kv::LIMIT_MESSAGE}, LimitCase{"1e400", NAN, kv::LIMIT_MESSAGE},
        LimitCase{"", NAN, kv::NOT_NUMBER_MESSAGE}, LimitCase{"abc", NAN, kv::NOT_NUMBER_MESSAGE},
        LimitCase{"1e", NAN, kv::NOT_NUMBER_MESSAGE}, LimitCase{"8k", NAN, kv::NOT_NUMBER_MESSAGE},
        LimitCase{"nan", NAN, kv::NOT_NUMBER_MESSAGE},
        LimitCase{"inf", NAN, kv::NOT_NUMBER_MESSAGE},
        LimitCase{"0x10", NAN, kv::NOT_NUMBER_MESSAGE},
        LimitCase{"1,5", NAN, kv::NOT_NUMBER_MESSAGE}));

struct SpinCase {
    int current;
    int iDelta;
    int result;
};

class SpinTest : public ::testing::TestWithParam<SpinCase> {};

// A step is held only at the bound it moves towards: 3900 + 256 = 4156 becomes 4096, but 10000 -
// 256 stays 9744, although that is above 4096. A delta of 0 grows the size like a negative one.
// The rows with the largest and smallest int require that the step does not overflow.
TEST_P(SpinTest, StepsBy256WithinBounds) {
    const SpinCase& c = GetParam();
    EXPECT_EQ(kv::SpinPacketSize(c.current, c.iDelta), c.result);
}

// The upper arrow proposes -1 and grows the size, the lower one +1 and shrinks it.
INSTANTIATE_TEST_SUITE_P(Table, SpinTest,
                         ::testing::Values(SpinCase{1000, -1, 1256}, SpinCase{1024, 1, 768},
                                           SpinCase{4096, -1, 4096}, SpinCase{3900, -1, 4096},
                                           SpinCase{3840, -1, 4096}, SpinCase{256, 1, 256},
                                           SpinCase{400, 1, 256}, SpinCase{512, 1, 256},
                                           SpinCase{1024, 0, 1280}, SpinCase{100, -1, 356},
                                           SpinCase{10000, 1, 9744}, SpinCase{2147483647, -1, 4096},
                                           SpinCase{-2147483647 - 1, 1, 256}));

}  // namespace
