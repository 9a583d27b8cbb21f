#include "protocol/ReliableQueue.h"

#include <cstring>

namespace {

uint32_t SeqOf(const QueueNode& node) {
    if (node.nLength < 7) return 0xFFFFFFFF;
    const uint8_t* p = node.pData + 3;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Hand(QueueNode& node, uint64_t nowUs, const uint8_t*& data, uint32_t& len) {
    data = node.pData;
    len = node.nLength;
    ++node.nTries;
    node.bInFlight = true;
    node.nSentUs = nowUs;
}

}  // namespace

CReliableQueue::~CReliableQueue() {
    RemoveAll();
}

void CReliableQueue::Append(const uint8_t* data, uint32_t len) {
    auto* node = new QueueNode{nullptr, new uint8_t[len], len, 0, false, 0};
    std::memcpy(node->pData, data, len);
    QueueNode** link = &m_pHead;
    while (*link) link = &(*link)->pNext;
    *link = node;
}

bool CReliableQueue::PeekHead(const uint8_t*& data, uint32_t& len, uint64_t nowUs) {
    if (!m_pHead) {
        data = nullptr;
        len = 0;
        return false;
    }
    Hand(*m_pHead, nowUs, data, len);
    return true;
}

uint32_t CReliableQueue::HeadSeq() const {
    return m_pHead ? SeqOf(*m_pHead) : 0xFFFFFFFF;
}

int CReliableQueue::HeadTries() const {
    return m_pHead ? m_pHead->nTries : 0;
}

void CReliableQueue::SetHeadTries(int n) {
    if (m_pHead) m_pHead->nTries = n;
}

void CReliableQueue::PopHead() {
    if (!m_pHead) return;
    QueueNode* node = m_pHead;
    m_pHead = node->pNext;
    delete[] node->pData;
    delete node;
}

void CReliableQueue::RemoveAll() {
    while (m_pHead) PopHead();
}

bool CReliableQueue::NextInWindow(size_t window, uint64_t nowUs, const uint8_t*& data,
                                  uint32_t& len) {
    QueueNode* node = m_pHead;
    for (size_t i = 0; node && i < window; ++i, node = node->pNext) {
        if (node->bInFlight) continue;
        Hand(*node, nowUs, data, len);
        return true;
    }
    return false;
}

bool CReliableQueue::TakeInFlight(uint32_t seq, Taken& taken) {
    for (QueueNode** link = &m_pHead; *link; link = &(*link)->pNext) {
        QueueNode* node = *link;
        if (!node->bInFlight || SeqOf(*node) != seq) continue;
        taken = {node->nTries, node->nSentUs};
        *link = node->pNext;
        delete[] node->pData;
        delete node;
        return true;
    }
    return false;
}
