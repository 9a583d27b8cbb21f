/*
 * Builds and parses the two messages that describe a set of files: pieces of its statement and
 * runs of digests. Each builder writes a fixed head and then the bytes, and returns the message's
 * length; each reader checks the type and the sizes before it returns a view. The views point into
 * msg, so they last only as long as its buffer.
 */
#include "protocol/SetMessages.h"

#include "protocol/Messages.h"
#include "protocol/Wire.h"

namespace kv {
namespace {
constexpr size_t OFF_TOTAL_LEN = 11;
constexpr size_t OFF_OFFSET = 15;
static_assert(OFF_OFFSET + 4 == SET_STATEMENT_HEAD_SIZE);
constexpr size_t OFF_FIRST = 11;
static_assert(OFF_FIRST + 4 == SET_DIGESTS_HEAD_SIZE);
}  // namespace

size_t BuildSetStatementPart(std::span<uint8_t> buf, uint32_t totalLen, uint32_t offset,
                             std::span<const uint8_t> bytes) {
    const size_t length = SET_STATEMENT_HEAD_SIZE + bytes.size();
    WireWriter w(buf);
    WriteTypeLength(w, MSG_SET_STATEMENT, length);
    w.U32(OFF_TOTAL_LEN, totalLen);
    w.U32(OFF_OFFSET, offset);
    w.Bytes(SET_STATEMENT_HEAD_SIZE, bytes);
    return length;
}

std::optional<SetStatementPart> ReadSetStatementPart(std::span<const uint8_t> msg) {
    const WireReader r(msg);
    if (r.Size() < SET_STATEMENT_HEAD_SIZE || r.U8(0) != MSG_SET_STATEMENT) return std::nullopt;
    SetStatementPart part{*r.U32(OFF_TOTAL_LEN), *r.U32(OFF_OFFSET),
                          msg.subspan(SET_STATEMENT_HEAD_SIZE)};
    // The offset is compared with the total before the subtraction, which could otherwise wrap.
    // With a total of 100 and an offset of 90, 10 bytes pass and 11 are refused; an empty part at
    // offset 100 passes too.
    if (part.nTotalLen > MAX_SET_STATEMENT || part.nOffset > part.nTotalLen ||
        part.bytes.size() > part.nTotalLen - part.nOffset)
        return std::nullopt;
    return part;
}

size_t BuildSetDigests(std::span<uint8_t> buf, uint32_t first, std::span<const uint8_t> digests) {
    const size_t length = SET_DIGESTS_HEAD_SIZE + digests.size();
    WireWriter w(buf);
    WriteTypeLength(w, MSG_SET_DIGESTS, length);
    w.U32(OFF_FIRST, first);
    w.Bytes(SET_DIGESTS_HEAD_SIZE, digests);
    return length;
}

std::optional<SetDigestsPart> ReadSetDigests(std::span<const uint8_t> msg) {
    const WireReader r(msg);
    if (r.Size() < SET_DIGESTS_HEAD_SIZE + SET_DIGEST_SIZE || r.U8(0) != MSG_SET_DIGESTS)
        return std::nullopt;
    const auto digests = msg.subspan(SET_DIGESTS_HEAD_SIZE);
    // The body must divide into 16-byte digests: 32 bytes give two, 40 are refused.
    if (digests.size() % SET_DIGEST_SIZE != 0) return std::nullopt;
    return SetDigestsPart{*r.U32(OFF_FIRST), digests};
}

}  // namespace kv
