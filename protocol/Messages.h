#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

enum MessageType : uint8_t {
    MSG_SOUND = 26,
    MSG_SEND_REQUEST = 27,
    MSG_SEND_REPLY = 28,
    MSG_DATA = 29,
    MSG_ACK = 30,
    MSG_COMPLETE = 31,
    MSG_CHUNK_REQUEST = 32,
    MSG_PASS_DONE = 33,
    MSG_PASS_START = 34,
    MSG_RATE_REPORT = 35,
    MSG_CLOSE = 37,
    MSG_SET_TRANSPORT = 38,
    MSG_TCP_PORT = 39,
};

// Message layouts. Every message starts with the 11-byte header: bType at 0, wLength at 1,
// nSeq at 3, nSession at 7; all integers little-endian. Messages are read in place.
namespace kv {

constexpr size_t HEADER_SIZE = 11;
constexpr size_t MAX_MESSAGE = 4096;  // the size of every receive buffer
constexpr size_t SEND_REQUEST_SIZE = 281;
constexpr size_t SEND_REPLY_SIZE = 15;
constexpr size_t ACK_SIZE = 15;
constexpr size_t RATE_REPORT_SIZE = 19;
constexpr size_t SET_TRANSPORT_SIZE = 19;
constexpr size_t TCP_PORT_SIZE = 15;
constexpr size_t DATA_HEAD_SIZE = 17;           // header, nOffset, wChunkLen; abData follows
constexpr size_t CHUNK_REQUEST_HEAD_SIZE = 15;  // header, nRangeCount; 8-byte pairs follow
constexpr size_t CHUNK_REQUEST_PAIR_SIZE = 8;
constexpr size_t FILE_NAME_FIELD = 256;
// Where the two filler areas the fast lane uses begin: szFileName and wReserved.
constexpr size_t SEND_REQUEST_NAME_OFFSET = 23;
constexpr size_t SEND_REPLY_RESERVED_OFFSET = 13;
constexpr uint32_t SEQ_UNSEQUENCED = 0xFFFFFFFF;
// The largest file a 32-bit size holds, one byte short of 4 GiB.
constexpr uint64_t MAX_FILE_SIZE = 0xFFFFFFFF;

struct MessageHeader {
    uint8_t bType;
    uint16_t wLength;
    uint32_t nSeq;
    uint32_t nSession;
};

std::optional<MessageHeader> ReadHeader(std::span<const uint8_t> msg);  // nullopt below 11 bytes
void StampSeqSession(std::span<uint8_t> msg, uint32_t seq, uint32_t session);

class WireWriter;
// bType and wLength, the fields every builder of a message writes first.
void WriteTypeLength(WireWriter& w, uint8_t type, size_t length);

// Builders write bType, wLength and the payload (nSeq and nSession are stamped by the sender,
// except for BuildAck, which builds the whole message) and return the message's length.
size_t BuildHeaderOnly(std::span<uint8_t> buf, MessageType type);  // SOUND, COMPLETE, PASS_*, CLOSE
// The name is cut to 255 bytes; the rest of its field is zero.
size_t BuildSendRequest(std::span<uint8_t> buf, uint32_t fileSize, uint32_t transport,
                        uint32_t dataPort, std::string_view fileName);
size_t BuildSendReply(std::span<uint8_t> buf, bool accepted);
size_t BuildAck(std::span<uint8_t> buf, uint32_t session, uint32_t ackedSeq);
size_t BuildRateReport(std::span<uint8_t> buf, uint32_t bytesReceived, float rateKps);
size_t BuildSetTransport(std::span<uint8_t> buf, uint32_t transport, uint32_t dataPort);
size_t BuildTcpPort(std::span<uint8_t> buf, uint32_t port);
// MSG_DATA is built once per pass (header, seq unsequenced) and then per chunk; the caller puts
// the chunk's bytes at DATA_HEAD_SIZE.
void WriteDataHeader(std::span<uint8_t> buf, uint16_t packetSize, uint32_t session);
void WriteDataChunk(std::span<uint8_t> buf, uint32_t offset, uint16_t chunkLen);

// Readers take a message that passed CheckLength; nullopt where its bytes do not hold the field.
struct SendRequest {
    uint32_t nFileSize;
    uint32_t nTransport;
    uint32_t nDataPort;
    std::string szFileName;
};
// A name a file can be saved under as it stands: not empty, no directory part, no drive.
bool IsPlainFileName(std::string_view name);
// nullopt unless the length, the marker, a plain file name and a non-zero size all check out.
std::optional<SendRequest> ReadSendRequest(std::span<const uint8_t> msg);
// The same with any name: a request that offers a set carries a name nothing is saved under.
std::optional<SendRequest> ReadSendRequestAnyName(std::span<const uint8_t> msg);
std::optional<uint16_t> ReadSendReplyAccepted(std::span<const uint8_t> msg);
std::optional<uint32_t> ReadAckedSeq(std::span<const uint8_t> msg);

struct DataChunk {
    uint32_t nOffset;
    uint16_t wChunkLen;
    std::span<const uint8_t> record;  // nOffset through the last data byte: a scratch record
    std::span<const uint8_t> data;
};
std::optional<DataChunk> ReadDataChunk(std::span<const uint8_t> msg);  // nullopt if too short

std::optional<uint32_t> ReadRangeCount(std::span<const uint8_t> msg);
std::optional<std::pair<uint32_t, uint32_t>> ReadRangePair(std::span<const uint8_t> msg,
                                                           uint32_t i);

struct RateReport {
    uint32_t nBytesReceived;
    float fRateKps;
};
std::optional<RateReport> ReadRateReport(std::span<const uint8_t> msg);

struct SetTransport {
    uint32_t nTransport;
    uint32_t nDataPort;
};
std::optional<SetTransport> ReadSetTransport(std::span<const uint8_t> msg);
std::optional<uint32_t> ReadTcpPort(std::span<const uint8_t> msg);

// The longest MSG_CHUNK_REQUEST a peer that agreed on big datagrams takes.
constexpr size_t MAX_BIG_CHUNK_REQUEST = 16384;
}  // namespace kv
