// Known answers from the CPace draft's ristretto255 / SHA-512 test vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/Cpace.h"

namespace {

using namespace kv::cpace;

// Checks the CPace functions against fixed hex vectors. Hex, Array and Text turn literals into the
// byte vectors and fixed-size arrays the functions take, and the constants built from them at
// start-up are shared by the tests. The tests follow the protocol's order: length prefixes,
// generator, public shares, shared secret, session key and confirmation tags. Expected values also
// serve as inputs to later steps, so a wrong result in one step does not spread to the next.
std::vector<uint8_t> Hex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Stops before a lone last digit, so an odd-length string loses it; an empty string gives no
    // bytes.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A literal of the wrong length is reported but doesn't stop the run: the copy is bounded by the
// smaller size, so a short one leaves trailing zeros and a long one is cut.
template <size_t N>
std::array<uint8_t, N> Array(const std::string& hex) {
    const auto bytes = Hex(hex);
    std::array<uint8_t, N> out{};
    EXPECT_EQ(bytes.size(), N);
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

std::vector<uint8_t> Text(const std::string& s) {
    return {s.begin(), s.end()};
}

const auto PRS = Text("Password");
const auto CI = Hex("0b415f696e69746961746f720b425f726573706f6e646572");
const auto SID = Hex("7e4b4791d6a8ef019b936c79fb7f2c57");
const auto YA_SCALAR =
    Array<32>("da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08");
const auto YB_SCALAR =
    Array<32>("d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d");
const auto YA = Array<32>("d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157");
const auto YB = Array<32>("3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258");

TEST(Cpace, PrependLenEncodesLengthsAsLeb128) {
    // 127 is the last length that fits one byte. 300 is 2 * 128 + 44, so the low seven bits come
    // first with the continuation bit set (0x2c | 0x80 = ac), then 02.
    for (const auto& [length, prefix] : std::vector<std::pair<size_t, std::string>>{
             {0, "00"}, {4, "04"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}}) {
        std::vector<uint8_t> out;
        PrependLen(out, std::vector<uint8_t>(length, 0x61));
        const auto expected = Hex(prefix);
        // Must stop here on a mismatch, since the comparison below reads as many bytes from out as
        // the prefix has.
        ASSERT_EQ(out.size(), expected.size() + length) << length;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << length;
    }
}

TEST(Cpace, GeneratorMatchesTheDraft) {
    // Each field carries its length in front. The 0x64 announces 100 zero bytes, which fill the
    // first SHA-512 block: 1 + 17 + 1 + 8 + 1 + 100 = 128.
    EXPECT_EQ(GeneratorString(PRS, CI, SID),
              Hex("11435061636552697374726574746f3235350850617373776f726464"
                  "00000000000000000000000000000000000000000000000000000000"
                  "00000000000000000000000000000000000000000000000000000000"
                  "00000000000000000000000000000000000000000000000000000000"
                  "00000000000000000000000000000000180b415f696e69746961746f"
                  "720b425f726573706f6e646572107e4b4791d6a8ef019b936c79fb7f"
                  "2c57"));
    EXPECT_EQ(CalculateGenerator(PRS, CI, SID),
              Array<32>("222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56"));
}

TEST(Cpace, SharesSecretAndIskMatchTheDraft) {
    const Point g = CalculateGenerator(PRS, CI, SID);
    EXPECT_EQ(ScalarMult(YA_SCALAR, g), YA);
    EXPECT_EQ(ScalarMult(YB_SCALAR, g), YB);
    const auto k = Array<32>("80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f");
    // Each side combines its own scalar with the other's share, and both must reach the same k.
    EXPECT_EQ(ScalarMultVfy(YA_SCALAR, YB), k);
    EXPECT_EQ(ScalarMultVfy(YB_SCALAR, YA), k);
    EXPECT_EQ(IntermediateSessionKey(SID, k, YA, Text("ADa"), YB, Text("ADb")),
              Array<64>("b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dc"
                        "ae7b35cd2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c"
                        "3fa2068af7900447"));
}

TEST(Cpace, ScalarMultVfyMatchesTheDraftAndRefusesInvalidPoints) {
    const auto s = Array<32>("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
    EXPECT_EQ(ScalarMultVfy(
                  s, Array<32>("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c")),
              Array<32>("7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e"));
    // Not an encoding of any point, and the neutral element.
    EXPECT_FALSE(ScalarMultVfy(
        s, Array<32>("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c")));
    EXPECT_FALSE(ScalarMultVfy(s, Point{}));
}

TEST(Cpace, ConfirmationTagsDependOnEveryInput) {
    const auto k = *ScalarMultVfy(YA_SCALAR, YB);
    const Isk isk = IntermediateSessionKey(SID, k, YA, Text("ADa"), YB, Text("ADb"));
    const auto ta = ConfirmationTag(SID, isk, YA, Text("ADa"));
    EXPECT_NE(ta, ConfirmationTag(SID, isk, YB, Text("ADb")));
    // Only the associated data differs here, while the check above changes the share as well.
    EXPECT_NE(ta, ConfirmationTag(SID, isk, YA, Text("ADb")));
    Isk other = isk;
    other[0] ^= 1;
    EXPECT_NE(ta, ConfirmationTag(SID, other, YA, Text("ADa")));
    // Repeating the same inputs gives the same tag, so the differences above come from the inputs.
    EXPECT_EQ(ta, ConfirmationTag(SID, isk, YA, Text("ADa")));
}

}  // namespace
