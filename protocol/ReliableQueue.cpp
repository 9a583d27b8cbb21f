/*
 * Keeps copies of messages in order from Append until they are acknowledged, and records each send
 * so that the caller can time it. PeekHead and NextInWindow both give out a message through Hand,
 * which stamps the try, the time and the send number. PopHead drops the front whatever its state,
 * while TakeInFlight removes a sent message by its number and returns its stamps. The pointers
 * given out lead into the queue's own copies and last until that message is removed.
 */
#include "protocol/ReliableQueue.h"

#include <algorithm>
#include <span>

#include "protocol/Messages.h"

namespace kv {

namespace {

uint32_t SeqOf(const QueueNode& node) {
    const auto header = kv::ReadHeader(std::span(node.pData.get(), node.nLength));
    return header ? header->nSeq : kv::SEQ_UNSEQUENCED;
}

}  // namespace

void CReliableQueue::Hand(QueueNode& node, uint64_t nowUs, const uint8_t*& data, uint32_t& len) {
    data = node.pData.get();
    len = node.nLength;
    ++node.nTries;
    node.bInFlight = true;
    node.nSentUs = nowUs;
    // Counted up before use, so the first send gets 1 and a node still at 0 has never left.
    node.nSendNo = ++m_nSends;
}

void CReliableQueue::Append(const uint8_t* data, uint32_t len) {
    auto copy = std::make_unique_for_overwrite<uint8_t[]>(len);
    std::copy_n(data, len, copy.get());
    m_nodes.push_back({std::move(copy), len, 0, false, 0, 0});
}

bool CReliableQueue::PeekHead(const uint8_t*& data, uint32_t& len, uint64_t nowUs) {
    if (m_nodes.empty()) {
        data = nullptr;
        len = 0;
        return false;
    }
    Hand(m_nodes.front(), nowUs, data, len);
    return true;
}

uint32_t CReliableQueue::HeadSeq() const {
    return m_nodes.empty() ? kv::SEQ_UNSEQUENCED : SeqOf(m_nodes.front());
}

int CReliableQueue::HeadTries() const {
    return m_nodes.empty() ? 0 : m_nodes.front().nTries;
}

void CReliableQueue::SetHeadTries(int n) {
    if (!m_nodes.empty()) m_nodes.front().nTries = n;
}

void CReliableQueue::PopHead() {
    if (!m_nodes.empty()) m_nodes.pop_front();
}

bool CReliableQueue::NextInWindow(size_t window, uint64_t nowUs, const uint8_t*& data,
                                  uint32_t& len) {
    if (m_nodes.empty()) return false;
    // The window counts numbers from the oldest message not yet acknowledged, as the peer
    // holds no more than that beyond its gap: one acknowledged out of order keeps its place.
    const uint32_t head = SeqOf(m_nodes.front());
    for (QueueNode& node : m_nodes) {
        // Unsigned subtraction keeps the distance right across a wrap: head 0xFFFFFFFE and number
        // 1 are 3 apart. The first node out of range ends the search, which relies on numbers
        // rising along the queue.
        if (SeqOf(node) - head >= window) return false;
        if (node.bInFlight) continue;
        Hand(node, nowUs, data, len);
        return true;
    }
    return false;
}

bool CReliableQueue::TakeInFlight(uint32_t seq, Taken& taken) {
    const auto it = std::ranges::find_if(
        m_nodes, [seq](const QueueNode& node) { return node.bInFlight && SeqOf(node) == seq; });
    if (it == m_nodes.end()) return false;
    // Copied before the erase, which frees the node's bytes; an empty message reports type 0.
    taken = {it->nTries, it->nSentUs, it->nSendNo, it->nLength > 0 ? it->pData[0] : uint8_t{0}};
    m_nodes.erase(it);
    return true;
}

}  // namespace kv
