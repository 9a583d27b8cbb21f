#include "protocol/ReliableQueue.h"

#include <cstring>

CReliableQueue::~CReliableQueue() {
    RemoveAll();
}

void CReliableQueue::Append(const uint8_t* data, uint32_t len) {
    auto* node = new QueueNode{nullptr, new uint8_t[len], len, 0};
    std::memcpy(node->pData, data, len);
    QueueNode** link = &m_pHead;
    while (*link) link = &(*link)->pNext;
    *link = node;
}

bool CReliableQueue::PeekHead(const uint8_t*& data, uint32_t& len) {
    if (!m_pHead) {
        data = nullptr;
        len = 0;
        return false;
    }
    data = m_pHead->pData;
    len = m_pHead->nLength;
    ++m_pHead->nTries;
    return true;
}

uint32_t CReliableQueue::HeadSeq() const {
    if (!m_pHead || m_pHead->nLength < 7) return 0xFFFFFFFF;
    const uint8_t* p = m_pHead->pData + 3;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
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
