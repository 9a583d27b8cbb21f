#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "crypto/Record.h"
#include "protocol/TcpFramer.h"
#include "transfer/SealPool.h"
#include "transfer/SealedLink.h"

namespace kv {

// The TCP data stream's whole messages, cut from the framer in groups and taken in order. A
// sealed group opens on the pool while the engine takes the group before it, into a mirror of
// the framer's buffer of its own, so that what it took in needs the stream's bytes no more: the
// next read may reuse them while it waits its turn. A plain group is the framer's bytes, and is
// taken before the next read. A third mirror keeps the group taken before those two while the
// store writes it behind them: a mirror is cut into again only once two groups were taken
// after the one it held, and the store writes one group at a time, in order.
class CStreamGroups {
  public:
    using Opening = std::optional<kv::seal::RecordKey::Opened>;
    static constexpr size_t RECORDS = 64;  // the most a group holds

    CStreamGroups(size_t capacity, CSealPool& pool) : m_nCapacity(capacity), m_pool(pool) {}
    ~CStreamGroups() { Finish(); }
    CStreamGroups(const CStreamGroups&) = delete;
    CStreamGroups& operator=(const CStreamGroups&) = delete;

    // Cuts the next whole messages the framer holds (up to RECORDS) into a new group and, when
    // link seals, begins opening them with its stream key. Nothing is cut while WAITING wait.
    // The framer's last answer.
    TcpFramer::Result Cut(TcpFramer& framer, const std::shared_ptr<SealedLink>& link);
    // Returns once the group begun is opened.
    void Finish();
    // Groups cut and not yet taken whole, and of those the last ones whose records no longer
    // need the framer's bytes (opened, so that a read may come before they are taken).
    size_t Queued() const { return m_nQueued; }
    size_t Detached() const;
    // The bytes of the records not yet taken, as they came in the stream.
    size_t Held() const;
    // The oldest group's next record: the message as cut, its opening (nullptr for one not
    // opened ahead), and the link it was cut with (nullptr for a plain one). Queued() > 0.
    struct Record {
        std::span<const uint8_t> msg;
        const Opening* opening;
        const SealedLink* link;
    };
    Record Front() const;
    // True when that was the group's last record.
    bool Pop();
    // Whether bytes lie in a mirror: opened records, which may wait to be written.
    bool Holds(const uint8_t* p) const;
    // Forgets every group, as a new stream does.
    void Clear();

  private:
    struct Group {
        std::array<std::span<const uint8_t>, RECORDS> records{};
        size_t count = 0;
        size_t next = 0;  // the first not yet taken
        std::shared_ptr<SealedLink> link;
        std::unique_ptr<Opening[]> openings;
        // Where its records open, laid out as the framer's buffer; its pages are taken only once
        // a stream seals.
        std::unique_ptr<uint8_t[]> mirror;
        const uint8_t* base = nullptr;  // the framer's buffer
    };
    struct OpenOne {
        Group* group;
        void operator()(size_t i) const;
    };
    Group& At(size_t fromOldest) { return m_groups[(m_nOldest + fromOldest) % m_groups.size()]; }
    const Group& At(size_t fromOldest) const {
        return m_groups[(m_nOldest + fromOldest) % m_groups.size()];
    }

    const size_t m_nCapacity;
    CSealPool& m_pool;
    static constexpr size_t WAITING = 2;
    std::array<Group, WAITING + 1> m_groups;
    size_t m_nOldest = 0;
    size_t m_nQueued = 0;
    OpenOne m_open{nullptr};
    size_t m_nOpening = 0;  // records of the group begun, until Finish
};

}  // namespace kv
