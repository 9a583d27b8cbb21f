/*
 * Opens the leading records of a datagram batch through the pool and keeps each result by index,
 * so that For can hand it out later, for the same link only.
 */
#include "transfer/OpenAhead.h"

#include "platform/Net.h"
#include "transfer/SealedLink.h"

COpenAhead::COpenAhead(size_t records) : m_openings(records) {}

void COpenAhead::Open(const std::shared_ptr<SealedLink>& link, const kv::DatagramBatch& batch,
                      size_t count, uint8_t* room) {
    m_link = link;
    // With 64 slots, a batch of 70 opens 64 and For gives nullptr for the other six.
    m_nCount = link ? std::min(count, m_openings.size()) : 0;
    auto open = [&](size_t i) {
        const std::span<const uint8_t> record = batch.Bytes(i);
        m_openings[i] = link->OpenAhead(record, {room + batch.Position(i), record.size()});
    };
    m_pool.Run(m_nCount, open);
}

const COpenAhead::Opening* COpenAhead::For(size_t i, const SealedLink* link) const {
    if (!link || link != m_link.get() || i >= m_nCount) return nullptr;
    return &m_openings[i];
}
