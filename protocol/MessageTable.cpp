/*
 * Decides from one constant table whether a session state takes a message type and whether the
 * bytes received have an acceptable size. Both questions go through RuleFor, and a type without a
 * row is dropped by either. Most size checks simply run the type's own reader, so a message that
 * passes is one its reader can read. The features and the long flag are only stored here: neither
 * AcceptanceFor nor CheckLength looks at them.
 */
#include "protocol/MessageTable.h"

#include <algorithm>
#include <array>

#include "protocol/BigFileMessages.h"
#include "protocol/FastLane.h"
#include "protocol/FastMessages.h"
#include "protocol/Messages.h"
#include "protocol/SealedName.h"
#include "protocol/SetMessages.h"
#include "protocol/Wire.h"

namespace kv {
namespace {

namespace fl = fastlane;

LengthVerdict OkOrBad(bool good) {
    return good ? LengthVerdict::Ok : LengthVerdict::Bad;
}

// The size is a template argument so that each instance has the plain signature the table's
// function pointer needs.
template <size_t Size>
LengthVerdict Exactly(std::span<const uint8_t> msg) {
    return OkOrBad(msg.size() == Size);
}

// CheckLength has already made sure of the header, and bytes behind it are tolerated.
LengthVerdict HeaderOnly(std::span<const uint8_t>) {
    return LengthVerdict::Ok;
}

// A request that does not read is dropped, not Bad, so it cannot end a transfer.
LengthVerdict SendRequest(std::span<const uint8_t> msg) {
    return ReadSendRequest(msg) ? LengthVerdict::Ok : LengthVerdict::Drop;
}

LengthVerdict Data(std::span<const uint8_t> msg) {
    return OkOrBad(ReadDataChunk(msg).has_value());
}

LengthVerdict ChunkRequest(std::span<const uint8_t> msg) {
    const size_t l = msg.size();
    const auto count = ReadRangeCount(msg);
    // A count that could be read proves l is at least 15, so the subtraction cannot wrap. Dividing
    // instead of multiplying keeps a huge count from overflowing: 39 bytes hold (39 - 15) / 8 = 3
    // pairs, so a count of 4 is Bad.
    return OkOrBad(count && *count <= (l - CHUNK_REQUEST_HEAD_SIZE) / CHUNK_REQUEST_PAIR_SIZE);
}

// Unsequenced and read by its handler: a report that does not read is dropped.
LengthVerdict Feedback(std::span<const uint8_t> msg) {
    return ReadFeedback(msg) ? LengthVerdict::Ok : LengthVerdict::Drop;
}

LengthVerdict FileDigest(std::span<const uint8_t> msg) {
    return OkOrBad(ReadFileDigest(msg).has_value());
}

LengthVerdict Data64(std::span<const uint8_t> msg) {
    return OkOrBad(ReadData64(msg).has_value());
}

LengthVerdict ChunkRequest64(std::span<const uint8_t> msg) {
    const auto count = ReadRangeCount64(msg);
    // The reader's count must also equal the raw 32-bit field right behind the header.
    return OkOrBad(count && WireReader(msg).U32(HEADER_SIZE) == *count);
}

LengthVerdict RateReport64(std::span<const uint8_t> msg) {
    return OkOrBad(msg.size() == RATE_REPORT64_SIZE);
}

LengthVerdict SetStatement(std::span<const uint8_t> msg) {
    return OkOrBad(ReadSetStatementPart(msg).has_value());
}

LengthVerdict SetDigests(std::span<const uint8_t> msg) {
    return OkOrBad(ReadSetDigests(msg).has_value());
}

LengthVerdict FileName(std::span<const uint8_t> msg) {
    return OkOrBad(ReadFileName(msg).has_value());
}

// Each string is indexed by the state's number, so its letters must follow the order of
// SessionState: "---A----" accepts at index 3, RECEIVING. The array size must match the rows,
// since a surplus row would be zeroed and hold null pointers.
constexpr std::array<MessageRule, 21> RULES = {{
    {MSG_SOUND, "---AA---", 0, HeaderOnly, false},
    {MSG_SEND_REQUEST, "-ARRRRRR", 0, SendRequest, false},
    {MSG_SEND_REPLY, "--AKKKK-", 0, Exactly<SEND_REPLY_SIZE>, false},
    {MSG_DATA, "---A----", 0, Data, true},
    {MSG_ACK, "--AAAAA-", 0, Exactly<ACK_SIZE>, false},
    {MSG_COMPLETE, "----A---", 0, HeaderOnly, false},
    {MSG_CHUNK_REQUEST, "----A---", 0, ChunkRequest, true},
    {MSG_PASS_DONE, "---A----", 0, HeaderOnly, false},
    {MSG_PASS_START, "----A---", 0, HeaderOnly, false},
    {MSG_RATE_REPORT, "----A---", 0, Exactly<RATE_REPORT_SIZE>, false},
    {MSG_CLOSE, "--AAAAA-", 0, HeaderOnly, false},
    {MSG_SET_TRANSPORT, "---A----", 0, Exactly<SET_TRANSPORT_SIZE>, false},
    {MSG_TCP_PORT, "--A-A---", 0, Exactly<TCP_PORT_SIZE>, false},
    {MSG_FEEDBACK, "----A---", fl::FEATURE_FEEDBACK, Feedback, true},
    {MSG_FILE_DIGEST, "--RARRRR", fl::FEATURES_WIDE_FILES, FileDigest, true},
    {MSG_DATA64, "--RARRRR", fl::FEATURES_WIDE_FILES, Data64, true},
    {MSG_CHUNK_REQUEST64, "--RRARRR", fl::FEATURES_WIDE_FILES, ChunkRequest64, true},
    {MSG_RATE_REPORT64, "--RRARRR", fl::FEATURES_WIDE_FILES, RateReport64, true},
    {MSG_SET_STATEMENT, "--RRRRAR", fl::FEATURE_SET, SetStatement, true},
    {MSG_SET_DIGESTS, "--RARRRR", fl::FEATURE_SET, SetDigests, true},
    {MSG_FILE_NAME, "--RRRRAR", fl::FEATURE_SEALED | fl::FEATURE_SEALED_NAME, FileName, false},
}};

}  // namespace

// The pointer leads into the constant table, so it stays valid and is not to be freed. If a type
// had two rows, the first would win.
const MessageRule* RuleFor(uint8_t type) {
    const auto it = std::ranges::find(RULES, type, &MessageRule::bType);
    return it == RULES.end() ? nullptr : &*it;
}

Acceptance AcceptanceFor(uint8_t type, SessionState state) {
    const MessageRule* rule = RuleFor(type);
    const int s = static_cast<int>(state);
    // Tested before the state is used as an index into the string.
    if (!rule || s < 0 || s >= SESSION_STATE_COUNT) return Acceptance::Drop;
    switch (rule->szStates[s]) {
        case 'A':
            return Acceptance::Accept;
        case 'K':
            return Acceptance::AckIgnore;
        case 'R':
            return Acceptance::AckRepeat;
        default:
            return Acceptance::Drop;
    }
}

LengthVerdict CheckLength(std::span<const uint8_t> msg) {
    // Makes msg[0] readable and gives every check at least a whole header.
    if (msg.size() < HEADER_SIZE) return LengthVerdict::Drop;
    const MessageRule* rule = RuleFor(msg[0]);
    return rule ? rule->check(msg) : LengthVerdict::Drop;
}

}  // namespace kv
