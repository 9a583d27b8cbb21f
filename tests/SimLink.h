#pragma once
// One direction of a path in virtual time: a bottleneck of a given rate with a drop-tail queue,
// then random loss, a fixed delay with jitter, some datagrams held back (reordered) and some
// delivered twice. Seeded, so a run of a seed is the same on every machine that runs the same
// build.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <queue>
#include <random>
#include <utility>
#include <vector>

namespace kvsim {

struct LinkShape {
    double rateBps = 1e9;           // the bottleneck, bytes per second
    uint64_t delayUs = 0;           // one way, after the bottleneck
    uint64_t queueBytes = 1 << 20;  // what the bottleneck holds before it drops
    double loss = 0;                // share lost at random after the bottleneck
    uint64_t jitterUs = 0;          // up to this much more delay, at random
    double reorder = 0;             // share held back by reorderUs, so that later ones overtake
    uint64_t reorderUs = 0;
    double duplicate = 0;  // share delivered twice
};

template <class Payload>
class SimLink {
  public:
    SimLink(const LinkShape& shape, uint64_t seed) : m_shape(shape), m_random(seed) {}

    // Hands a datagram of `bytes` to the link at nowUs; false when the full queue dropped it.
    bool Send(uint64_t nowUs, size_t bytes, const Payload& payload) {
        const double now = static_cast<double>(nowUs);
        const double backlog = std::max(0.0, m_fBusyUntilUs - now) * m_shape.rateBps / 1e6;
        if (backlog + static_cast<double>(bytes) > static_cast<double>(m_shape.queueBytes)) {
            ++m_nOverflows;
            return false;
        }
        m_fBusyUntilUs =
            std::max(m_fBusyUntilUs, now) + static_cast<double>(bytes) / m_shape.rateBps * 1e6;
        if (Chance(m_shape.loss)) {
            ++m_nLost;
            return true;
        }
        uint64_t at = static_cast<uint64_t>(m_fBusyUntilUs) + m_shape.delayUs;
        if (m_shape.jitterUs > 0) at += m_random() % m_shape.jitterUs;
        // Jitter alone keeps the order, as a path's queues do; only those held back overtake.
        if (Chance(m_shape.reorder)) {
            at += m_shape.reorderUs;
        } else {
            at = m_nInOrderAt = std::max(at, m_nInOrderAt);
        }
        Push(at, payload);
        if (Chance(m_shape.duplicate)) Push(at + 1 + m_shape.jitterUs, payload);
        return true;
    }

    // When the next datagram arrives; UINT64_MAX when none is on the way.
    uint64_t NextArrivalUs() const { return m_onTheWay.empty() ? UINT64_MAX : m_onTheWay.top().at; }
    // The next datagram due by nowUs, in order of arrival (of sending, among equals).
    bool Receive(uint64_t nowUs, Payload& payload) {
        if (m_onTheWay.empty() || m_onTheWay.top().at > nowUs) return false;
        payload = m_onTheWay.top().payload;
        m_onTheWay.pop();
        return true;
    }

    // How long a datagram handed over at nowUs waits in the queue.
    uint64_t QueueDelayUs(uint64_t nowUs) const {
        return static_cast<uint64_t>(std::max(0.0, m_fBusyUntilUs - static_cast<double>(nowUs)));
    }
    uint64_t Overflows() const { return m_nOverflows; }
    uint64_t Lost() const { return m_nLost; }

  private:
    struct OnTheWay {
        uint64_t at;
        uint64_t order;
        Payload payload;
        bool operator>(const OnTheWay& o) const { return at != o.at ? at > o.at : order > o.order; }
    };

    bool Chance(double share) {
        return share > 0 && static_cast<double>(m_random() >> 11) * 0x1p-53 < share;
    }
    void Push(uint64_t at, const Payload& payload) { m_onTheWay.push({at, m_nOrder++, payload}); }

    LinkShape m_shape;
    std::mt19937_64 m_random;
    double m_fBusyUntilUs = 0;
    uint64_t m_nOrder = 0;
    uint64_t m_nInOrderAt = 0;
    uint64_t m_nOverflows = 0;
    uint64_t m_nLost = 0;
    std::priority_queue<OnTheWay, std::vector<OnTheWay>, std::greater<>> m_onTheWay;
};

}  // namespace kvsim
