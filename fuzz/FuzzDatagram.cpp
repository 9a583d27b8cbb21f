// Any bytes, as a datagram in every state, through the receive-side checks and readers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/BigFileMessages.h"
#include "protocol/MessageTable.h"
#include "protocol/Messages.h"
#include "protocol/SealedName.h"
#include "protocol/SessionState.h"
#include "protocol/SetMessages.h"

namespace {

void Require(bool ok) {
    if (!ok) __builtin_trap();
}

void ReadAccepted(std::span<const uint8_t> msg) {
    switch (msg[0]) {
        case MSG_SEND_REQUEST:
            Require(kv::ReadSendRequest(msg).has_value());
            break;
        case MSG_SEND_REPLY:
            (void)kv::ReadSendReplyAccepted(msg);
            break;
        case MSG_ACK:
            (void)kv::ReadAckedSeq(msg);
            break;
        case MSG_DATA: {
            const auto chunk = kv::ReadDataChunk(msg);
            Require(chunk.has_value());
            Require(chunk->data.size() == chunk->wChunkLen);
            Require(chunk->data.data() + chunk->data.size() <= msg.data() + msg.size());
            break;
        }
        case MSG_CHUNK_REQUEST: {
            const uint32_t n = kv::ReadRangeCount(msg).value_or(0);
            for (uint32_t i = 0; i < n; ++i) (void)kv::ReadRangePair(msg, i);
            break;
        }
        case MSG_RATE_REPORT:
            (void)kv::ReadRateReport(msg);
            break;
        case MSG_SET_TRANSPORT:
            (void)kv::ReadSetTransport(msg);
            break;
        case MSG_TCP_PORT:
            (void)kv::ReadTcpPort(msg);
            break;
        default:
            break;
    }
}

// The fast lane's big-file messages, whatever the state: their readers alone guard them.
void ReadBigFile(std::span<const uint8_t> msg) {
    (void)kv::ReadFileDigest(msg);
    if (const auto chunk = kv::ReadData64(msg)) {
        Require(chunk->data.size() == chunk->wChunkLen);
        Require(chunk->data.data() + chunk->data.size() <= msg.data() + msg.size());
    }
    const uint32_t n = kv::ReadRangeCount64(msg).value_or(0);
    for (uint32_t i = 0; i < n; ++i) Require(kv::ReadRangePair64(msg, i).has_value());
    (void)kv::ReadRateReport64(msg);
    (void)kv::ReadOfferedFile(msg);
}

// A piece of a set's statement: what it carries lies inside the message and the statement.
void ReadSetStatement(std::span<const uint8_t> msg) {
    const auto part = kv::ReadSetStatementPart(msg);
    if (!part) return;
    Require(part->bytes.data() + part->bytes.size() <= msg.data() + msg.size());
    Require(part->nTotalLen <= kv::MAX_SET_STATEMENT);
    Require(part->bytes.size() <= part->nTotalLen - part->nOffset);
    (void)kv::ReadSendRequestAnyName(msg);
}

// A set's digests: whole ones, inside the message.
void ReadSetDigests(std::span<const uint8_t> msg) {
    const auto part = kv::ReadSetDigests(msg);
    if (!part) return;
    Require(!part->digests.empty() && part->digests.size() % kv::SET_DIGEST_SIZE == 0);
    Require(part->digests.data() + part->digests.size() == msg.data() + msg.size());
}

// A sealed name fits the request's name field it stands in for.
void ReadSealedName(std::span<const uint8_t> msg) {
    const auto name = kv::ReadFileName(msg);
    if (!name) return;
    Require(!name->strName.empty() && name->strName.size() < kv::FILE_NAME_FIELD);
    Require(name->strName.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> msg(data, size);
    ReadBigFile(msg);
    ReadSetStatement(msg);
    ReadSetDigests(msg);
    ReadSealedName(msg);
    const auto header = kv::ReadHeader(msg);
    if (!header || header->wLength > size) return 0;
    for (int s = 0; s <= SESSION_STATE_COUNT; ++s) {  // one past the last state as well
        if (kv::AcceptanceFor(header->bType, static_cast<SessionState>(s)) ==
            kv::Acceptance::Drop) {
            continue;
        }
        if (kv::CheckLength(msg) == kv::LengthVerdict::Ok) ReadAccepted(msg);
    }
    return 0;
}
