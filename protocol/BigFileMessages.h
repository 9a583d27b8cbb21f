#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "protocol/FastMessages.h"
#include "protocol/Messages.h"

// Files of any size between two copies that agreed on FEATURE_SIZE64 (and FEATURE_DIGEST):
// 64-bit sizes and offsets wherever they travel, and the sender's digest of the whole file.
// A base peer never sees any of this: the file block sits in filler it never reads, and the
// messages below go only to a peer that agreed.
namespace kv {

// The offered file, in the 16 bytes before the offer block (fastlane::FILE_BLOCK_SIZE), at
// request offsets 242 to 257: u64 nFileSize, u64 nMtimeNs (the sender's modification time, ns
// since the epoch: with the name and size, what tells a resumable log from a stale one).
// The request's own nFileSize holds the size when it is at most MAX_FILE_SIZE, else SIZE32_TOO_BIG.
struct OfferedFile {
    uint64_t nFileSize;
    uint64_t nMtimeNs;
};
constexpr uint32_t SIZE32_TOO_BIG = MAX_FILE_SIZE;
// The request's nFileSize for a file of this size.
constexpr uint32_t Size32(uint64_t size) {
    return size > MAX_FILE_SIZE ? SIZE32_TOO_BIG : static_cast<uint32_t>(size);
}

// Writes the file block and the offer (with FEATURE_SIZE64 added) onto a request made by
// BuildSendRequest. False, and the request left as it was, when the name leaves no room.
bool WriteOfferWithFile(std::span<uint8_t> request, uint64_t nonce, uint32_t features,
                        const OfferedFile& file);
// The file block of a request whose offer was taken with FEATURE_SIZE64; nullopt when the
// request carries no valid offer of it or the block disagrees with the request's nFileSize.
std::optional<OfferedFile> ReadOfferedFile(std::span<const uint8_t> request);

// 41, sequenced, sender -> receiver, once its worker has hashed the whole file:
// header, u8 bAlgorithm (1: XXH3-128), 16 bytes digest (low 64 bits, then high, LE).
constexpr uint8_t MSG_FILE_DIGEST = 41;
constexpr size_t FILE_DIGEST_SIZE = 28;
constexpr uint8_t DIGEST_XXH3_128 = 1;
struct FileDigestMsg {
    uint8_t bAlgorithm;
    uint64_t nLow;
    uint64_t nHigh;
};
size_t BuildFileDigest(std::span<uint8_t> buf, const FileDigestMsg& d);
std::optional<FileDigestMsg> ReadFileDigest(std::span<const uint8_t> msg);

// 42, unsequenced: MSG_DATA with a 64-bit offset, and the fast lane's trailer inside wLength:
// header, u64 nOffset, u16 wChunkLen, abData, u32 nDatagramNo, u32 nSendStampUs.
constexpr uint8_t MSG_DATA64 = 42;
constexpr size_t DATA64_HEAD_SIZE = 21;
struct DataChunk64 {
    uint64_t nOffset;
    uint16_t wChunkLen;
    std::span<const uint8_t> data;
    DataTrailer trailer;
};
// Built once per pass (type, length, seq unsequenced, session), then per chunk.
void WriteData64Header(std::span<uint8_t> buf, uint16_t length, uint32_t session);
void WriteData64Chunk(std::span<uint8_t> buf, uint64_t offset, uint16_t chunkLen);
// nullopt unless the chunk and the trailer lie inside the message and the chunk's end fits in
// 64 bits.
std::optional<DataChunk64> ReadData64(std::span<const uint8_t> msg);

// 43, sequenced: MSG_CHUNK_REQUEST with 64-bit ranges: header, u32 nRangeCount, then
// nRangeCount x (u64 start, u64 end).
constexpr uint8_t MSG_CHUNK_REQUEST64 = 43;
constexpr size_t CHUNK_REQUEST64_HEAD_SIZE = 15;
constexpr size_t CHUNK_REQUEST64_PAIR_SIZE = 16;
// The pairs the message holds: nRangeCount, but never more than its bytes carry.
std::optional<uint32_t> ReadRangeCount64(std::span<const uint8_t> msg);
std::optional<std::pair<uint64_t, uint64_t>> ReadRangePair64(std::span<const uint8_t> msg,
                                                             uint32_t i);

// 44, sequenced: MSG_RATE_REPORT with a 64-bit count: header, u64 nBytesReceived, f32 fRateKps.
constexpr uint8_t MSG_RATE_REPORT64 = 44;
constexpr size_t RATE_REPORT64_SIZE = 23;
struct RateReport64 {
    uint64_t nBytesReceived;
    float fRateKps;
};
size_t BuildRateReport64(std::span<uint8_t> buf, const RateReport64& r);
std::optional<RateReport64> ReadRateReport64(std::span<const uint8_t> msg);

}  // namespace kv
