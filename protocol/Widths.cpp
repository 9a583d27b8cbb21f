/*
 * Lets callers handle the 32-bit and 64-bit forms of requests, data and rate reports through one
 * set of functions. Writers pick a row of constants and function pointers by the agreed Offsets
 * value; readers need no such value, as they go by the message's type byte, and they return
 * offsets and byte counts in 64 bits. PackChunkRequests draws ranges from a source and emits a
 * message each time one is full, then one for the rest.
 */
#include "protocol/Widths.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "protocol/BigFileMessages.h"
#include "protocol/Messages.h"
#include "protocol/Wire.h"

namespace kv {
namespace {

constexpr size_t OFF_RANGE_COUNT = HEADER_SIZE;
constexpr size_t MAX_SIZE = 65535;  // what wLength can say
// PackChunkRequests uses one head size for both request types, which holds only while the two are
// equal.
static_assert(CHUNK_REQUEST_HEAD_SIZE == CHUNK_REQUEST64_HEAD_SIZE);

// What differs between the two widths, one row each: the agreed width picks its row.
struct Width {
    uint8_t nRequestType;
    size_t nPairSize;
    size_t nRequestMax;
    // The base protocol's full request is as long as asked, its filler zero; a 64-bit one is as
    // long as its pairs.
    bool bFullRequestPadded;
    void (*writePair)(WireWriter& w, size_t off, uint64_t start, uint64_t end);
    size_t nDataHeadSize;
    void (*writeDataHeader)(std::span<uint8_t> buf, uint16_t length, uint32_t session);
    void (*writeDataChunk)(std::span<uint8_t> buf, uint64_t offset, uint16_t chunkLen);
    size_t (*buildRateReport)(std::span<uint8_t> buf, const RateReport64& report);
};

// The initialisers go by position, so they must keep the order of the members of Width. The casts
// keep the low 32 bits, so offsets and counts have to lie below 4 GiB.
constexpr Width WIDTH32{
    MSG_CHUNK_REQUEST,
    CHUNK_REQUEST_PAIR_SIZE,
    MAX_BIG_CHUNK_REQUEST,
    true,
    [](WireWriter& w, size_t off, uint64_t start, uint64_t end) {
        w.U32(off, static_cast<uint32_t>(start));
        w.U32(off + 4, static_cast<uint32_t>(end));
    },
    DATA_HEAD_SIZE,
    [](std::span<uint8_t> buf, uint16_t length, uint32_t session) {
        WriteDataHeader(buf, length, session);
    },
    [](std::span<uint8_t> buf, uint64_t offset, uint16_t chunkLen) {
        WriteDataChunk(buf, static_cast<uint32_t>(offset), chunkLen);
    },
    [](std::span<uint8_t> buf, const RateReport64& report) {
        return BuildRateReport(buf, static_cast<uint32_t>(report.nBytesReceived), report.fRateKps);
    },
};

constexpr Width WIDTH64{
    MSG_CHUNK_REQUEST64,
    CHUNK_REQUEST64_PAIR_SIZE,
    MAX_SIZE,
    false,
    [](WireWriter& w, size_t off, uint64_t start, uint64_t end) {
        w.U64(off, start);
        w.U64(off + 8, end);
    },
    DATA64_HEAD_SIZE,
    WriteData64Header,
    WriteData64Chunk,
    BuildRateReport64,
};

constexpr std::array<const Width*, 2> WIDTHS{&WIDTH32, &WIDTH64};
// WidthOf uses the enum's value as an index, so the table must keep the enum's order.
static_assert(static_cast<size_t>(Offsets::Bits32) == 0 &&
              static_cast<size_t>(Offsets::Bits64) == 1);

const Width& WidthOf(Offsets offsets) {
    return *WIDTHS[static_cast<size_t>(offsets)];
}

}  // namespace

void PackChunkRequests(const RangeSource& next, Offsets offsets, size_t size,
                       const std::function<void(std::span<const uint8_t>)>& emit) {
    const Width& width = WidthOf(offsets);
    const uint8_t type = width.nRequestType;
    const size_t pairSize = width.nPairSize;
    size = std::min(size, width.nRequestMax);
    // A size below the head would wrap the subtraction, so it counts as no room. With 8-byte
    // pairs, 100 bytes past the head hold 12, and the 4 left over are filler.
    const size_t capacity =
        size < CHUNK_REQUEST_HEAD_SIZE ? 0 : (size - CHUNK_REQUEST_HEAD_SIZE) / pairSize;
    assert(capacity > 0);
    // Where assert is compiled out, this returns before any range is drawn; the count would never
    // equal a capacity of zero, so no message would ever be flushed as full.
    if (capacity == 0) return;
    // Zeroed once: seq, session and the filler of full messages are never written.
    std::array<uint8_t, MAX_SIZE> buf{};
    WireWriter w(buf);
    size_t count = 0;
    // The buffer is reused for the next message, so emit has to send or copy the bytes before it
    // returns. Resetting count starts the next message at the first pair.
    const auto flush = [&](size_t length) {
        WriteTypeLength(w, type, length);
        w.U32(OFF_RANGE_COUNT, static_cast<uint32_t>(count));
        emit(std::span<const uint8_t>(buf.data(), length));
        count = 0;
    };
    uint64_t start = 0;
    uint64_t end = 0;
    while (next(start, end)) {
        const size_t off = CHUNK_REQUEST_HEAD_SIZE + pairSize * count;
        width.writePair(w, off, start, end);
        // Sent as soon as it is full, so a full 32-bit request has length size even when no range
        // follows it.
        if (++count == capacity)
            flush(width.bFullRequestPadded ? size : CHUNK_REQUEST_HEAD_SIZE + pairSize * count);
    }
    // The count is zero when there were no ranges or the last one filled its message, and then no
    // empty request goes out.
    if (count > 0) flush(CHUNK_REQUEST_HEAD_SIZE + pairSize * count);
}

std::optional<uint32_t> ReadRequestedCount(std::span<const uint8_t> msg) {
    if (msg.empty()) return std::nullopt;
    if (msg[0] == MSG_CHUNK_REQUEST64) return ReadRangeCount64(msg);
    if (msg[0] == MSG_CHUNK_REQUEST) return ReadRangeCount(msg);
    return std::nullopt;
}

// The type byte picks the reader, and with it the width of the pairs; the index is passed on
// unchanged.
std::optional<std::pair<uint64_t, uint64_t>> ReadRequestedRange(std::span<const uint8_t> msg,
                                                                uint32_t i) {
    if (msg.empty()) return std::nullopt;
    if (msg[0] == MSG_CHUNK_REQUEST64) return ReadRangePair64(msg, i);
    if (msg[0] != MSG_CHUNK_REQUEST) return std::nullopt;
    return ReadRangePair(msg, i);
}

size_t DataHeadSize(Offsets offsets) {
    return WidthOf(offsets).nDataHeadSize;
}

void WriteDataHeader(std::span<uint8_t> buf, Offsets offsets, uint16_t length, uint32_t session) {
    WidthOf(offsets).writeDataHeader(buf, length, session);
}

void WriteDataChunk(std::span<uint8_t> buf, Offsets offsets, uint64_t offset, uint16_t chunkLen) {
    WidthOf(offsets).writeDataChunk(buf, offset, chunkLen);
}

std::optional<DataView> ReadAnyData(std::span<const uint8_t> msg, bool trailers) {
    const auto header = ReadHeader(msg);
    if (!header || msg.size() < header->wLength) return std::nullopt;
    // The trailer ends the message as wLength gives it.
    const auto whole = msg.first(header->wLength);
    if (header->bType == MSG_DATA64) {
        // The 64-bit form gives no scratch record, so that stays empty, and its trailer is passed
        // on whatever trailers says.
        const auto chunk = ReadData64(whole);
        if (!chunk) return std::nullopt;
        return DataView{chunk->nOffset, {}, chunk->data, chunk->trailer};
    }
    if (header->bType != MSG_DATA) return std::nullopt;
    const auto chunk = ReadDataChunk(msg);
    if (!chunk) return std::nullopt;
    // The trailer does not decide the result: without one the data is still returned.
    return DataView{chunk->nOffset, chunk->record, chunk->data,
                    trailers ? ReadDataTrailer(whole) : std::nullopt};
}

std::optional<RateReport64> ReadAnyRateReport(std::span<const uint8_t> msg) {
    if (msg.empty()) return std::nullopt;
    if (msg[0] == MSG_RATE_REPORT64) return ReadRateReport64(msg);
    if (msg[0] != MSG_RATE_REPORT) return std::nullopt;
    const auto report = ReadRateReport(msg);
    if (!report) return std::nullopt;
    // Widened to the 64-bit form, so that callers handle one type.
    return RateReport64{report->nBytesReceived, report->fRateKps};
}

size_t BuildRateReport(std::span<uint8_t> buf, Offsets offsets, const RateReport64& report) {
    return WidthOf(offsets).buildRateReport(buf, report);
}

}  // namespace kv
