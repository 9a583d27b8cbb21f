#pragma once
#include <cstddef>
#include <cstdint>

struct QueueNode {
    QueueNode* pNext;
    uint8_t* pData;  // the node's own copy of the whole message, header stamped
    uint32_t nLength;
    int nTries;
    bool bInFlight;    // sent at least once
    uint64_t nSentUs;  // when it last left, on the caller's clock
};

// Sequenced messages awaiting acknowledgement, first in first out. The base channel only ever
// sends the head; the fast channel keeps a window of the first few in flight, and an
// acknowledgement may take any of them out.
class CReliableQueue {
  public:
    CReliableQueue() = default;
    virtual ~CReliableQueue();
    CReliableQueue(const CReliableQueue&) = delete;
    CReliableQueue& operator=(const CReliableQueue&) = delete;

    void Append(const uint8_t* data, uint32_t len);
    // Gives the head's copy, counts one try and marks it sent at nowUs; false (null, 0) when
    // empty.
    bool PeekHead(const uint8_t*& data, uint32_t& len, uint64_t nowUs = 0);
    uint32_t HeadSeq() const;  // 0xFFFFFFFF when empty
    int HeadTries() const;
    void SetHeadTries(int n);
    bool HeadInFlight() const { return m_pHead && m_pHead->bInFlight; }
    uint64_t HeadSentUs() const { return m_pHead ? m_pHead->nSentUs : 0; }
    void PopHead();
    void RemoveAll();
    bool IsEmpty() const { return m_pHead == nullptr; }

    // The first message among the first `window` not yet sent, its try counted and marked sent
    // at nowUs; false when every one of them is in flight.
    bool NextInWindow(size_t window, uint64_t nowUs, const uint8_t*& data, uint32_t& len);
    struct Taken {
        int nTries;
        uint64_t nSentUs;
    };
    // Takes out the message in flight with this number, wherever it stands; false when none.
    bool TakeInFlight(uint32_t seq, Taken& taken);

  private:
    QueueNode* m_pHead = nullptr;
};
