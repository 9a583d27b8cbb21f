/*
 * Packs and unpacks the receiver's progress report and the eight trailing bytes of a data message,
 * at fixed byte offsets. Both readers compare sizes before they dereference a field, so short
 * input gives nullopt. The builders leave nSeq and nSession alone. The trailer is placed from the
 * end of the span, so writer and reader must both be given exactly the whole message.
 */
#include "protocol/FastMessages.h"

#include "protocol/Messages.h"
#include "protocol/Wire.h"

namespace kv {

namespace {
// The payload starts right behind the 11-byte header: two 8-byte fields (11, 19), then eight
// 4-byte ones from 27 to 55. The assertion catches a field added without raising FEEDBACK_SIZE.
constexpr size_t OFF_BYTES_STORED = 11;
constexpr size_t OFF_WIRE_BYTES = 19;
constexpr size_t OFF_DATAGRAMS = 27;
constexpr size_t OFF_LOST = 31;
constexpr size_t OFF_HIGHEST_NO = 35;
constexpr size_t OFF_ECHO_STAMP = 39;
constexpr size_t OFF_ECHO_DELAY = 43;
constexpr size_t OFF_FEEDBACK_NO = 47;
constexpr size_t OFF_REPORT_STAMP = 51;
constexpr size_t OFF_SOCKET_DROPS = 55;
static_assert(OFF_SOCKET_DROPS + 4 == FEEDBACK_SIZE);
// Must stay equal to the offset of the same name in Messages.cpp, which writes the field.
constexpr size_t OFF_CHUNK_LEN = 15;
}  // namespace

// Bytes 3 to 10 keep whatever buf held until the message is stamped.
size_t BuildFeedback(std::span<uint8_t> buf, const Feedback& f) {
    WireWriter w(buf);
    WriteTypeLength(w, MSG_FEEDBACK, FEEDBACK_SIZE);
    w.U64(OFF_BYTES_STORED, f.nBytesStored);
    w.U64(OFF_WIRE_BYTES, f.nWireBytes);
    w.U32(OFF_DATAGRAMS, f.nDatagrams);
    w.U32(OFF_LOST, f.nLost);
    w.U32(OFF_HIGHEST_NO, f.nHighestNo);
    w.U32(OFF_ECHO_STAMP, f.nEchoStampUs);
    w.U32(OFF_ECHO_DELAY, f.nEchoDelayUs);
    w.U32(OFF_FEEDBACK_NO, f.nFeedbackNo);
    w.U32(OFF_REPORT_STAMP, f.nReportStampUs);
    w.U32(OFF_SOCKET_DROPS, f.nSocketDrops);
    return FEEDBACK_SIZE;
}

std::optional<Feedback> ReadFeedback(std::span<const uint8_t> msg) {
    WireReader r(msg);
    // The size test comes first and covers all the dereferences below.
    if (msg.size() < FEEDBACK_SIZE || r.U8(0) != MSG_FEEDBACK) return std::nullopt;
    // Values are matched to fields by position, and most share one type, so a swapped pair would
    // still compile.
    return Feedback{*r.U64(OFF_BYTES_STORED), *r.U64(OFF_WIRE_BYTES),  *r.U32(OFF_DATAGRAMS),
                    *r.U32(OFF_LOST),         *r.U32(OFF_HIGHEST_NO),  *r.U32(OFF_ECHO_STAMP),
                    *r.U32(OFF_ECHO_DELAY),   *r.U32(OFF_FEEDBACK_NO), *r.U32(OFF_REPORT_STAMP),
                    *r.U32(OFF_SOCKET_DROPS)};
}

// Needs at least 8 bytes, or the subtraction wraps. In a 1025-byte message the number goes to 1017
// and the stamp to 1021.
void WriteDataTrailer(std::span<uint8_t> msg, const DataTrailer& trailer) {
    WireWriter w(msg);
    w.U32(msg.size() - DATA_TRAILER_SIZE, trailer.nDatagramNo);
    w.U32(msg.size() - DATA_TRAILER_SIZE + 4, trailer.nSendStampUs);
}

std::optional<DataTrailer> ReadDataTrailer(std::span<const uint8_t> msg) {
    WireReader r(msg);
    auto chunkLen = r.U16(OFF_CHUNK_LEN);
    // A chunk of 1000 bytes needs 17 + 1000 + 8 = 1025. Without this test the last chunk bytes
    // could be taken for a trailer.
    if (!chunkLen || msg.size() < DATA_HEAD_SIZE + *chunkLen + DATA_TRAILER_SIZE)
        return std::nullopt;
    return DataTrailer{*r.U32(msg.size() - DATA_TRAILER_SIZE),
                       *r.U32(msg.size() - DATA_TRAILER_SIZE + 4)};
}

}  // namespace kv
