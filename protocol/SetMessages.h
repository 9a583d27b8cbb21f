#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// A set of files offered in one session, between two copies that agreed on FEATURE_SET: the
// sender's statement of the set (its manifest) travels in pieces before the receiving user is
// asked; the XXH3-128 digest of every file follows in manifest order, made beside the data, so
// that the data need not wait for the whole set to be read. The files themselves travel as one
// byte space, laid end to end in manifest order, through the messages of a single file.
namespace kv {

// 45, sequenced, sender -> receiver: header, u32 nTotalLen, u32 nOffset, then the statement's
// bytes from nOffset to the end of the message.
constexpr uint8_t MSG_SET_STATEMENT = 45;
constexpr size_t SET_STATEMENT_HEAD_SIZE = 19;
// A statement longer than this is refused: 64 MiB hold a million files with long paths.
constexpr uint32_t MAX_SET_STATEMENT = 64u << 20;

struct SetStatementPart {
    uint32_t nTotalLen;
    uint32_t nOffset;
    std::span<const uint8_t> bytes;
};

size_t BuildSetStatementPart(std::span<uint8_t> buf, uint32_t totalLen, uint32_t offset,
                             std::span<const uint8_t> bytes);
// nullopt unless the part lies inside the statement, and the statement within
// MAX_SET_STATEMENT.
std::optional<SetStatementPart> ReadSetStatementPart(std::span<const uint8_t> msg);

// 47, sequenced, sender -> receiver, once the offer is taken: header, u32 nFirst (the file, in
// manifest order, whose digest comes first), then one or more XXH3-128 digests, each nLow then
// nHigh, little-endian.
constexpr uint8_t MSG_SET_DIGESTS = 47;
constexpr size_t SET_DIGESTS_HEAD_SIZE = 15;
constexpr size_t SET_DIGEST_SIZE = 16;

struct SetDigestsPart {
    uint32_t nFirst;
    std::span<const uint8_t> digests;  // a whole number of them, at least one
};

size_t BuildSetDigests(std::span<uint8_t> buf, uint32_t first, std::span<const uint8_t> digests);
std::optional<SetDigestsPart> ReadSetDigests(std::span<const uint8_t> msg);

}  // namespace kv
