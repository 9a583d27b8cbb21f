/*
 * Writes and parses the message that carries a file's name and modification time. The name has no
 * length field or terminator of its own: it runs from the fixed head to the end of the message, so
 * the reader works from the span's size.
 */
#include "protocol/SealedName.h"

#include <algorithm>

#include "protocol/Messages.h"
#include "protocol/Wire.h"

namespace kv {
namespace {
constexpr size_t OFF_MTIME = 11;
static_assert(OFF_MTIME + 8 == FILE_NAME_HEAD_SIZE);
}  // namespace

size_t BuildFileName(std::span<uint8_t> buf, const SealedName& name) {
    const size_t length = FILE_NAME_HEAD_SIZE + name.strName.size();
    WireWriter w(buf);
    WriteTypeLength(w, MSG_FILE_NAME, length);
    w.U64(OFF_MTIME, name.nMtimeNs);
    w.Bytes(FILE_NAME_HEAD_SIZE,
            {reinterpret_cast<const uint8_t*>(name.strName.data()), name.strName.size()});
    return length;
}

std::optional<SealedName> ReadFileName(std::span<const uint8_t> msg) {
    const WireReader r(msg);
    // The lower bound comes first, so the subtraction cannot wrap and the time can be read; an
    // empty name is refused.
    if (r.Size() <= FILE_NAME_HEAD_SIZE || r.Size() - FILE_NAME_HEAD_SIZE >= FILE_NAME_FIELD ||
        r.U8(0) != MSG_FILE_NAME)
        return std::nullopt;
    const auto name = msg.subspan(FILE_NAME_HEAD_SIZE);
    if (std::ranges::find(name, uint8_t{0}) != name.end()) return std::nullopt;
    return SealedName{*r.U64(OFF_MTIME), std::string(name.begin(), name.end())};
}

}  // namespace kv
