/*
 * Holds messages that arrive early in fixed slots of one preallocated byte block, so holding one
 * allocates nothing. Hold copies a message in under its number, Take copies it out and frees the
 * slot, and slot i owns the SLOT_BYTES bytes from i * SLOT_BYTES.
 */
#include "protocol/ReorderBuffer.h"

#include <cstring>

namespace kv {

// The next number in order is never held, so one slot fewer than the window suffices.
ReorderBuffer::ReorderBuffer()
    : m_slots(STATEMENT_WINDOW - 1), m_bytes(SLOT_BYTES * (STATEMENT_WINDOW - 1)) {}

bool ReorderBuffer::Hold(uint32_t seq, std::span<const uint8_t> msg) {
    if (msg.size() > SLOT_BYTES) return false;
    size_t free = m_slots.size();
    for (size_t i = 0; i < m_slots.size(); ++i) {
        // The scan goes on past the first free slot, as the number may already sit in a later one.
        if (m_slots[i].bUsed && m_slots[i].nSeq == seq) return true;
        if (!m_slots[i].bUsed && free == m_slots.size()) free = i;
    }
    if (free == m_slots.size()) return false;
    m_slots[free] = {true, seq, msg.size()};
    if (!msg.empty()) std::memcpy(m_bytes.data() + free * SLOT_BYTES, msg.data(), msg.size());
    return true;
}

std::optional<size_t> ReorderBuffer::Take(uint32_t seq, std::span<uint8_t> out) {
    for (size_t i = 0; i < m_slots.size(); ++i) {
        Slot& slot = m_slots[i];
        // When out is too short the message stays held, and the result is nullopt as if it were
        // absent.
        if (!slot.bUsed || slot.nSeq != seq || out.size() < slot.nLength) continue;
        if (slot.nLength) std::memcpy(out.data(), m_bytes.data() + i * SLOT_BYTES, slot.nLength);
        slot.bUsed = false;
        return slot.nLength;
    }
    return std::nullopt;
}

void ReorderBuffer::Clear() {
    for (Slot& slot : m_slots) slot.bUsed = false;
}

}  // namespace kv
