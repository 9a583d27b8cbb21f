#include "protocol/SetMessages.h"

#include "protocol/Messages.h"
#include "protocol/Wire.h"

namespace kv {
namespace {
constexpr size_t OFF_MANIFEST_LEN = 11;
constexpr size_t OFF_TOTAL_LEN = 15;
constexpr size_t OFF_OFFSET = 19;
static_assert(OFF_OFFSET + 4 == SET_STATEMENT_HEAD_SIZE);
}  // namespace

size_t BuildSetStatementPart(std::span<uint8_t> buf, uint32_t manifestLen, uint32_t totalLen,
                             uint32_t offset, std::span<const uint8_t> bytes) {
    const size_t length = SET_STATEMENT_HEAD_SIZE + bytes.size();
    WireWriter w(buf);
    WriteTypeLength(w, MSG_SET_STATEMENT, length);
    w.U32(OFF_MANIFEST_LEN, manifestLen);
    w.U32(OFF_TOTAL_LEN, totalLen);
    w.U32(OFF_OFFSET, offset);
    w.Bytes(SET_STATEMENT_HEAD_SIZE, bytes);
    return length;
}

std::optional<SetStatementPart> ReadSetStatementPart(std::span<const uint8_t> msg) {
    const WireReader r(msg);
    if (r.Size() < SET_STATEMENT_HEAD_SIZE || r.U8(0) != MSG_SET_STATEMENT) return std::nullopt;
    SetStatementPart part{*r.U32(OFF_MANIFEST_LEN), *r.U32(OFF_TOTAL_LEN), *r.U32(OFF_OFFSET),
                          msg.subspan(SET_STATEMENT_HEAD_SIZE)};
    if (part.nTotalLen > MAX_SET_STATEMENT || part.nManifestLen > part.nTotalLen ||
        part.nOffset > part.nTotalLen || part.bytes.size() > part.nTotalLen - part.nOffset)
        return std::nullopt;
    return part;
}

}  // namespace kv
