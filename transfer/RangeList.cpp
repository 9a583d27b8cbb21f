#include "transfer/RangeList.h"

#include <cassert>
#include <iterator>

namespace kv {

CRangeList::CRangeList() = default;

CRangeList::~CRangeList() {
    RemoveAll();
}

void CRangeList::RemoveAll() {
    while (m_pHead) {
        RangeNode* next = m_pHead->pNext;
        delete m_pHead;
        m_pHead = next;
    }
    m_pTail = nullptr;
    m_bOrdered = true;
    m_index.clear();
}

void CRangeList::AddRange(uint64_t start, uint64_t end) {
    if (start >= end) return;
    auto* node = new RangeNode{nullptr, start, end};
    if (m_pTail) {
        if (m_bOrdered && m_pTail->nEnd > start) {
            m_bOrdered = false;
            m_index.clear();
        }
        m_pTail->pNext = node;
    } else {
        m_pHead = node;
    }
    m_pTail = node;
    if (m_bOrdered) m_index.emplace(end, node);
}

void CRangeList::Unlink(RangeNode* prev, RangeNode* node) {
    (prev ? prev->pNext : m_pHead) = node->pNext;
    if (m_pTail == node) m_pTail = prev;
    if (m_bOrdered) m_index.erase(node->nEnd);
    delete node;
    if (!m_pHead) m_bOrdered = true;  // an empty list is ordered; the index is empty too
}

// Moves a map node to a new key without allocating.
void CRangeList::IndexRekey(uint64_t oldEnd, uint64_t newEnd) {
    auto handle = m_index.extract(oldEnd);
    assert(!handle.empty());
    handle.key() = newEnd;
    m_index.insert(std::move(handle));
}

void CRangeList::RemoveRange(uint64_t a, uint64_t b) {
    if (a >= b) return;
    RangeNode* prev = nullptr;
    RangeNode* node = m_pHead;
    if (m_bOrdered) {
        // Nodes ending at or before a are apart; start at the first one that ends behind it.
        auto it = m_index.upper_bound(a);
        if (it == m_index.end()) return;
        node = it->second;
        if (it != m_index.begin()) prev = std::prev(it)->second;
    }
    while (node) {
        const uint64_t s = node->nStart;
        const uint64_t e = node->nEnd;
        if (m_bOrdered && s >= b) break;  // this node and all behind it are apart
        RangeNode* next = node->pNext;
        if (a <= s && e <= b) {  // inside
            Unlink(prev, node);
            node = next;
            continue;
        }
        if (a <= s && s < b) {  // front cut (b < e here); the index key stays e
            node->nStart = b;
        } else if (s < a && a < e && e <= b) {  // back cut
            if (m_bOrdered) IndexRekey(e, a);
            node->nEnd = a;
        } else if (s < a && b < e) {  // split: the upper piece goes directly behind
            auto* upper = new RangeNode{next, b, e};
            node->pNext = upper;
            node->nEnd = a;
            if (m_pTail == node) m_pTail = upper;
            if (m_bOrdered) {
                m_index.find(e)->second = upper;
                m_index.emplace(a, node);
            }
            node = upper;  // the new node is not examined again
        }
        prev = node;
        node = node->pNext;
    }
}

bool CRangeList::Overlaps(uint64_t a, uint64_t b) const {
    if (a >= b) return false;
    if (m_bOrdered) {
        auto it = m_index.upper_bound(a);
        return it != m_index.end() && it->second->nStart < b;
    }
    for (const RangeNode* node = m_pHead; node; node = node->pNext) {
        if (a < node->nEnd && node->nStart < b) return true;
    }
    return false;
}

const RangeNode* CRangeList::FirstEndingAfter(uint64_t a) const {
    if (!m_bOrdered) return m_pHead;
    auto it = m_index.upper_bound(a);
    return it == m_index.end() ? nullptr : it->second;
}

bool CRangeList::TakeChunk(int32_t maxLen, uint64_t& start, int32_t& length) {
    if (!m_pHead || maxLen <= 0) {
        start = 0;
        length = 0;
        return false;
    }
    start = m_pHead->nStart;
    // Unsigned: a node may be longer than 2 GiB and must still be cut, not taken whole.
    const uint64_t nodeLen = m_pHead->nEnd - m_pHead->nStart;
    if (nodeLen > static_cast<uint64_t>(maxLen)) {
        length = maxLen;
        m_pHead->nStart += static_cast<uint64_t>(maxLen);
    } else {
        length = static_cast<int32_t>(nodeLen);
        Unlink(nullptr, m_pHead);
    }
    return true;
}

}  // namespace kv
