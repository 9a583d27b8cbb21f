#pragma once
#include <array>
#include <cstdint>

#include "protocol/FastMessages.h"

namespace kv {

// What the receiver has taken off the wire in the fast lane, from the trailers of the data
// datagrams, for its frequent reports to the sender. A number is given up as lost once a number
// REORDER_ALLOWANCE or more above it has arrived; one that turns up later is taken back from the
// lost. Each number counts once: repeats, and numbers older than the window's memory of settled
// ones, count for nothing. Constant work and memory per datagram.
class ReceiveMeter {
  public:
    static constexpr uint32_t REORDER_ALLOWANCE = 3;

    // One MSG_DATA: its trailer, its chunk length, and when it was taken (receiver clock, us).
    void OnDatagram(const DataTrailer& trailer, uint32_t chunkBytes, uint64_t nowUs);
    // A report of everything so far; each one gets the next nFeedbackNo.
    Feedback Report(uint64_t bytesStored, uint64_t nowUs);

    bool SeenAny() const { return m_nDatagrams > 0; }
    uint32_t HighestNo() const { return m_nHighest; }
    // The longest a datagram has come in behind one sent after it, this session: jitter on the
    // path reorders datagrams by about that much, so a hole younger than this may still fill.
    uint64_t ReorderWindowUs() const { return m_nReorderUs; }

  private:
    // Numbers not yet settled, and as many settled ones below them, as bits.
    static constexpr uint64_t WINDOW = 1024;
    static constexpr uint64_t BITS = 2 * WINDOW;

    bool Seen(uint64_t no) const { return (m_window[no % BITS / 64] >> (no % 64) & 1) != 0; }
    void Mark(uint64_t no, bool seen);
    bool Repeat(uint64_t no) const;
    // Settles every number below `base`: seen, or lost.
    void SettleBelow(uint64_t base);
    void NoteHighest(uint32_t no, uint64_t nowUs);
    void NoteLate(uint32_t no, uint64_t nowUs);

    uint64_t m_nWireBytes = 0;
    uint64_t m_nDatagrams = 0;
    uint64_t m_nLost = 0;
    uint32_t m_nHighest = 0;
    uint32_t m_nEchoStampUs = 0;
    uint64_t m_nHighestArrivalUs = 0;
    uint32_t m_nFeedbackNo = 0;
    uint64_t m_nBase = 0;  // the lowest number not yet settled; the window starts here
    std::array<uint64_t, BITS / 64> m_window{};

    // When the highest number grew, one entry a millisecond (its first rise, and the highest by
    // its end): how late a datagram came is how long ago the first number above it arrived, to
    // within that millisecond, never less.
    struct Rise {
        uint64_t nAtUs;
        uint32_t nHighest;
    };
    static constexpr size_t RISES = 512;
    static constexpr uint64_t RISE_GRAIN_US = 1000;
    std::array<Rise, RISES> m_rises{};
    size_t m_nRises = 0;  // entries written, ever; the newest RISES are held
    uint64_t m_nReorderUs = 0;
};

}  // namespace kv
