/*
 * Keeps the latest 16 readings in a ring, overwriting the oldest, and divides the bytes gained
 * over a recent stretch by its milliseconds.
 */
#include "console/RateWindow.h"

#include "platform/Clock.h"

namespace kv {

void RateWindow::Add(uint32_t dwTime, uint64_t nBytes) {
    m_samples[m_nNext] = {dwTime, nBytes};
    m_nNext = (m_nNext + 1) % SAMPLES;
    if (m_nCount < SAMPLES) ++m_nCount;
}

double RateWindow::BytesPerSecond() const {
    if (m_nCount < 2) return 0.0;
    const Sample& newest = Back(0);
    size_t age = 1;
    while (age + 1 < m_nCount && MsSince(Back(age).dwTime, newest.dwTime) < SPAN_MS) ++age;
    const Sample& oldest = Back(age);
    uint32_t ms = MsSince(oldest.dwTime, newest.dwTime);
    // A total that went down would wrap the unsigned subtraction.
    if (ms == 0 || newest.nBytes < oldest.nBytes) return 0.0;
    return double(newest.nBytes - oldest.nBytes) * 1000.0 / ms;
}

}  // namespace kv
