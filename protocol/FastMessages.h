#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Messages and fields that only two copies which agreed on the fast lane send each other.
namespace kv {

// Unsequenced, never acknowledged: what the receiver has taken, a few dozen times a second
// while data flows and at least once a second otherwise, so that it is also a heartbeat.
constexpr uint8_t MSG_FEEDBACK = 40;
constexpr size_t FEEDBACK_SIZE = 59;

struct Feedback {
    uint64_t nBytesStored = 0;    // distinct bytes of the file held, resumed ones included
    uint64_t nWireBytes = 0;      // chunk bytes taken off the wire this session, once a number
    uint32_t nDatagrams = 0;      // MSG_DATA taken off the wire this session, repeats too
    uint32_t nLost = 0;           // datagram numbers given up as lost and not come since
    uint32_t nHighestNo = 0;      // highest datagram number seen
    uint32_t nEchoStampUs = 0;    // the send stamp that datagram carried
    uint32_t nEchoDelayUs = 0;    // how long it was held before this report left
    uint32_t nFeedbackNo = 0;     // counts the reports, so that a late one can be told
    uint32_t nReportStampUs = 0;  // the receiver's clock as the report left: the delivery
                                  // rate is measured on it, free of the way back's jitter
    uint32_t nSocketDrops = 0;    // datagrams the receiver's own socket dropped, a wrapping
                                  // count: the sender outran the receiver, not the path
};

size_t BuildFeedback(std::span<uint8_t> buf, const Feedback& feedback);
// nullopt unless the message is a MSG_FEEDBACK of at least FEEDBACK_SIZE bytes.
std::optional<Feedback> ReadFeedback(std::span<const uint8_t> msg);

// In the fast lane every MSG_DATA ends with a trailer inside its wLength: the datagram's number
// in this session and the sender's microsecond clock when it left. Chunks are that much shorter.
constexpr size_t DATA_TRAILER_SIZE = 8;

struct DataTrailer {
    uint32_t nDatagramNo;
    uint32_t nSendStampUs;
};

void WriteDataTrailer(std::span<uint8_t> msg, const DataTrailer& trailer);
// nullopt when the message is too short to hold a trailer behind its chunk.
std::optional<DataTrailer> ReadDataTrailer(std::span<const uint8_t> msg);

}  // namespace kv
