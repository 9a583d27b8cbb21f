/*
 * Carries an offer of extensions in the tail of a request's name field and its acceptance in two
 * reserved bytes of the reply. WriteOffer stamps the block and its check; TakeOffer reads it
 * through ReadOffer and narrows the features, and its result is what WriteReply needs. ReadReply
 * computes the same token again, so the sender must keep its nonce and offered features until the
 * reply comes.
 */
#include "protocol/FastLane.h"

#include <algorithm>
#include <array>

#include "protocol/Messages.h"
#include "protocol/Wire.h"

namespace kv::fastlane {
namespace {

// The block ends the name field; its fields, as offsets in the request.
constexpr size_t OFF_NAME_END = SEND_REQUEST_NAME_OFFSET + FILE_NAME_FIELD;
constexpr size_t OFF_BLOCK = OFF_NAME_END - BLOCK_SIZE;
constexpr size_t OFF_VERSION = OFF_BLOCK + 4;
constexpr size_t OFF_FEATURES = OFF_VERSION + 1;
constexpr size_t OFF_NONCE = OFF_FEATURES + 4;
constexpr size_t OFF_CHECK = OFF_NONCE + 8;
static_assert(OFF_CHECK + 4 == OFF_NAME_END);
static_assert(OFF_BLOCK - SEND_REQUEST_NAME_OFFSET == MAX_NAME_WITH_OFFER + 1);

constexpr std::array<uint8_t, 4> MAGIC = {'K', 'v', 'F', 'L'};
// Distinct keys, so that no value of one kind can stand for the other.
constexpr uint64_t CHECK_KEY = 0x6b76666c2d636b31;  // "kvfl-ck1"
constexpr uint64_t REPLY_KEY = 0x6b76666c2d727031;  // "kvfl-rp1"

// The finaliser of splitmix64: every input bit reaches every output bit.
uint64_t Mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9;
    x ^= x >> 27;
    x *= 0x94d049bb133111eb;
    return x ^ (x >> 31);
}

// The message header is left out, so it can change without spoiling the check. Multiplying carries
// input only towards higher bits, hence the final Mix.
uint32_t Check(std::span<const uint8_t> request) {
    uint64_t h = CHECK_KEY;
    for (size_t i = HEADER_SIZE; i < OFF_CHECK; ++i) h = (h ^ request[i]) * 0x100000001b3;
    return static_cast<uint32_t>(Mix(h) >> 32);
}

// Tries the seven pairs of adjacent bytes: for 0x0102030405060708, shift 0 gives 0x0708 and shift
// 8 gives 0x0607.
bool InNonce(uint16_t token, uint64_t nonce) {
    for (unsigned shift = 0; shift <= 48; shift += 8) {
        if (static_cast<uint16_t>(nonce >> shift) == token) return true;
    }
    return false;
}

// Both sides must pass the same narrowed features. An excluded value steps up to the next free
// one; 0xFFFF wraps to 0, itself excluded, and goes on.
uint16_t Token(uint64_t nonce, uint32_t agreed) {
    auto token = static_cast<uint16_t>(Mix(Mix(nonce ^ REPLY_KEY) + agreed) >> 48);
    // At most 8 values are excluded, so this steps at most 8 times.
    while (token == 0 || InNonce(token, nonce)) ++token;
    return token;
}

// The name's NUL comes before the blocks, and only zeros follow it up to the first of them.
bool NameLeavesRoom(std::span<const uint8_t> request, uint32_t features) {
    const auto first = request.begin() + SEND_REQUEST_NAME_OFFSET;
    const size_t fileBlock = (features & FEATURE_SIZE64) ? FILE_BLOCK_SIZE : 0;
    // With FEATURE_SIZE64 the scan stops at 242, so the file block is not taken for filler. A
    // 218-byte name has its NUL at 241 and fits; 219 bytes do not.
    const auto block = request.begin() + std::ptrdiff_t(OFF_BLOCK - fileBlock);
    const auto nul = std::find(first, block, uint8_t{0});
    return nul != block && std::all_of(nul, block, [](uint8_t b) { return b == 0; });
}

}  // namespace

bool WriteOffer(std::span<uint8_t> request, uint64_t nonce, uint32_t features) {
    if (request.size() != SEND_REQUEST_SIZE || !NameLeavesRoom(request, features)) return false;
    WireWriter w(request);
    w.Bytes(OFF_BLOCK, MAGIC);
    w.U8(OFF_VERSION, VERSION);
    w.U32(OFF_FEATURES, features);
    w.U32(OFF_NONCE, static_cast<uint32_t>(nonce));
    w.U32(OFF_NONCE + 4, static_cast<uint32_t>(nonce >> 32));
    // Comes last because it hashes the fields above; changing the size or name afterwards makes
    // the offer unreadable.
    w.U32(OFF_CHECK, Check(request));
    return true;
}

std::optional<Offer> ReadOffer(std::span<const uint8_t> request) {
    if (request.size() != SEND_REQUEST_SIZE) return std::nullopt;
    WireReader r(request);
    // The features are needed before the check is verified, to place the name's limit; the check
    // below covers them as well.
    if (!NameLeavesRoom(request, *r.U32(OFF_FEATURES))) return std::nullopt;
    const auto magic = r.Bytes(OFF_BLOCK, MAGIC.size());
    if (!std::equal(magic.begin(), magic.end(), MAGIC.begin())) return std::nullopt;
    if (*r.U32(OFF_CHECK) != Check(request)) return std::nullopt;
    const uint64_t nonce = *r.U32(OFF_NONCE) | (uint64_t{*r.U32(OFF_NONCE + 4)} << 32);
    return Offer{*r.U8(OFF_VERSION), *r.U32(OFF_FEATURES), nonce};
}

std::optional<Offer> TakeOffer(std::span<const uint8_t> request, std::optional<uint64_t> ownNonce) {
    auto offer = ReadOffer(request);
    // An empty ownNonce equals no nonce, not even 0.
    if (!offer || offer->nonce == ownNonce || (offer->features & FEATURES_KNOWN) == 0) {
        return std::nullopt;
    }
    offer->version = VERSION;
    // Offered 0x403 against the known 0x3FF leaves 0x003. WriteReply needs this narrowed set,
    // since ReadReply hashes the same one.
    offer->features &= FEATURES_KNOWN;
    return offer;
}

void WriteReply(std::span<uint8_t> reply, const Offer& taken) {
    WireWriter(reply).U16(SEND_REPLY_RESERVED_OFFSET, Token(taken.nonce, taken.features));
}

std::optional<uint32_t> ReadReply(std::span<const uint8_t> reply, uint64_t nonce,
                                  uint32_t offeredFeatures) {
    const uint32_t agreed = offeredFeatures & FEATURES_KNOWN;
    const auto reserved = WireReader(reply).U16(SEND_REPLY_RESERVED_OFFSET);
    // TakeOffer refuses an offer without a known feature, so no reply can be valid when agreed is
    // 0.
    if (reply.size() != SEND_REPLY_SIZE || agreed == 0 || reserved != Token(nonce, agreed)) {
        return std::nullopt;
    }
    return agreed;
}

}  // namespace kv::fastlane
