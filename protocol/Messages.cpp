/*
 * Builds and reads the base protocol's messages in place, at fixed offsets in the caller's buffer.
 * A builder writes type and length through WriteTypeLength, then its payload; StampSeqSession
 * fills in the rest of the header, either later or, for acknowledgements and data, at once. Data
 * messages take two steps: WriteDataHeader once, then WriteDataChunk for each chunk. The readers
 * return nullopt for fields that are not there, but most leave the values themselves to the
 * caller.
 */
#include "protocol/Messages.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "protocol/MessageTable.h"
#include "protocol/Wire.h"

namespace kv {
namespace {

// The fields are packed without padding, so the integers from offset 1 on are unaligned and go
// through WireWriter and WireReader instead of a struct.
constexpr size_t OFF_TYPE = 0;
constexpr size_t OFF_LENGTH = 1;
constexpr size_t OFF_SEQ = 3;
constexpr size_t OFF_SESSION = 7;
static_assert(OFF_SESSION + 4 == HEADER_SIZE);

// MSG_SEND_REQUEST
constexpr size_t OFF_FILE_SIZE = 11;
constexpr size_t OFF_TRANSPORT = 15;
constexpr size_t OFF_DATA_PORT = 19;
constexpr size_t OFF_FILE_NAME = SEND_REQUEST_NAME_OFFSET;
// 23 + 256 = 279, and the two marker bytes end the message at 281.
constexpr size_t OFF_MARKER = OFF_FILE_NAME + FILE_NAME_FIELD;
constexpr uint16_t SEND_REQUEST_MARKER = 1;
static_assert(OFF_MARKER + 2 == SEND_REQUEST_SIZE);

// MSG_SEND_REPLY: wAccepted, then two filler bytes
constexpr size_t OFF_ACCEPTED = 11;
// These two assertions tie the filler to its place: 11 + 2 = 13, and 13 + 2 = 15.
static_assert(OFF_ACCEPTED + 2 == SEND_REPLY_RESERVED_OFFSET);
static_assert(SEND_REPLY_RESERVED_OFFSET + 2 == SEND_REPLY_SIZE);

// MSG_ACK
constexpr size_t OFF_ACKED_SEQ = 11;
static_assert(OFF_ACKED_SEQ + 4 == ACK_SIZE);

// MSG_DATA
constexpr size_t OFF_CHUNK_OFFSET = 11;
constexpr size_t OFF_CHUNK_LEN = 15;
static_assert(OFF_CHUNK_LEN + 2 == DATA_HEAD_SIZE);

// MSG_CHUNK_REQUEST
constexpr size_t OFF_RANGE_COUNT = 11;
static_assert(OFF_RANGE_COUNT + 4 == CHUNK_REQUEST_HEAD_SIZE);

// MSG_RATE_REPORT
constexpr size_t OFF_BYTES_RECEIVED = 11;
constexpr size_t OFF_RATE = 15;
static_assert(OFF_RATE + 4 == RATE_REPORT_SIZE);

// MSG_SET_TRANSPORT
constexpr size_t OFF_NEW_TRANSPORT = 11;
constexpr size_t OFF_NEW_DATA_PORT = 15;
static_assert(OFF_NEW_DATA_PORT + 4 == SET_TRANSPORT_SIZE);

// MSG_TCP_PORT
constexpr size_t OFF_TCP_PORT = 11;
static_assert(OFF_TCP_PORT + 4 == TCP_PORT_SIZE);

}  // namespace

void WriteTypeLength(WireWriter& w, uint8_t type, size_t length) {
    // Only the types the table lets be long may be larger (big datagrams and long requests, which
    // both sides agreed on), and those of the sealed layer; nothing is longer than wLength can say.
    assert(length <= MAX_MESSAGE || !RuleFor(type) || RuleFor(type)->bLong);
    // Anything larger would lose its high bits in the cast below.
    assert(length <= UINT16_MAX);
    w.U8(OFF_TYPE, type);
    w.U16(OFF_LENGTH, static_cast<uint16_t>(length));
}

std::optional<MessageHeader> ReadHeader(std::span<const uint8_t> msg) {
    // This one test covers all four dereferences. wLength is returned as it was sent, not compared
    // with msg.size().
    if (msg.size() < HEADER_SIZE) return std::nullopt;
    WireReader r(msg);
    return MessageHeader{*r.U8(OFF_TYPE), *r.U16(OFF_LENGTH), *r.U32(OFF_SEQ), *r.U32(OFF_SESSION)};
}

// Touches only bytes 3 to 10, so it can run after the payload is written, and again on the same
// message.
void StampSeqSession(std::span<uint8_t> msg, uint32_t seq, uint32_t session) {
    WireWriter w(msg);
    w.U32(OFF_SEQ, seq);
    w.U32(OFF_SESSION, session);
}

size_t BuildHeaderOnly(std::span<uint8_t> buf, MessageType type) {
    // The types that have no payload; any other would go out without its fields.
    assert(type == MSG_SOUND || type == MSG_COMPLETE || type == MSG_PASS_DONE ||
           type == MSG_PASS_START || type == MSG_CLOSE);
    WireWriter w(buf);
    WriteTypeLength(w, type, HEADER_SIZE);
    return HEADER_SIZE;
}

size_t BuildSendRequest(std::span<uint8_t> buf, uint32_t fileSize, uint32_t transport,
                        uint32_t dataPort, std::string_view fileName) {
    WireWriter w(buf);
    WriteTypeLength(w, MSG_SEND_REQUEST, SEND_REQUEST_SIZE);
    w.U32(OFF_FILE_SIZE, fileSize);
    w.U32(OFF_TRANSPORT, transport);
    w.U32(OFF_DATA_PORT, dataPort);
    // Zeroing the whole field also writes the terminating NUL.
    w.Fill(OFF_FILE_NAME, FILE_NAME_FIELD, 0);
    // At most 255 bytes of the 256 are used, so a zero always follows the name: one of 300 bytes
    // loses its last 45. The reader stops at the first NUL, so a name holding one would arrive cut
    // there.
    const auto name = fileName.substr(0, FILE_NAME_FIELD - 1);
    w.Bytes(OFF_FILE_NAME, {reinterpret_cast<const uint8_t*>(name.data()), name.size()});
    // ReadSendRequestAnyName refuses a request without this value.
    w.U16(OFF_MARKER, SEND_REQUEST_MARKER);
    return SEND_REQUEST_SIZE;
}

size_t BuildSendReply(std::span<uint8_t> buf, bool accepted) {
    WireWriter w(buf);
    WriteTypeLength(w, MSG_SEND_REPLY, SEND_REPLY_SIZE);
    w.U16(OFF_ACCEPTED, accepted ? 1 : 0);
    // Cleared so that old buffer contents are not sent.
    w.U16(SEND_REPLY_RESERVED_OFFSET, 0);
    return SEND_REPLY_SIZE;
}

size_t BuildAck(std::span<uint8_t> buf, uint32_t session, uint32_t ackedSeq) {
    WireWriter w(buf);
    WriteTypeLength(w, MSG_ACK, ACK_SIZE);
    // An acknowledgement has no number of its own; the one it answers travels in the payload. The
    // stamp is final here, so the caller must pass the session.
    StampSeqSession(buf, SEQ_UNSEQUENCED, session);
    w.U32(OFF_ACKED_SEQ, ackedSeq);
    return ACK_SIZE;
}

size_t BuildRateReport(std::span<uint8_t> buf, uint32_t bytesReceived, float rateKps) {
    WireWriter w(buf);
    WriteTypeLength(w, MSG_RATE_REPORT, RATE_REPORT_SIZE);
    w.U32(OFF_BYTES_RECEIVED, bytesReceived);
    w.F32(OFF_RATE, rateKps);
    return RATE_REPORT_SIZE;
}

size_t BuildSetTransport(std::span<uint8_t> buf, uint32_t transport, uint32_t dataPort) {
    WireWriter w(buf);
    WriteTypeLength(w, MSG_SET_TRANSPORT, SET_TRANSPORT_SIZE);
    w.U32(OFF_NEW_TRANSPORT, transport);
    w.U32(OFF_NEW_DATA_PORT, dataPort);
    return SET_TRANSPORT_SIZE;
}

size_t BuildTcpPort(std::span<uint8_t> buf, uint32_t port) {
    WireWriter w(buf);
    WriteTypeLength(w, MSG_TCP_PORT, TCP_PORT_SIZE);
    w.U32(OFF_TCP_PORT, port);
    return TCP_PORT_SIZE;
}

// packetSize is the whole message, its 17-byte head included, and must leave room for at least one
// data byte. The chunk's offset and length stay unset until WriteDataChunk.
void WriteDataHeader(std::span<uint8_t> buf, uint16_t packetSize, uint32_t session) {
    assert(packetSize > DATA_HEAD_SIZE && packetSize <= buf.size());
    WireWriter w(buf);
    WriteTypeLength(w, MSG_DATA, packetSize);
    StampSeqSession(buf, SEQ_UNSEQUENCED, session);
}

// Rewrites only bytes 11 to 16, so the header can serve a whole pass. wLength keeps the packet
// size given to WriteDataHeader, so a shorter chunk needs a header written for its own length.
void WriteDataChunk(std::span<uint8_t> buf, uint32_t offset, uint16_t chunkLen) {
    // A chunk of 1000 bytes needs a buffer of 1017.
    assert(DATA_HEAD_SIZE + chunkLen <= buf.size());
    WireWriter w(buf);
    w.U32(OFF_CHUNK_OFFSET, offset);
    w.U16(OFF_CHUNK_LEN, chunkLen);
}

// Backslash, slash and colon are refused on every platform, because the name comes from a peer
// whose system may differ. Dots are refused only as the whole name: "a..b" passes.
bool IsPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("\\/:") == std::string_view::npos;
}

