#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace kv {

struct QueueNode {
    std::unique_ptr<uint8_t[]> pData;  // the node's own copy of the whole message, header stamped
    uint32_t nLength;
    int nTries;
    bool bInFlight;    // sent at least once
    uint64_t nSentUs;  // when it last left, on the caller's clock
    uint64_t nSendNo;  // the queue's count of sends when it last left: which left first
};

// Sequenced messages awaiting acknowledgement, first in first out. The base channel only ever
// sends the head; the fast channel keeps a window of the first few in flight, and an
// acknowledgement may take any of them out.
class CReliableQueue {
  public:
    CReliableQueue() = default;
    virtual ~CReliableQueue() = default;
    CReliableQueue(const CReliableQueue&) = delete;
    CReliableQueue& operator=(const CReliableQueue&) = delete;

    void Append(const uint8_t* data, uint32_t len);
    // Gives the head's copy, counts one try and marks it sent at nowUs; false (null, 0) when
    // empty.
    bool PeekHead(const uint8_t*& data, uint32_t& len, uint64_t nowUs = 0);
    uint32_t HeadSeq() const;  // 0xFFFFFFFF when empty
    int HeadTries() const;
    void SetHeadTries(int n);
    bool HeadInFlight() const { return !m_nodes.empty() && m_nodes.front().bInFlight; }
    uint64_t HeadSentUs() const { return m_nodes.empty() ? 0 : m_nodes.front().nSentUs; }
    uint64_t HeadSendNo() const { return m_nodes.empty() ? 0 : m_nodes.front().nSendNo; }
    void PopHead();
    void RemoveAll() { m_nodes.clear(); }
    bool IsEmpty() const { return m_nodes.empty(); }

    // The first message not yet sent whose number is less than `window` past the head's, its
    // try counted and marked sent at nowUs; false when every such one is in flight.
    bool NextInWindow(size_t window, uint64_t nowUs, const uint8_t*& data, uint32_t& len);
    struct Taken {
        int nTries;
        uint64_t nSentUs;
        uint64_t nSendNo;
        uint8_t bType;
    };
    // Takes out the message in flight with this number, wherever it stands; false when none.
    bool TakeInFlight(uint32_t seq, Taken& taken);

  private:
    // Hands a node's copy to the caller, marked as this send.
    void Hand(QueueNode& node, uint64_t nowUs, const uint8_t*& data, uint32_t& len);

    std::deque<QueueNode> m_nodes;
    uint64_t m_nSends = 0;
};

}  // namespace kv
