/*
 * Computes the steps of a CPace run over libsodium, from the shared secret to the session key and
 * its confirmation tags. A side makes the generator from the secret, multiplies it by a fresh
 * scalar to get its share, and multiplies the peer's share by the same scalar to get K.
 * IntermediateSessionKey hashes K with both shares, and ConfirmationTag then proves knowledge of
 * the result. Both sides must pass identical bytes in identical order, or their keys differ.
 */
#include "crypto/Cpace.h"

#include <sodium.h>

#include <string_view>

namespace kv::cpace {
namespace {

constexpr std::string_view DSI = "CPaceRistretto255";
constexpr std::string_view DSI_ISK = "CPaceRistretto255_ISK";
constexpr std::string_view MAC_LABEL = "CPaceMac";
constexpr size_t SHA512_BLOCK = 128;

Bytes AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// How many bytes PrependLen writes for a length of n, at 7 bits a byte: 1 up to 127, 2 from 128.
// An n of 0 still takes one.
size_t LebLength(size_t n) {
    size_t len = 1;
    while (n >= 0x80) {
        n >>= 7;
        ++len;
    }
    return len;
}

std::array<uint8_t, 64> Sha512(Bytes bytes) {
    std::array<uint8_t, 64> out;
    crypto_hash_sha512(out.data(), bytes.data(), bytes.size());
    return out;
}

}  // namespace

void PrependLen(std::vector<uint8_t>& out, Bytes bytes) {
    size_t n = bytes.size();
    do {
        const auto low = static_cast<uint8_t>(n & 0x7F);
        n >>= 7;
        // The high bit says another byte follows: 300 becomes 0xAC 0x02. An empty part still gets
        // its single 0 byte.
        out.push_back(n ? static_cast<uint8_t>(low | 0x80) : low);
    } while (n);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> LvCat(std::initializer_list<Bytes> parts) {
    std::vector<uint8_t> out;
    for (const Bytes part : parts) PrependLen(out, part);
    return out;
}

std::vector<uint8_t> GeneratorString(Bytes prs, Bytes ci, Bytes sid) {
    const size_t used = LebLength(prs.size()) + prs.size() + LebLength(DSI.size()) + DSI.size();
    // Fills the first SHA-512 block, so ci and sid start in the next one. The 1 is the padding's
    // own length byte: a 15-byte prs uses 1 + 15 + 1 + 17 = 34, leaving 93 zeros. A prs too long
    // for the block gets no zeros, only the length byte.
    const size_t zpad = used + 1 < SHA512_BLOCK ? SHA512_BLOCK - used - 1 : 0;
    const std::vector<uint8_t> zeros(zpad, 0);
    return LvCat({AsBytes(DSI), prs, zeros, ci, sid});
}

Point CalculateGenerator(Bytes prs, Bytes ci, Bytes sid) {
    const auto hash = Sha512(GeneratorString(prs, ci, sid));
    Point g;
    crypto_core_ristretto255_from_hash(g.data(), hash.data());
    return g;
}

Scalar SampleScalar() {
    Scalar y;
    crypto_core_ristretto255_scalar_random(y.data());
    return y;
}

Point ScalarMult(const Scalar& y, const Point& g) {
    // A generator from the hash is never the neutral element, and y is never 0: it cannot fail.
    Point out{};
    if (crypto_scalarmult_ristretto255(out.data(), y.data(), g.data()) != 0) out.fill(0);
    return out;
}

std::optional<Point> ScalarMultVfy(const Scalar& y, const Point& x) {
    Point out;
    // libsodium refuses an invalid encoding and a product that is the neutral element.
    if (crypto_scalarmult_ristretto255(out.data(), y.data(), x.data()) != 0) return std::nullopt;
    return out;
}

Isk IntermediateSessionKey(Bytes sid, const Point& k, const Point& ya, Bytes ada, const Point& yb,
                           Bytes adb) {
    // lv_cat(DSI_ISK, sid, K) followed by the transcript lv_cat(Ya, ADa) || lv_cat(Yb, ADb).
    return Sha512(LvCat({AsBytes(DSI_ISK), sid, k, ya, ada, yb, adb}));
}

std::array<uint8_t, 64> ConfirmationTag(Bytes sid, const Isk& isk, const Point& y, Bytes ad) {
    std::vector<uint8_t> keyInput(MAC_LABEL.begin(), MAC_LABEL.end());
    keyInput.insert(keyInput.end(), sid.begin(), sid.end());
    keyInput.insert(keyInput.end(), isk.begin(), isk.end());
    auto macKey = Sha512(keyInput);
    // The share and data of the side whose tag this is, so the two sides' tags differ under one
    // key.
    const std::vector<uint8_t> message = LvCat({y, ad});
    crypto_auth_hmacsha512_state state;
    crypto_auth_hmacsha512_init(&state, macKey.data(), macKey.size());
    crypto_auth_hmacsha512_update(&state, message.data(), message.size());
    std::array<uint8_t, 64> tag;
    crypto_auth_hmacsha512_final(&state, tag.data());
    sodium_memzero(macKey.data(), macKey.size());
    return tag;
}

}  // namespace kv::cpace