std::optional<SendRequest> ReadSendRequestAnyName(std::span<const uint8_t> msg) {
    if (msg.size() != SEND_REQUEST_SIZE) return std::nullopt;
    WireReader r(msg);
    // A field that could not be read compares unequal too, so this covers both cases.
    if (r.U16(OFF_MARKER) != SEND_REQUEST_MARKER) return std::nullopt;
    const auto field = r.Bytes(OFF_FILE_NAME, FILE_NAME_FIELD);
    const auto nul = std::find(field.begin(), field.end(), uint8_t{0});
    // Without a NUL the name has no end inside its field, so the request is refused instead of
    // guessing one.
    if (nul == field.end()) return std::nullopt;
    // An empty file leaves nothing to ask for, and the reception would never end.
    const uint32_t size = *r.U32(OFF_FILE_SIZE);
    if (size == 0) return std::nullopt;
    // The name is copied up to the first NUL, so it outlives msg, and whatever follows the NUL in
    // the field is ignored.
    return SendRequest{size, *r.U32(OFF_TRANSPORT), *r.U32(OFF_DATA_PORT),
                       std::string(field.begin(), nul)};
}

// Adds only the name test, so both readers agree on length, marker and size.
std::optional<SendRequest> ReadSendRequest(std::span<const uint8_t> msg) {
    auto request = ReadSendRequestAnyName(msg);
    if (!request || !IsPlainFileName(request->szFileName)) return std::nullopt;
    return request;
}

