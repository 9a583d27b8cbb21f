#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "protocol/BigFileMessages.h"

// The messages that come in two widths, read and written as one: the base protocol's with
// 32-bit offsets and counts, and the 64-bit ones of two copies that agreed on 64-bit sizes.
namespace kv {

enum class Offsets { Bits32, Bits64 };

// MSG_DATA or MSG_DATA64: the head before the chunk's bytes, written once per pass (type,
// length, seq unsequenced, session) and then per chunk.
size_t DataHeadSize(Offsets offsets);
void WriteDataHeader(std::span<uint8_t> buf, Offsets offsets, uint16_t length, uint32_t session);
void WriteDataChunk(std::span<uint8_t> buf, Offsets offsets, uint64_t offset, uint16_t chunkLen);

// MSG_DATA or MSG_DATA64, as the receiver takes it.
struct DataView {
    uint64_t nOffset;
    std::span<const uint8_t> record;  // MSG_DATA only: the chunk as the base scratch log keeps it
    std::span<const uint8_t> data;
    std::optional<DataTrailer> trailer;  // MSG_DATA64 always; MSG_DATA when trailers is set
};
// nullopt for any other type, or where the reader of the type finds no chunk.
std::optional<DataView> ReadAnyData(std::span<const uint8_t> msg, bool trailers);

// MSG_RATE_REPORT or MSG_RATE_REPORT64 that passed CheckLength.
std::optional<RateReport64> ReadAnyRateReport(std::span<const uint8_t> msg);
size_t BuildRateReport(std::span<uint8_t> buf, Offsets offsets, const RateReport64& report);

// Gives the next range to pack, or false when there is none left.
using RangeSource = std::function<bool(uint64_t& start, uint64_t& end)>;

// Packs the ranges in the order given into messages of at most size bytes (seq and session
// left 0) and hands each to emit. A full 32-bit request is size long, its filler zero, as the
// base protocol sends it; a 64-bit one is as long as its pairs. The last one is as long as its
// pairs. With 32-bit offsets every range must lie below 4 GiB.
void PackChunkRequests(const RangeSource& next, Offsets offsets, size_t size,
                       const std::function<void(std::span<const uint8_t>)>& emit);

// The ranges of a request of either type that passed CheckLength; nullopt for any other.
std::optional<uint32_t> ReadRequestedCount(std::span<const uint8_t> msg);
std::optional<std::pair<uint64_t, uint64_t>> ReadRequestedRange(std::span<const uint8_t> msg,
                                                                uint32_t i);

}  // namespace kv
