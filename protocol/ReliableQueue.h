#pragma once
#include <cstdint>

struct QueueNode {
    QueueNode* pNext;
    uint8_t* pData;  // the node's own copy of the whole message, header stamped
    uint32_t nLength;
    int nTries;
};

// Sequenced messages awaiting acknowledgement, first in first out; only the head is ever sent.
class CReliableQueue {
  public:
    CReliableQueue() = default;
    virtual ~CReliableQueue();
    CReliableQueue(const CReliableQueue&) = delete;
    CReliableQueue& operator=(const CReliableQueue&) = delete;

    void Append(const uint8_t* data, uint32_t len);
    // Gives the head's copy and counts one try; false (null, 0) when empty.
    bool PeekHead(const uint8_t*& data, uint32_t& len);
    uint32_t HeadSeq() const;  // 0xFFFFFFFF when empty
    int HeadTries() const;
    void SetHeadTries(int n);
    void PopHead();
    void RemoveAll();
    bool IsEmpty() const { return m_pHead == nullptr; }

  private:
    QueueNode* m_pHead = nullptr;
};