// Gives the raw 16-bit value, not a bool; BuildSendReply writes 1 or 0.
std::optional<uint16_t> ReadSendReplyAccepted(std::span<const uint8_t> msg) {
    return WireReader(msg).U16(OFF_ACCEPTED);
}

std::optional<uint32_t> ReadAckedSeq(std::span<const uint8_t> msg) {
    return WireReader(msg).U32(OFF_ACKED_SEQ);
}

std::optional<DataChunk> ReadDataChunk(std::span<const uint8_t> msg) {
    WireReader r(msg);
    const auto offset = r.U32(OFF_CHUNK_OFFSET);
    const auto len = r.U16(OFF_CHUNK_LEN);
    // Longer messages pass, which leaves room for a trailer behind the chunk. The length used is
    // wChunkLen, not whatever follows the head.
    if (!offset || !len || msg.size() < DATA_HEAD_SIZE + *len) return std::nullopt;
    // Both spans are views, not copies, so they are good only while the receive buffer is
    // unchanged. The record starts at the offset field: with 1000 data bytes it is 6 + 1000 = 1006
    // long.
    return DataChunk{*offset, *len,
                     r.Bytes(OFF_CHUNK_OFFSET, DATA_HEAD_SIZE - OFF_CHUNK_OFFSET + *len),
                     r.Bytes(DATA_HEAD_SIZE, *len)};
}

// The count is as the peer sent it; CheckLength is what holds it against the message's size.
std::optional<uint32_t> ReadRangeCount(std::span<const uint8_t> msg) {
    return WireReader(msg).U32(OFF_RANGE_COUNT);
}

// Pair i starts at 15 + 8 * i, so pair 2 takes bytes 31 to 38. A pair beyond the bytes gives
// nullopt, but i is not compared with the range count, nor start with end: both are up to the
// caller.
std::optional<std::pair<uint32_t, uint32_t>> ReadRangePair(std::span<const uint8_t> msg,
                                                           uint32_t i) {
    const WireReader r(msg);
    const size_t off = CHUNK_REQUEST_HEAD_SIZE + CHUNK_REQUEST_PAIR_SIZE * size_t{i};
    const auto start = r.U32(off);
    const auto end = r.U32(off + 4);
    if (!start || !end) return std::nullopt;
    return std::pair{*start, *end};
}

std::optional<RateReport> ReadRateReport(std::span<const uint8_t> msg) {
    const WireReader r(msg);
    const auto bytes = r.U32(OFF_BYTES_RECEIVED);
    const auto rate = r.F32(OFF_RATE);
    // All or nothing: a report cut off after its byte count gives no result.
    if (!bytes || !rate) return std::nullopt;
    return RateReport{*bytes, *rate};
}

std::optional<SetTransport> ReadSetTransport(std::span<const uint8_t> msg) {
    const WireReader r(msg);
    const auto transport = r.U32(OFF_NEW_TRANSPORT);
    const auto port = r.U32(OFF_NEW_DATA_PORT);
    if (!transport || !port) return std::nullopt;
    return SetTransport{*transport, *port};
}

// The field is 32 bits wide and is not narrowed here, so the result can be above 65535.
std::optional<uint32_t> ReadTcpPort(std::span<const uint8_t> msg) {
    return WireReader(msg).U32(OFF_TCP_PORT);
}

}  // namespace kv
