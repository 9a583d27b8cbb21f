#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

// Chunk requests of either width: the base protocol's MSG_CHUNK_REQUEST with 32-bit ranges, or
// MSG_CHUNK_REQUEST64 between two copies that agreed on 64-bit sizes.
namespace kv {

enum class Offsets { Bits32, Bits64 };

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
