#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The fast lane: two copies agree on extensions of their own in filler bytes that a peer of the
// base protocol never reads, so that peer sees exactly the messages it always saw.
//
// Offer: the sending side writes a 21-byte block into the last bytes of szFileName of its
// MSG_SEND_REQUEST: magic "KvFL", version (u8), features (u32), nonce (u64), check (u32), all
// little-endian. It is offered only if the name and its NUL end before the block, and read only
// if every byte between the NUL and the block is zero. The check is a hash of the request from
// nFileSize up to the check itself (file size, transport, data port, the whole name field and
// the block), so a block copied onto another request, cut or altered reads as no offer.
//
// Reply: a receiving copy that takes the offer puts a token into wReserved of its
// MSG_SEND_REPLY: a hash of the nonce and of the agreed features, never 0 (what a base peer
// leaves there) and never two adjacent bytes of the nonce. The agreed features are the offered
// ones this version knows (offered & FEATURES_KNOWN): both sides compute them, so a 16-bit reply
// tells both "taken" and "which", and for one offer exactly one wReserved value agrees. A
// receiver that wants less simply does not use a feature; it cannot narrow the set in the reply.
// A copy never takes an offer carrying the nonce it offered itself (its own request echoed).
//
// The check and the token detect accidents, copies and echoes; they are not authentication.
namespace kv::fastlane {

enum Feature : uint32_t {
    FEATURE_FAST_CHANNEL = 1u << 0,   // sequenced messages sent at once, resent on a measured RTO
    FEATURE_FEEDBACK = 1u << 1,       // frequent receiver reports driving the sender's rate
    FEATURE_REPAIR = 1u << 2,         // holes asked for and resent within a pass
    FEATURE_SIZE64 = 1u << 3,         // file sizes and offsets beyond 32 bits
    FEATURE_DIGEST = 1u << 4,         // a digest of the whole file compared at the end
    FEATURE_BIG_DATAGRAMS = 1u << 5,  // data datagrams above 4096 bytes where the path allows
    FEATURE_SEALED = 1u << 6,         // keys agreed before the question, every message sealed
    FEATURE_SET = 1u << 7,            // several files or a folder in one session
    FEATURE_SEALED_NAME = 1u << 8,    // the request's name is neutral; the real one comes sealed
    FEATURE_DATA_RECORDS = 1u << 9,   // data datagrams sealed without their message header
};
// Files of any size: 64-bit offsets, the digest, and the reports that carry 64-bit counts.
constexpr uint32_t FEATURES_WIDE_FILES = FEATURE_SIZE64 | FEATURE_DIGEST | FEATURE_FEEDBACK;
constexpr uint32_t FEATURES_KNOWN = FEATURE_FAST_CHANNEL | FEATURE_FEEDBACK | FEATURE_REPAIR |
                                    FEATURE_SIZE64 | FEATURE_DIGEST | FEATURE_BIG_DATAGRAMS |
                                    FEATURE_SEALED | FEATURE_SET | FEATURE_SEALED_NAME |
                                    FEATURE_DATA_RECORDS;
constexpr uint8_t VERSION = 1;
constexpr size_t BLOCK_SIZE = 21;
// An offer with FEATURE_SIZE64 also holds the file's block (protocol/BigFileMessages.h) in the
// bytes directly before its own block; the name must then end before that.
constexpr size_t FILE_BLOCK_SIZE = 16;
constexpr size_t MAX_NAME_WITH_OFFER = 256 - BLOCK_SIZE - 1;                        // 234 bytes
constexpr size_t MAX_NAME_WITH_FILE_BLOCK = MAX_NAME_WITH_OFFER - FILE_BLOCK_SIZE;  // 218 bytes

// A peer that has said nothing for this long is gone; a sending that has failed for as long has
// failed.
constexpr uint64_t SILENCE_LIMIT_US = 15'000'000;

struct Offer {
    uint8_t version;    // as offered in ReadOffer; VERSION, the one spoken, in TakeOffer
    uint32_t features;  // as offered, in ReadOffer; as agreed, in TakeOffer
    uint64_t nonce;
};

// Sending side. WriteOffer goes on a request made by BuildSendRequest, once its fields are final.
// False, and the request left as it was, when the name leaves no room: it then goes out plain.
bool WriteOffer(std::span<uint8_t> request, uint64_t nonce, uint32_t features);
// The features agreed, or nullopt: a base peer, a random wReserved, or an answer to another offer.
std::optional<uint32_t> ReadReply(std::span<const uint8_t> reply, uint64_t nonce,
                                  uint32_t offeredFeatures);

// Receiving side. Any bytes are safe; a request of the wrong length carries no offer.
std::optional<Offer> ReadOffer(std::span<const uint8_t> request);
// The offer with its features narrowed to the agreed ones, or nullopt: no offer, nothing in
// common, or our own offer (ownNonce: the nonce of the last offer this copy made, if any).
std::optional<Offer> TakeOffer(std::span<const uint8_t> request, std::optional<uint64_t> ownNonce);
// Writes the token for a taken offer into a reply made by BuildSendReply.
void WriteReply(std::span<uint8_t> reply, const Offer& taken);

}  // namespace kv::fastlane
