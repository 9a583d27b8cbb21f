/*
 * Pins the wire format byte by byte, from the little-endian reader and writer up to whole
 * messages, and then the rules for judging a received message. Builders write into a buffer, and
 * the tests compare it with literal bytes or with a decoder written here, so a mistake shared by
 * the program's reader and writer cannot hide. Readers give nothing for bytes they cannot take.
 * CheckLength judges a message by its size and content, AcceptanceFor by its type and the
 * session's state, and PackChunkRequests splits a list of ranges over several messages.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/BigFileMessages.h"
#include "protocol/FastMessages.h"
#include "protocol/MessageTable.h"
#include "protocol/Messages.h"
#include "protocol/SealedName.h"
#include "protocol/SetMessages.h"
#include "protocol/Widths.h"
#include "protocol/Wire.h"
#include "transfer/RangeList.h"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

// Independent of the reader under test: little-endian by hand.
uint32_t Le(const Bytes& b, size_t off, size_t n) {
    uint32_t v = 0;
    // The byte at off is the lowest: 0x22 0x33 gives 0x3322. An offset past the end makes at()
    // throw, which fails the test. At most four bytes fit the result.
    for (size_t i = 0; i < n; ++i) v |= uint32_t{b.at(off + i)} << (8 * i);
    return v;
}

TEST(Wire, WritesAndReadsLittleEndianAtOffsets) {
    // The 0xAA filling shows whether a write runs over: the last byte is never written and must
    // keep it. The fields at 1, 3 and 7 also lie at odd offsets, so the code cannot count on
    // alignment.
    Bytes buf(12, 0xAA);
    WireWriter w(buf);
    w.U8(0, 0x11);
    w.U16(1, 0x3322);
    w.U32(3, 0x77665544);
    w.F32(7, 1.5f);  // 0x3FC00000
    EXPECT_EQ(buf, (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x00, 0x00, 0xC0, 0x3F, 0xAA}));
    WireReader r(buf);
    EXPECT_EQ(r.Size(), 12u);
    EXPECT_EQ(r.U8(0), 0x11);
    EXPECT_EQ(r.U16(1), 0x3322);
    EXPECT_EQ(r.U32(3), 0x77665544u);
    EXPECT_EQ(r.F32(7), 1.5f);
    EXPECT_EQ(r.Bytes(10, 2).size(), 2u);
}

TEST(Wire, ReadsOutsideTheBufferGiveNothing) {
    const Bytes buf(8, 1);
    WireReader r(buf);
    EXPECT_FALSE(r.U8(8));
    // The offset 7 is inside the 8 bytes, but the second byte of the value is not. Likewise a
    // 32-bit read fits at 4 and fails at 5.
    EXPECT_FALSE(r.U16(7));
    EXPECT_FALSE(r.U32(5));
    // SIZE_MAX - 1 plus 4 wraps round to 2, so a bounds check that adds offset and length would
    // let this through. The length SIZE_MAX below tries the same with Bytes.
    EXPECT_FALSE(r.F32(SIZE_MAX - 1));
    EXPECT_TRUE(r.U32(4));
    EXPECT_TRUE(r.Bytes(7, 2).empty());
    EXPECT_TRUE(r.Bytes(1, SIZE_MAX).empty());
    EXPECT_EQ(r.Bytes(8, 0).size(), 0u);
}

TEST(Messages, HeaderStampAndRead) {
    Bytes msg(HEADER_SIZE);
    EXPECT_EQ(BuildHeaderOnly(msg, MSG_PASS_DONE), HEADER_SIZE);
    // Building a message fills in the type and length; sequence number and session are stamped
    // separately, at offsets 3 and 7.
    StampSeqSession(msg, 0x04030201, 0x0D0C0B0A);
    EXPECT_EQ(msg, (Bytes{33, 11, 0, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D}));
    const auto h = ReadHeader(msg);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->bType, MSG_PASS_DONE);
    EXPECT_EQ(h->wLength, 11);
    EXPECT_EQ(h->nSeq, 0x04030201u);
    EXPECT_EQ(h->nSession, 0x0D0C0B0Au);
    // Ten bytes are one short of a header.
    EXPECT_FALSE(ReadHeader(std::span(msg).first(10)));
}

TEST(Messages, HeaderOnlyTypes) {
    for (MessageType t : {MSG_SOUND, MSG_COMPLETE, MSG_PASS_DONE, MSG_PASS_START, MSG_CLOSE}) {
        // Filled with 0xEE so that a field the builder forgot could not pass as a zero.
        Bytes msg(HEADER_SIZE, 0xEE);
        EXPECT_EQ(BuildHeaderOnly(msg, t), 11u);
        EXPECT_EQ(msg[0], t);
        EXPECT_EQ(Le(msg, 1, 2), 11u);
        EXPECT_EQ(CheckLength(msg), LengthVerdict::Ok);
    }
}

TEST(Messages, SendRequestLayout) {
    Bytes msg(SEND_REQUEST_SIZE, 0xEE);
    EXPECT_EQ(BuildSendRequest(msg, 123456789, 1, 40001, "report.pdf"), 281u);
    EXPECT_EQ(msg[0], MSG_SEND_REQUEST);
    EXPECT_EQ(Le(msg, 1, 2), 281u);
    EXPECT_EQ(Le(msg, 11, 4), 123456789u);
    EXPECT_EQ(Le(msg, 15, 4), 1u);
    EXPECT_EQ(Le(msg, 19, 4), 40001u);
    EXPECT_EQ(std::string(msg.begin() + 23, msg.begin() + 33), "report.pdf");
    // The rest of the name field, up to the marker at 279, must be cleared by the builder, because
    // the buffer started out as 0xEE. Stale memory would otherwise go out on the wire.
    for (size_t i = 33; i < 279; ++i) ASSERT_EQ(msg[i], 0) << i;
    EXPECT_EQ(Le(msg, 279, 2), 1u);

    const auto req = ReadSendRequest(msg);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->nFileSize, 123456789u);
    EXPECT_EQ(req->nTransport, 1u);
    EXPECT_EQ(req->nDataPort, 40001u);
    EXPECT_EQ(req->szFileName, "report.pdf");
}

TEST(Messages, SendRequestCutsLongNamesTo255Bytes) {
    Bytes msg(SEND_REQUEST_SIZE);
    BuildSendRequest(msg, 1, 0, 2, std::string(300, 'x'));
    // The field holds 256 bytes from offset 23, and the last of them is kept for the NUL: 255
    // bytes of name end at 277 and the NUL stands at 278.
    EXPECT_EQ(msg[23 + 254], 'x');
    EXPECT_EQ(msg[23 + 255], 0);
    const auto req = ReadSendRequest(msg);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->szFileName, std::string(255, 'x'));
}

TEST(Messages, SendRequestTests) {
    // Gives a well-formed request for the name; the cases below then damage one property of it at
    // a time.
    const auto make = [](const std::string& name) {
        Bytes msg(SEND_REQUEST_SIZE);
        BuildSendRequest(msg, 10, 0, 2, name);
        return msg;
    };
    struct Case {
        const char* what;
        Bytes msg;
        bool ok;
    };
    Bytes longer = make("a.txt");
    longer.push_back(0);
    Bytes shorter = make("a.txt");
    shorter.pop_back();
    Bytes marker2 = make("a.txt");
    marker2[279] = 2;
    Bytes noNul = make("a.txt");
    // Covers all 256 bytes of the field, leaving no room for a terminator.
    std::fill(noNul.begin() + 23, noNul.begin() + 279, 'n');
    Bytes nulInFiller = make("a.txt");
    nulInFiller[278] = 'z';  // the filler after the NUL is not looked at
    // Names made up of dots are refused only when they are exactly "." or "..". Separators and
    // colons are refused, since the name must stand for a single file.
    const Case cases[] = {
        {"plain", make("a.txt"), true},
        {"three dots", make("..."), true},
        {"leading dot", make(".profile"), true},
        {"282 bytes", longer, false},
        {"280 bytes", shorter, false},
        {"marker 2", marker2, false},
        {"no NUL", noNul, false},
        {"filler", nulInFiller, true},
        {"empty", make(""), false},
        {"slash", make("dir/a.txt"), false},
        {"backslash", make("dir\\a.txt"), false},
        {"colon", make("c:a.txt"), false},
        {"dot", make("."), false},
        {"dot dot", make(".."), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadSendRequest(c.msg).has_value(), c.ok) << c.what;
        // The reader and the length check have to agree on every case. A request that fails is
        // dropped, where the other known types get the verdict Bad for a wrong length.
        EXPECT_EQ(CheckLength(c.msg), c.ok ? LengthVerdict::Ok : LengthVerdict::Drop) << c.what;
    }
}

TEST(Messages, SmallPayloadLayouts) {
    Bytes reply(SEND_REPLY_SIZE, 0xEE);
    EXPECT_EQ(BuildSendReply(reply, true), 15u);
    // The eight 0xEE bytes at offsets 3 to 10 are the sequence number and session, which this
    // builder leaves for the stamp.
    EXPECT_EQ(reply,
              (Bytes{28, 15, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 1, 0, 0, 0}));
    EXPECT_EQ(ReadSendReplyAccepted(reply), 1);
    // Built over the accepted reply, so the 1 must really be overwritten.
    BuildSendReply(reply, false);
    EXPECT_EQ(ReadSendReplyAccepted(reply), 0);

    Bytes ack(ACK_SIZE);
    // Unlike the others, an acknowledgement gets its session from the builder and carries
    // 0xFFFFFFFF as its own sequence number. The number being acknowledged is the payload at
    // offset 11.
    EXPECT_EQ(BuildAck(ack, 0x44332211, 0x08070605), 15u);
    EXPECT_EQ(ack, (Bytes{30, 15, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8}));
    EXPECT_EQ(ReadAckedSeq(ack), 0x08070605u);

    Bytes rate(RATE_REPORT_SIZE);
    EXPECT_EQ(BuildRateReport(rate, 0x01020304, 1.5f), 19u);
    EXPECT_EQ(rate[0], MSG_RATE_REPORT);
    EXPECT_EQ(Le(rate, 1, 2), 19u);
    EXPECT_EQ(Le(rate, 11, 4), 0x01020304u);
    // The bit pattern of 1.5f as a 32-bit IEEE float.
    EXPECT_EQ(Le(rate, 15, 4), 0x3FC00000u);
    EXPECT_EQ(ReadRateReport(rate)->nBytesReceived, 0x01020304u);
    EXPECT_EQ(ReadRateReport(rate)->fRateKps, 1.5f);

    Bytes transport(SET_TRANSPORT_SIZE);
    EXPECT_EQ(BuildSetTransport(transport, 1, 0xBEEF), 19u);
    EXPECT_EQ(transport[0], MSG_SET_TRANSPORT);
    EXPECT_EQ(Le(transport, 1, 2), 19u);
    EXPECT_EQ(Le(transport, 11, 4), 1u);
    EXPECT_EQ(Le(transport, 15, 4), 0xBEEFu);  // ports as they stand, no byte swap
    EXPECT_EQ(ReadSetTransport(transport)->nTransport, 1u);
    EXPECT_EQ(ReadSetTransport(transport)->nDataPort, 0xBEEFu);

    Bytes port(TCP_PORT_SIZE);
    EXPECT_EQ(BuildTcpPort(port, 0x1234), 15u);
    EXPECT_EQ(port[0], MSG_TCP_PORT);
    EXPECT_EQ(Le(port, 1, 2), 15u);
    EXPECT_EQ(Le(port, 11, 4), 0x1234u);
    EXPECT_EQ(ReadTcpPort(port), 0x1234u);
}

TEST(Messages, ReadersOfShortMessagesReadNothing) {
    // One byte longer than a header, so the 32-bit field at offset 11 has begun but is not whole.
    // Readers must give nothing here and not a value made from part of it.
    const Bytes msg{30, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    EXPECT_EQ(ReadAckedSeq(msg), std::nullopt);
    EXPECT_EQ(ReadSendReplyAccepted(msg), std::nullopt);
    EXPECT_EQ(ReadRangeCount(msg), std::nullopt);
    EXPECT_EQ(ReadRangePair(msg, 0), std::nullopt);
    // Pair i starts at 15 + 8 * i. Computed in 32 bits, this index would wrap to offset 7, which
    // is inside the buffer.
    EXPECT_EQ(ReadRangePair(msg, 0xFFFFFFFF), std::nullopt);
    EXPECT_EQ(ReadRateReport(msg), std::nullopt);
    EXPECT_EQ(ReadSetTransport(msg), std::nullopt);
    EXPECT_EQ(ReadTcpPort({}), std::nullopt);
}

TEST(Messages, DataLayout) {
    std::array<uint8_t, MAX_MESSAGE> buf{};
    // The header is written once for the full packet of 1024 bytes, and the chunk's offset and
    // length are written after it at 11 and 15. The data starts at 17.
    WriteDataHeader(buf, 1024, 0xA1B2C3D4);
    WriteDataChunk(buf, 0x00100000, 3);
    buf[17] = 'x';
    buf[18] = 'y';
    buf[19] = 'z';
    // Only 20 of the 1024 bytes are in use. A data message may be longer than its chunk needs, so
    // the reader goes by the chunk length and not by the size of the message.
    const Bytes msg(buf.begin(), buf.begin() + 1024);
    EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 20),
              (Bytes{29,   0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xD4, 0xC3, 0xB2,
                     0xA1, 0x00, 0x00, 0x10, 0x00, 3,    0,    'x',  'y',  'z'}));
    const auto chunk = ReadDataChunk(msg);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->nOffset, 0x00100000u);
    EXPECT_EQ(chunk->wChunkLen, 3);
    // The record is the offset, the length and the data together, 4 + 2 + 3 = 9 bytes. Both spans
    // point into the message itself, so the message must outlive the chunk read from it.
    EXPECT_EQ(chunk->record.data(), msg.data() + 11);
    EXPECT_EQ(chunk->record.size(), 9u);
    EXPECT_EQ(chunk->data.data(), msg.data() + 17);
    EXPECT_EQ(chunk->data.size(), 3u);
}

// A message of type t and l bytes, zero but for the given uint32 at 11 and uint16 at 15.
Bytes Sized(uint8_t t, size_t l, uint32_t at11 = 0, uint16_t at15 = 0) {
    // The header's length field stays 0, so the verdicts in these tests depend on the number of
    // bytes passed and not on what the message claims.
    Bytes msg(l);
    WireWriter w(msg);
    w.U8(0, t);
    // The two fields are written only if the message has room for them, which lets a test ask for
    // sizes that cut them off.
    if (l >= 15) w.U32(11, at11);
    if (l >= 17) w.U16(15, at15);
    return msg;
}

TEST(Messages, LengthTestsAtTheirBounds) {
    struct Case {
        const char* what;
        Bytes msg;
        LengthVerdict verdict;
    };
    const auto OK = LengthVerdict::Ok, BAD = LengthVerdict::Bad, DROP = LengthVerdict::Drop;
    // Data needs 17 bytes plus its chunk, so 4096 bytes can carry 4079. A chunk request needs 15 +
    // 8 * n bytes: 126 ranges take 1023 and fit in 1024, while 127 take 1031. The count 0xFFFFFFFF
    // would give 7 in 32-bit arithmetic and seem to fit. Unknown types and messages shorter than a
    // header are dropped, while a known type of the wrong size is Bad, save for the send request.
    const Case cases[] = {
        {"sound 11", Sized(MSG_SOUND, 11), OK},
        {"close 4096", Sized(MSG_CLOSE, 4096), OK},
        {"reply 15", Sized(MSG_SEND_REPLY, 15), OK},
        {"reply 14", Sized(MSG_SEND_REPLY, 14), BAD},
        {"reply 16", Sized(MSG_SEND_REPLY, 16), BAD},
        {"ack 15", Sized(MSG_ACK, 15), OK},
        {"ack 14", Sized(MSG_ACK, 14), BAD},
        {"ack 16", Sized(MSG_ACK, 16), BAD},
        {"tcp port 15", Sized(MSG_TCP_PORT, 15), OK},
        {"tcp port 14", Sized(MSG_TCP_PORT, 14), BAD},
        {"tcp port 16", Sized(MSG_TCP_PORT, 16), BAD},
        {"rate 19", Sized(MSG_RATE_REPORT, 19), OK},
        {"rate 18", Sized(MSG_RATE_REPORT, 18), BAD},
        {"rate 20", Sized(MSG_RATE_REPORT, 20), BAD},
        {"transport 19", Sized(MSG_SET_TRANSPORT, 19), OK},
        {"transport 18", Sized(MSG_SET_TRANSPORT, 18), BAD},
        {"transport 20", Sized(MSG_SET_TRANSPORT, 20), BAD},
        {"data 17, no bytes", Sized(MSG_DATA, 17), OK},
        {"data 16", Sized(MSG_DATA, 16), BAD},
        {"data 117 for 100", Sized(MSG_DATA, 117, 0, 100), OK},
        {"data 116 for 100", Sized(MSG_DATA, 116, 0, 100), BAD},
        {"data 4096 for 4079", Sized(MSG_DATA, 4096, 0, 4079), OK},
        {"data 4096 for 65535", Sized(MSG_DATA, 4096, 0, 65535), BAD},
        {"request 15, 0 ranges", Sized(MSG_CHUNK_REQUEST, 15, 0), OK},
        {"request 14", Sized(MSG_CHUNK_REQUEST, 14), BAD},
        {"request 31, 2 ranges", Sized(MSG_CHUNK_REQUEST, 31, 2), OK},
        {"request 30, 2 ranges", Sized(MSG_CHUNK_REQUEST, 30, 2), BAD},
        {"request 1024, 126 ranges", Sized(MSG_CHUNK_REQUEST, 1024, 126), OK},
        {"request 1024, 127 ranges", Sized(MSG_CHUNK_REQUEST, 1024, 127), BAD},
        {"request count overflow", Sized(MSG_CHUNK_REQUEST, 4096, 0xFFFFFFFF), BAD},
        {"send request 281", Sized(MSG_SEND_REQUEST, 281), DROP},  // no marker, no name
        {"type 36", Sized(36, 11), DROP},
        {"type 25", Sized(25, 15), DROP},
        {"type 40", Sized(40, 15), DROP},
        {"under a header", Sized(MSG_SOUND, 10), DROP},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckLength(c.msg), c.verdict) << c.what;
}

// The sealed name: what a sender builds reads back; a name that is empty, has a NUL or is longer
// than the request's field could hold is no message of a sender.
TEST(Messages, SealedNameReadsBackWithinTheNameFieldsBounds) {
    // Large enough for the longest name tried below, which is one byte shorter than the field of
    // the send request, where that byte is the NUL.
    Bytes buf(FILE_NAME_HEAD_SIZE + FILE_NAME_FIELD);
    for (const std::string& name : {std::string("a"), std::string("report.pdf"),
                                    std::string(FILE_NAME_FIELD - 1, 'n'), std::string("top/")}) {
        // The name has no terminator on the wire. Its length follows from the size of the message,
        // so the span must be cut to exactly the bytes built.
        const size_t n = BuildFileName(buf, {0x0102030405060708ull, name});
        const std::span<const uint8_t> msg(buf.data(), n);
        EXPECT_EQ(CheckLength(msg), LengthVerdict::Ok) << name;
        const auto read = ReadFileName(msg);
        ASSERT_TRUE(read) << name;
        EXPECT_EQ(read->strName, name);
        EXPECT_EQ(read->nMtimeNs, 0x0102030405060708ull);
    }
    Bytes nul(FILE_NAME_HEAD_SIZE + 3);
    BuildFileName(nul, {0, "abc"});
    // Puts a NUL in the middle of "abc". A reader that took the name as a C string would see just
    // "a".
    nul[FILE_NAME_HEAD_SIZE + 1] = 0;
    // In order: no name at all, a name as long as the whole field, the NUL from above, and a
    // message that ends before its fixed part is complete.
    const Bytes cases[] = {Sized(MSG_FILE_NAME, FILE_NAME_HEAD_SIZE),
                           Sized(MSG_FILE_NAME, FILE_NAME_HEAD_SIZE + FILE_NAME_FIELD), nul,
                           Sized(MSG_FILE_NAME, 12)};
    for (const Bytes& msg : cases) {
        EXPECT_FALSE(ReadFileName(msg)) << msg.size() << " bytes";
        EXPECT_EQ(CheckLength(msg), LengthVerdict::Bad) << msg.size() << " bytes";
    }
}

TEST(Messages, AcceptanceMatrix) {
    using S = SessionState;
    // Per type: the states that accept it (A), those that acknowledge and ignore it (K) and
    // those that acknowledge only a repeat of a message already taken (R).
    struct Row {
        // A state in neither set means drop, unless the table of repeats names it.
        std::set<S> accept, ackIgnore;
    };
    // The fast lane's sequenced types: a repeat is acknowledged wherever the session stands.
    const auto repeatedOutside = [](S taking) {
        // The ready state is left out, so there even a repeat is dropped. The state that takes the
        // message is removed because the message is accepted there.
        std::set<S> states = {STATE_ASKING,  STATE_RECEIVING, STATE_SENDING,
                              STATE_CLOSING, STATE_PROMPT,    STATE_WAITING};
        states.erase(taking);
        return states;
    };
    // Kept apart from the rows because the send request and the fast lane's types share this
    // behaviour. A lost acknowledgement makes the peer send again, perhaps after the session has
    // moved on, and the repeat must still be answered.
    const std::map<int, std::set<S>> ackRepeat = {
        {MSG_SEND_REQUEST,
         {STATE_ASKING, STATE_RECEIVING, STATE_SENDING, STATE_CLOSING, STATE_PROMPT,
          STATE_WAITING}},
        {kv::MSG_FILE_DIGEST, repeatedOutside(STATE_RECEIVING)},
        {kv::MSG_DATA64, repeatedOutside(STATE_RECEIVING)},
        {kv::MSG_CHUNK_REQUEST64, repeatedOutside(STATE_SENDING)},
        {kv::MSG_RATE_REPORT64, repeatedOutside(STATE_SENDING)},
        {kv::MSG_SET_STATEMENT, repeatedOutside(STATE_PROMPT)},
        {kv::MSG_SET_DIGESTS, repeatedOutside(STATE_RECEIVING)},
        {kv::MSG_FILE_NAME, repeatedOutside(STATE_PROMPT)},
    };
    // The expected table, written out by hand so that a change to the program's own table has to
    // be made here as well. Type 36 has a row with nothing in it and is dropped in every state.
    const std::map<int, Row> rows = {
        {MSG_SOUND, {{STATE_RECEIVING, STATE_SENDING}, {}}},
        {MSG_SEND_REQUEST, {{STATE_READY}, {}}},
        {MSG_SEND_REPLY,
         {{STATE_ASKING}, {STATE_RECEIVING, STATE_SENDING, STATE_CLOSING, STATE_PROMPT}}},
        {MSG_DATA, {{STATE_RECEIVING}, {}}},
        {MSG_ACK,
         {{STATE_ASKING, STATE_RECEIVING, STATE_SENDING, STATE_CLOSING, STATE_PROMPT}, {}}},
        {MSG_COMPLETE, {{STATE_SENDING}, {}}},
        {MSG_CHUNK_REQUEST, {{STATE_SENDING}, {}}},
        {MSG_PASS_DONE, {{STATE_RECEIVING}, {}}},
        {MSG_PASS_START, {{STATE_SENDING}, {}}},
        {MSG_RATE_REPORT, {{STATE_SENDING}, {}}},
        {36, {{}, {}}},
        {MSG_CLOSE,
         {{STATE_ASKING, STATE_RECEIVING, STATE_SENDING, STATE_CLOSING, STATE_PROMPT}, {}}},
        {MSG_SET_TRANSPORT, {{STATE_RECEIVING}, {}}},
        {MSG_TCP_PORT, {{STATE_ASKING, STATE_SENDING}, {}}},
        {kv::MSG_FEEDBACK, {{STATE_SENDING}, {}}},
        {kv::MSG_FILE_DIGEST, {{STATE_RECEIVING}, {}}},
        {kv::MSG_DATA64, {{STATE_RECEIVING}, {}}},
        {kv::MSG_CHUNK_REQUEST64, {{STATE_SENDING}, {}}},
        {kv::MSG_RATE_REPORT64, {{STATE_SENDING}, {}}},
        {kv::MSG_SET_STATEMENT, {{STATE_PROMPT}, {}}},
        {kv::MSG_SET_DIGESTS, {{STATE_RECEIVING}, {}}},
        {kv::MSG_FILE_NAME, {{STATE_PROMPT}, {}}},
    };
    for (const auto& [type, row] : rows) {
        for (int s = 0; s < SESSION_STATE_COUNT; ++s) {
            const auto state = static_cast<S>(s);
            // The sets are asked in this order. A send reply is accepted while asking and
            // acknowledged but ignored while receiving; a send request is accepted when ready, and
            // while sending only its repeat is acknowledged; data that arrives while sending is
            // dropped.
            const Acceptance want = row.accept.count(state)      ? Acceptance::Accept
                                    : row.ackIgnore.count(state) ? Acceptance::AckIgnore
                                    : ackRepeat.count(type) && ackRepeat.at(type).count(state)
                                        ? Acceptance::AckRepeat
                                        : Acceptance::Drop;
            EXPECT_EQ(AcceptanceFor(static_cast<uint8_t>(type), state), want)
                << "type " << type << " state " << s;
        }
    }
    // Types without a row of their own are dropped whatever the state.
    for (int type : {0, 25, 48, 255}) {
        for (int s = 0; s < SESSION_STATE_COUNT; ++s) {
            EXPECT_EQ(AcceptanceFor(static_cast<uint8_t>(type), static_cast<S>(s)),
                      Acceptance::Drop);
        }
    }
    // Values that are no state of a session must give Drop too, and not a lookup outside the
    // table.
    for (int s : {-1, 8, 1000}) {
        EXPECT_EQ(AcceptanceFor(MSG_ACK, static_cast<S>(s)), Acceptance::Drop) << s;
    }
}

// What came out of one packing run: size and range count for each message, and the pairs of all
// messages joined in the order sent.
struct Packed {
    std::vector<size_t> lengths;
    std::vector<uint32_t> counts;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
};

Packed Pack(size_t ranges, uint32_t packetSize) {
    CRangeList list;
    // The ranges are 0 to 5, 10 to 15 and so on, with gaps between them, so the list has no
    // neighbours to join and keeps the number asked for.
    for (uint32_t i = 0; i < ranges; ++i) list.AddRange(i * 10, i * 10 + 5);
    Packed out;
    PackChunkRequests(kv::RangesOf(list.GetHead()), kv::Offsets::Bits32, packetSize,
                      [&](std::span<const uint8_t> msg) {
                          // The checks run inside the callback, on each message as it is handed
                          // over, and only the results are kept.
                          const Bytes m(msg.begin(), msg.end());
                          EXPECT_EQ(m[0], MSG_CHUNK_REQUEST);
                          EXPECT_EQ(Le(m, 1, 2), m.size());
                          EXPECT_EQ(CheckLength(msg), LengthVerdict::Ok);
                          const uint32_t n = *ReadRangeCount(msg);
                          for (uint32_t i = 0; i < n; ++i)
                              out.pairs.push_back(*ReadRangePair(msg, i));
                          // A full message is sent at the packet size even if the pairs end
                          // earlier: 126 pairs end at byte 1023, and the one byte left of 1024
                          // must be zero. A message that is not full ends right after its last
                          // pair.
                          if (m.size() == packetSize) {
                              for (size_t i = 15 + 8 * n; i < m.size(); ++i)
                                  EXPECT_EQ(m[i], 0) << "filler " << i;
                          }
                          out.lengths.push_back(m.size());
                          out.counts.push_back(n);
                      });
    // No range may be lost, repeated or moved when the list is split over messages.
    EXPECT_EQ(out.pairs.size(), ranges);
    for (uint32_t i = 0; i < out.pairs.size(); ++i) {
        EXPECT_EQ(out.pairs[i], std::make_pair(i * 10, i * 10 + 5)) << "pair " << i;
    }
    return out;
}

TEST(Messages, PackChunkRequests) {
    struct Case {
        size_t ranges;
        uint32_t packetSize;
        std::vector<size_t> lengths;
        std::vector<uint32_t> counts;
    };
    // A packet holds (size - 15) / 8 pairs, rounded down: 126 for 1024, 30 for 256 and 510 for
    // 4096. So 300 ranges make 126 + 126 + 48, and the last message has 15 + 8 * 48 = 399 bytes.
    // An empty list sends no message at all.
    const Case cases[] = {
        {0, 1024, {}, {}},
        {1, 1024, {23}, {1}},
        {126, 1024, {1024}, {126}},
        {127, 1024, {1024, 23}, {126, 1}},
        {300, 1024, {1024, 1024, 399}, {126, 126, 48}},
        {61, 256, {256, 256, 23}, {30, 30, 1}},
        {510, 4096, {4096}, {510}},
        {2, 23, {23, 23}, {1, 1}},  // the smallest packet that holds a pair
    };
    for (const auto& c : cases) {
        const Packed p = Pack(c.ranges, c.packetSize);
        EXPECT_EQ(p.lengths, c.lengths) << c.ranges << " ranges";
        EXPECT_EQ(p.counts, c.counts) << c.ranges << " ranges";
    }
}

}  // namespace
}  // namespace kv
