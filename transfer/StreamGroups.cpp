/*
 * Cuts whole messages from the framer into a ring of three groups, at most two of them queued, and
 * gives them back one record at a time. Cut starts the opening of a sealed group on the pool, and
 * Finish waits for it. The caller reads Front, then calls Pop, which frees the slot after the
 * group's last record.
 */
#include "transfer/StreamGroups.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "transfer/OpenAhead.h"

namespace kv {

void CStreamGroups::OpenOne::operator()(size_t i) const {
    const std::span<const uint8_t> r = group->records[i];
    // The record's offset in the framer's buffer is used again in the mirror: one 100 bytes past
    // base opens 100 bytes in, so records opened in parallel do not overlap.
    const auto at = static_cast<size_t>(r.data() - group->base);
    group->openings[i] = group->link->OpenAhead(r, {group->mirror.get() + at, r.size()}, true);
}

TcpFramer::Result CStreamGroups::Cut(TcpFramer& framer, const std::shared_ptr<SealedLink>& link) {
    // Taking a record may run the event loop, and with it another notification of the stream.
    Finish();
    if (m_nQueued == WAITING) return TcpFramer::Result::NeedMore;
    Group& g = At(m_nQueued);
    g.count = 0;
    g.next = 0;
    TcpFramer::Result result = TcpFramer::Result::Message;
    while (g.count < RECORDS &&
           (result = framer.Next(g.records[g.count])) == TcpFramer::Result::Message)
        ++g.count;
    // With nothing cut the slot stays unqueued, and the next Cut fills it.
    if (g.count == 0) return result;
    ++m_nQueued;
    g.link = link;
    if (!link) return result;
    if (!g.mirror) {
        g.openings = std::make_unique<Opening[]>(RECORDS);
        g.mirror = std::make_unique_for_overwrite<uint8_t[]>(m_nCapacity);
    }
    g.base = g.records[0].data() - framer.Position(g.records[0]);
    size_t bytes = 0;
    for (size_t i = 0; i < g.count; ++i) bytes += g.records[i].size();
    m_open.group = &g;
    m_nOpening = g.count;
    // One helper per BYTES_PER_HELPER of records, at most one a record; a group smaller than that
    // asks for none.
    m_pool.Begin(m_open, std::min(bytes / COpenAhead::BYTES_PER_HELPER, g.count));
    m_pool.Ready(g.count);
    return result;
}

void CStreamGroups::Finish() {
    if (m_nOpening == 0) return;
    m_pool.Finish(std::exchange(m_nOpening, 0));
}

size_t CStreamGroups::Detached() const {
    // Counts back from the newest group to the first plain one: plain then sealed gives 1, sealed
    // then plain gives 0.
    size_t n = 0;
    while (n < m_nQueued && At(m_nQueued - 1 - n).link) ++n;
    return n;
}

size_t CStreamGroups::Held() const {
    size_t bytes = 0;
    for (size_t k = 0; k < m_nQueued; ++k) {
        const Group& g = At(k);
        for (size_t i = g.next; i < g.count; ++i) bytes += g.records[i].size();
    }
    return bytes;
}

CStreamGroups::Record CStreamGroups::Front() const {
    const Group& g = At(0);
    const Opening* opening = g.link ? &g.openings[g.next] : nullptr;
    return {g.records[g.next], opening, g.link.get()};
}

bool CStreamGroups::Pop() {
    Group& g = At(0);
    if (++g.next < g.count) return false;
    g.link.reset();
    // The slot keeps its mirror, so the opened bytes outlive the Pop until the ring comes round to
    // it.
    m_nOldest = (m_nOldest + 1) % m_groups.size();
    --m_nQueued;
    return true;
}

bool CStreamGroups::Holds(const uint8_t* p) const {
    // Looks at every slot, popped ones included. std::less orders pointers into unrelated buffers,
    // which a bare < does not promise.
    return std::any_of(m_groups.begin(), m_groups.end(), [&](const Group& g) {
        const uint8_t* m = g.mirror.get();
        return m && std::less_equal<>()(m, p) && std::less<>()(p, m + m_nCapacity);
    });
}

void CStreamGroups::Clear() {
    Finish();
    for (Group& g : m_groups) g.link.reset();
    m_nQueued = 0;
}

}  // namespace kv
