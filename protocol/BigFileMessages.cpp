/*
 * Turns 64-bit file sizes, offsets, digests, ranges and counts into wire bytes and back. For an
 * offer, the file's size and time go into filler of the request's name field, and
 * fastlane::WriteOffer then covers them with its check; the receiving side reads them only once
 * fastlane::ReadOffer has accepted that check. The later messages are stateless build and read
 * functions over the caller's buffer. Each reader tests type and length before it dereferences a
 * field.
 */
#include "protocol/BigFileMessages.h"

#include <algorithm>
#include <array>

#include "protocol/FastLane.h"
#include "protocol/Messages.h"
#include "protocol/Wire.h"

namespace kv {
namespace {

namespace fl = fastlane;

constexpr size_t OFF_FILE_SIZE32 = 11;
// The name field is bytes 23 to 278: 23 + 256 - 21 - 16 = 242, and the offer block follows at 258.
constexpr size_t OFF_FILE_BLOCK =
    SEND_REQUEST_NAME_OFFSET + FILE_NAME_FIELD - fl::BLOCK_SIZE - fl::FILE_BLOCK_SIZE;
static_assert(OFF_FILE_BLOCK == 242);

constexpr size_t OFF_DIGEST_ALGORITHM = 11;
constexpr size_t OFF_DIGEST = 12;
static_assert(OFF_DIGEST + 16 == FILE_DIGEST_SIZE);

constexpr size_t OFF_DATA64_OFFSET = 11;
constexpr size_t OFF_DATA64_LEN = 19;
static_assert(OFF_DATA64_LEN + 2 == DATA64_HEAD_SIZE);

constexpr size_t OFF_RANGE_COUNT = 11;
static_assert(OFF_RANGE_COUNT + 4 == CHUNK_REQUEST64_HEAD_SIZE);

constexpr size_t OFF_RATE_BYTES = 11;
constexpr size_t OFF_RATE_KPS = 19;
static_assert(OFF_RATE_KPS + 4 == RATE_REPORT64_SIZE);

// Longer messages pass too. Readers dereference fields below minSize without another test, so it
// must cover every fixed field they read.
bool IsType(const WireReader& r, uint8_t type, size_t minSize) {
    return r.Size() >= minSize && r.U8(0) == type;
}

}  // namespace

bool WriteOfferWithFile(std::span<uint8_t> request, uint64_t nonce, uint32_t features,
                        const OfferedFile& file) {
    if (request.size() != SEND_REQUEST_SIZE) return false;
    // The name and its NUL must end before the file block, which must still be filler.
    const auto name =
        request.subspan(SEND_REQUEST_NAME_OFFSET, OFF_FILE_BLOCK - SEND_REQUEST_NAME_OFFSET);
    if (std::ranges::find(name, uint8_t{0}) == name.end()) return false;
    const auto block = request.subspan(OFF_FILE_BLOCK, fl::FILE_BLOCK_SIZE);
    // Because the block is known to be zero here, the failure path below can restore it by
    // filling.
    if (!std::ranges::all_of(block, [](uint8_t b) { return b == 0; })) return false;
    WireWriter w(request);
    // Must come before WriteOffer, whose check hashes these bytes; written later, they would make
    // ReadOffer refuse the offer.
    w.U64(OFF_FILE_BLOCK, file.nFileSize);
    w.U64(OFF_FILE_BLOCK + 8, file.nMtimeNs);
    if (fl::WriteOffer(request, nonce, features | fl::FEATURE_SIZE64)) return true;
    w.Fill(OFF_FILE_BLOCK, fl::FILE_BLOCK_SIZE, 0);
    return false;
}

std::optional<OfferedFile> ReadOfferedFile(std::span<const uint8_t> request) {
    const auto offer = fl::ReadOffer(request);
    if (!offer || !(offer->features & fl::FEATURE_SIZE64)) return std::nullopt;
    const WireReader r(request);
    const OfferedFile file{*r.U64(OFF_FILE_BLOCK), *r.U64(OFF_FILE_BLOCK + 8)};
    // A size up to MAX_FILE_SIZE must be the same in both places, a larger one must come with
    // SIZE32_TOO_BIG.
    const uint32_t size32 = *r.U32(OFF_FILE_SIZE32);
    if (size32 != Size32(file.nFileSize) || file.nFileSize == 0) return std::nullopt;
    return file;
}

size_t BuildFileDigest(std::span<uint8_t> buf, const FileDigestMsg& d) {
    WireWriter w(buf);
    WriteTypeLength(w, MSG_FILE_DIGEST, FILE_DIGEST_SIZE);
    w.U8(OFF_DIGEST_ALGORITHM, d.bAlgorithm);
    w.U64(OFF_DIGEST, d.nLow);
    w.U64(OFF_DIGEST + 8, d.nHigh);
    return FILE_DIGEST_SIZE;
}

std::optional<FileDigestMsg> ReadFileDigest(std::span<const uint8_t> msg) {
    const WireReader r(msg);
    if (!IsType(r, MSG_FILE_DIGEST, FILE_DIGEST_SIZE)) return std::nullopt;
    return FileDigestMsg{*r.U8(OFF_DIGEST_ALGORITHM), *r.U64(OFF_DIGEST), *r.U64(OFF_DIGEST + 8)};
}

void WriteData64Header(std::span<uint8_t> buf, uint16_t length, uint32_t session) {
    WireWriter w(buf);
    WriteTypeLength(w, MSG_DATA64, length);
    StampSeqSession(buf, SEQ_UNSEQUENCED, session);
}

// Sets bytes 11 to 20 only. Data and trailer are left to the caller, and a chunk that changes the
// message length needs WriteData64Header again.
void WriteData64Chunk(std::span<uint8_t> buf, uint64_t offset, uint16_t chunkLen) {
    WireWriter w(buf);
    w.U64(OFF_DATA64_OFFSET, offset);
    w.U16(OFF_DATA64_LEN, chunkLen);
}

std::optional<DataChunk64> ReadData64(std::span<const uint8_t> msg) {
    const WireReader r(msg);
    if (!IsType(r, MSG_DATA64, DATA64_HEAD_SIZE + DATA_TRAILER_SIZE)) return std::nullopt;
    const uint64_t offset = *r.U64(OFF_DATA64_OFFSET);
    const uint16_t len = *r.U16(OFF_DATA64_LEN);
    // The subtraction avoids a wrapping sum: with len 100, an offset of UINT64_MAX - 99 would end
    // at 0 and is refused.
    if (msg.size() < DATA64_HEAD_SIZE + len + DATA_TRAILER_SIZE || offset > UINT64_MAX - len)
        return std::nullopt;
    // The trailer is found from the end, so msg must be cut to the message's exact length. The
    // returned data points into msg.
    const size_t tail = msg.size() - DATA_TRAILER_SIZE;
    return DataChunk64{offset, len, msg.subspan(DATA64_HEAD_SIZE, len),
                       DataTrailer{*r.U32(tail), *r.U32(tail + 4)}};
}

std::optional<uint32_t> ReadRangeCount64(std::span<const uint8_t> msg) {
    const WireReader r(msg);
    if (!IsType(r, MSG_CHUNK_REQUEST64, CHUNK_REQUEST64_HEAD_SIZE)) return std::nullopt;
    // A partial pair is dropped: 50 bytes give (50 - 15) / 16 = 2, so a claimed count of 1000
    // becomes 2.
    const size_t carried = (msg.size() - CHUNK_REQUEST64_HEAD_SIZE) / CHUNK_REQUEST64_PAIR_SIZE;
    return static_cast<uint32_t>(std::min<size_t>(*r.U32(OFF_RANGE_COUNT), carried));
}

std::optional<std::pair<uint64_t, uint64_t>> ReadRangePair64(std::span<const uint8_t> msg,
                                                             uint32_t i) {
    // A message of the wrong type or too short counts as 0 pairs, so every i is refused. Start and
    // end are returned without comparing them.
    if (i >= ReadRangeCount64(msg).value_or(0)) return std::nullopt;
    const WireReader r(msg);
    const size_t off = CHUNK_REQUEST64_HEAD_SIZE + CHUNK_REQUEST64_PAIR_SIZE * size_t{i};
    return std::pair{*r.U64(off), *r.U64(off + 8)};
}

size_t BuildRateReport64(std::span<uint8_t> buf, const RateReport64& rep) {
    WireWriter w(buf);
    WriteTypeLength(w, MSG_RATE_REPORT64, RATE_REPORT64_SIZE);
    w.U64(OFF_RATE_BYTES, rep.nBytesReceived);
    w.F32(OFF_RATE_KPS, rep.fRateKps);
    return RATE_REPORT64_SIZE;
}

std::optional<RateReport64> ReadRateReport64(std::span<const uint8_t> msg) {
    const WireReader r(msg);
    if (!IsType(r, MSG_RATE_REPORT64, RATE_REPORT64_SIZE)) return std::nullopt;
    return RateReport64{*r.U64(OFF_RATE_BYTES), *r.F32(OFF_RATE_KPS)};
}

}  // namespace kv
