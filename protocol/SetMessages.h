#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// A set of files offered in one session, between two copies that agreed on FEATURE_SET: the
// sender's statement of the set (its manifest, then the XXH3-128 digest of every file in manifest
// order) travels in pieces before the receiving user is asked. The files themselves travel as
// one byte space, laid end to end in manifest order, through the messages of a single file.
namespace kv {

// 45, sequenced, sender -> receiver: header, u32 nManifestLen, u32 nTotalLen, u32 nOffset, then
// the statement's bytes from nOffset to the end of the message.
constexpr uint8_t MSG_SET_STATEMENT = 45;
constexpr size_t SET_STATEMENT_HEAD_SIZE = 23;
// A statement longer than this is refused: 64 MiB hold a million files with long paths.
constexpr uint32_t MAX_SET_STATEMENT = 64u << 20;

struct SetStatementPart {
    uint32_t nManifestLen;
    uint32_t nTotalLen;
    uint32_t nOffset;
    std::span<const uint8_t> bytes;
};

size_t BuildSetStatementPart(std::span<uint8_t> buf, uint32_t manifestLen, uint32_t totalLen,
                             uint32_t offset, std::span<const uint8_t> bytes);
// nullopt unless the part lies inside the statement, the manifest inside the statement, and the
// statement within MAX_SET_STATEMENT.
std::optional<SetStatementPart> ReadSetStatementPart(std::span<const uint8_t> msg);

}  // namespace kv
