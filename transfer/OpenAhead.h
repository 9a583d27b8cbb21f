#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/Record.h"
#include "transfer/SealPool.h"
#include "transfer/SealedLink.h"

namespace kv {

// Opens a run of sealed records on several cores before the engine takes them in, each where
// the engine would have opened it. The replay check is left to the engine's turn for each record
// (SealedLink::Take, TakeStream), so that only a record that opened takes its number, and a
// number that comes twice is taken once.
class COpenAhead {
  public:
    using Opening = std::optional<kv::seal::RecordKey::Opened>;
    COpenAhead(size_t records, CSealPool& pool) : m_nCapacity(records), m_pool(pool) {}

    // The first count records (at most the records given at construction) opened with link, the
    // datagrams' key or the stream's; record(i) gives record i, room(i, size) where its size
    // bytes open. None without a link; what the last run left is forgotten.
    template <class Record, class Room>
    void Open(const std::shared_ptr<SealedLink>& link, bool stream, size_t count, Record record,
              Room room) {
        m_link = link;
        // Room for the openings is made with the first keys: a session that does not seal
        // needs none.
        if (link && m_openings.empty()) m_openings.resize(m_nCapacity);
        m_nCount = link ? std::min(count, m_nCapacity) : 0;
        size_t bytes = 0;
        for (size_t i = 0; i < m_nCount; ++i) bytes += record(i).size();
        auto open = [&](size_t i) {
            const std::span<const uint8_t> r = record(i);
            m_openings[i] = link->OpenAhead(r, room(i, r.size()), stream);
        };
        m_pool.Run(m_nCount, open, bytes / BYTES_PER_HELPER);
    }
    // Record i of that run as it opened with link; nullptr when it was not opened ahead with that
    // link, which holds for every record once a session has new keys.
    const Opening* For(size_t i, const SealedLink* link) const {
        if (!link || link != m_link.get() || i >= m_nCount) return nullptr;
        return &m_openings[i];
    }

    // A helper woken costs about what opening this much does: the small datagrams of a slow
    // link open on the engine's thread alone.
    static constexpr size_t BYTES_PER_HELPER = 128 * 1024;

  private:
    std::shared_ptr<SealedLink> m_link;  // held, so that no later link takes its address
    size_t m_nCount = 0;
    const size_t m_nCapacity;
    std::vector<Opening> m_openings;
    CSealPool& m_pool;
};

}  // namespace kv
