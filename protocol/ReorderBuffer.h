#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/Messages.h"

namespace kv {

// How many sequenced messages of the fast channel may be in flight at once.
constexpr size_t FAST_WINDOW = 8;
// The same while a set's statement goes, before anyone is asked: its pieces fill the round trip
// of a long path rather than wait for it eight at a time.
constexpr size_t STATEMENT_WINDOW = 64;

// The fast channel's receiving end: copies of sequenced messages that came ahead of a gap,
// until the gap fills. The widest window bounds how far ahead a message can be, so every slot
// is made once.
class ReorderBuffer {
  public:
    static constexpr size_t SLOT_BYTES = MAX_BIG_CHUNK_REQUEST;  // the longest sequenced message

    ReorderBuffer();
    // Keeps a copy of msg under seq; false when it does not fit a slot or no slot is free. A
    // number already held is kept once.
    bool Hold(uint32_t seq, std::span<const uint8_t> msg);
    // Copies the message held under seq into out and frees its slot; its length, or nullopt.
    std::optional<size_t> Take(uint32_t seq, std::span<uint8_t> out);
    void Clear();

  private:
    struct Slot {
        bool bUsed = false;
        uint32_t nSeq = 0;
        size_t nLength = 0;
    };
    std::vector<Slot> m_slots;
    std::vector<uint8_t> m_bytes;  // SLOT_BYTES per slot
};

}  // namespace kv
