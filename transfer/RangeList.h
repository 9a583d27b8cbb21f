#pragma once
#include <cstdint>
#include <map>

#include "protocol/Messages.h"

namespace kv {

struct RangeNode {
    RangeNode* pNext;
    uint64_t nStart;
    uint64_t nEnd;  // one past the last byte; always nStart < nEnd
};

// Half-open byte ranges [start, end) of 64-bit offsets in a singly linked list, in the order they
// were appended: nothing sorts or merges them. The receiver's missing list (one range, then only
// removals) stays sorted and disjoint; while that holds, an index keyed by end finds the nodes a
// range touches without walking the list. Any append that breaks the order drops the index until
// the list is empty again, and the operations fall back to plain walks. Not thread-safe.
class CRangeList {
  public:
    CRangeList();
    virtual ~CRangeList();
    CRangeList(const CRangeList&) = delete;
    CRangeList& operator=(const CRangeList&) = delete;

    void RemoveAll();
    // Appends [start, end); an empty or inverted range is not stored.
    void AddRange(uint64_t start, uint64_t end);
    // Subtracts [start, end) from every node; a node cut in the middle leaves its upper piece
    // directly behind it.
    void RemoveRange(uint64_t start, uint64_t end);
    // True if some node shares at least one byte with [start, end).
    bool Overlaps(uint64_t start, uint64_t end) const;
    bool IsEmpty() const { return m_pHead == nullptr; }
    const RangeNode* GetHead() const { return m_pHead; }
    // The first node ending behind a, found through the index while the list is ordered (the
    // nodes behind it then follow in order); the head otherwise.
    const RangeNode* FirstEndingAfter(uint64_t a) const;
    // Cuts at most maxLen bytes off the front of the first node. False, with start and length
    // 0, when the list is empty or maxLen is not positive.
    bool TakeChunk(int32_t maxLen, uint64_t& start, int32_t& length);

  private:
    void Unlink(RangeNode* prev, RangeNode* node);
    void IndexRekey(uint64_t oldEnd, uint64_t newEnd);

    RangeNode* m_pHead = nullptr;
    RangeNode* m_pTail = nullptr;
    bool m_bOrdered = true;                  // every node ends at or before the next one starts
    std::map<uint64_t, RangeNode*> m_index;  // nEnd -> node, kept only while m_bOrdered
};

// The list's ranges in list order, as a source for PackChunkRequests.
inline auto RangesOf(const RangeNode* node) {
    return [node]<class T>(T& start, T& end) mutable {
        if (!node) return false;
        start = static_cast<T>(node->nStart);
        end = static_cast<T>(node->nEnd);
        node = node->pNext;
        return true;
    };
}

}  // namespace kv
