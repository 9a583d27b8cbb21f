#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "transfer/RateControl.h"

namespace {

// A fluid model of one path: the sender paces into a bottleneck with a drop-tail queue, a share
// of what leaves it is lost at random, and the receiver reports what it holds every 25 ms.
struct Link {
    double capacity;  // bytes per second
    uint64_t rttUs;
    double queueLimit;            // bytes
    double loss;                  // random, after the bottleneck
    uint64_t returnJitterUs = 0;  // reports held up to this long on the way back
    bool receiverBound = false;   // the queue is the receiver's socket, which tells its drops
};

struct Outcome {
    double goodput;        // bytes per second delivered over the second half of the run
    double meanQueueUs;    // the queueing delay over the second half, on average
    double overflowBytes;  // sent into a full queue, over the whole run
};

Outcome Simulate(const Link& link, double seconds, double senderLimit = 1e12) {
    CRateControl rc;
    std::mt19937 random(7);
    std::bernoulli_distribution lost(link.loss);
    constexpr uint64_t STEP_US = 500;
    constexpr uint64_t REPORT_US = 25'000;
    struct InFlight {
        uint64_t atUs;
        double bytes;
        uint64_t sentUs;
    };
    std::deque<InFlight> toReceiver;  // after the bottleneck, on the way
    struct Report {
        uint64_t atUs;
        uint64_t delivered;
        uint32_t rttUs;
        double lostBytes;
        uint64_t madeUs;  // on the receiver's clock
        double overflow;  // dropped at the queue so far
    };
    double overflowTold = 0;
    std::deque<Report> toSender;
    double queue = 0, sent = 0, delivered = 0, lostBytes = 0, reportedDelivered = 0,
           reportedLost = 0;
    uint64_t lastArrivalSentUs = 0, lastArrivalUs = 0, nextReportUs = REPORT_US;
    double halfDelivered = 0, queueSum = 0;
    int queueSamples = 0;
    Outcome out{0, 0, 0};
    const uint64_t end = static_cast<uint64_t>(seconds * 1e6);
    for (uint64_t now = 0; now < end; now += STEP_US) {
        const double dt = double(STEP_US) / 1e6;
        // Sender: paced, within the in-flight cap.
        const double inflight = sent - reportedDelivered - reportedLost;
        double send = std::min(rc.PacingRate(), senderLimit) * dt;
        send = std::max(0.0, std::min(send, double(rc.InflightCap()) - inflight));
        sent += send;
        const double room = link.queueLimit - queue;
        queue += std::min(send, room);
        // Bottleneck.
        const double out_ = std::min(queue, link.capacity * dt);
        queue -= out_;
        const uint64_t queueUs = static_cast<uint64_t>(queue / link.capacity * 1e6);
        if (lost(random)) {
            lostBytes += out_;
        } else {
            // What leaves the queue now went in when the queue was about this long.
            toReceiver.push_back({now + link.rttUs / 2, out_, now - std::min(now, queueUs)});
        }
        lostBytes += std::max(0.0, send - room);
        out.overflowBytes += std::max(0.0, send - room);
        while (!toReceiver.empty() && toReceiver.front().atUs <= now) {
            delivered += toReceiver.front().bytes;
            lastArrivalSentUs = toReceiver.front().sentUs;
            lastArrivalUs = now;
            toReceiver.pop_front();
        }
        if (now >= nextReportUs) {
            nextReportUs += REPORT_US;
            const uint32_t rtt = lastArrivalUs
                                     ? static_cast<uint32_t>(now - lastArrivalSentUs +
                                                             link.rttUs / 2 - (now - lastArrivalUs))
                                     : 0;
            // Reports may be held on the way back (a busy peer, a shared queue), never reordered.
            const uint64_t back =
                now + link.rttUs / 2 + (link.returnJitterUs ? random() % link.returnJitterUs : 0);
            const uint64_t at = toSender.empty() ? back : std::max(back, toSender.back().atUs);
            toSender.push_back({at, uint64_t(delivered), rtt, lostBytes, now, out.overflowBytes});
        }
        while (!toSender.empty() && toSender.front().atUs <= now) {
            const Report& r = toSender.front();
            reportedDelivered = double(r.delivered);
            reportedLost = r.lostBytes;
            kv::RateSample rs;
            rs.nNowUs = now;
            rs.nDeliveredBytes = r.delivered;
            rs.nLostBytes = uint64_t(r.lostBytes);
            rs.nRttUs = r.rttUs;
            rs.nInflightBytes = uint64_t(std::max(0.0, sent - reportedDelivered - reportedLost));
            rs.nReceiverStampUs = static_cast<uint32_t>(r.madeUs);
            if (link.receiverBound && r.overflow > overflowTold) {
                overflowTold = r.overflow;
                rs.bReceiverDropped = true;
            }
            rc.OnSample(rs);
            toSender.pop_front();
        }
        if (now >= end / 2) {
            if (halfDelivered == 0) halfDelivered = delivered;
            queueSum += double(queueUs);
            ++queueSamples;
        }
    }
    out.goodput = (delivered - halfDelivered) / (seconds / 2);
    out.meanQueueUs = queueSum / queueSamples;
    return out;
}

TEST(RateControl, FindsTheBottleneckWhateverTheRandomLoss) {
    struct Case {
        const char* what;
        Link link;
        double minShare;  // of what the link can deliver after its random loss
    };
    const Case cases[] = {
        {"100 Mb/s, 100 ms", {12.5e6, 100'000, 1.25e6, 0}, 0.9},
        {"100 Mb/s, 100 ms, 1% loss", {12.5e6, 100'000, 1.25e6, 0.01}, 0.9},
        {"100 Mb/s, 100 ms, 10% loss", {12.5e6, 100'000, 1.25e6, 0.10}, 0.85},
        // So much lost at random that a probe delivers less than the estimate: the estimate
        // must hold. Only delivery raises it, and the search saw 70% of the bottleneck
        // delivered, so that is what it finds.
        {"100 Mb/s, 100 ms, 30% loss", {12.5e6, 100'000, 1.25e6, 0.30}, 0.7},
        {"10 Mb/s, 20 ms, 30% loss", {1.25e6, 20'000, 50e3, 0.30}, 0.7},
        {"1 Gb/s, 2 ms", {125e6, 2'000, 250e3, 0}, 0.9},
        {"loopback-like, 10 Gb/s, 50 us", {1.25e9, 50, 4e6, 0}, 0.9},
        {"10 Mb/s, 300 ms", {1.25e6, 300'000, 400e3, 0.01}, 0.85},
        {"100 Mb/s, 100 ms, reports bunched on the way back",
         {12.5e6, 100'000, 1.25e6, 0.01, 40'000},
         0.9},
    };
    for (const Case& c : cases) {
        const Outcome out = Simulate(c.link, 20);
        EXPECT_GE(out.goodput, c.minShare * c.link.capacity * (1 - c.link.loss)) << c.what;
        // The rate settles near the bottleneck, not above it: the queue stays short on average.
        const double fullQueueUs = c.link.queueLimit / c.link.capacity * 1e6;
        EXPECT_LT(out.meanQueueUs, 0.5 * fullQueueUs) << c.what;
    }
}

// The search overshoots by design; what it keeps in flight meanwhile must fit into the path and
// a queue of one round trip, or the overshoot is lost (and shared with every other flow there).
TEST(RateControl, TheSearchFitsIntoAQueueOfOneRoundTrip) {
    const Link link{12.5e6, 100'000, 1.25e6, 0};
    const Outcome out = Simulate(link, 5);
    EXPECT_LT(out.overflowBytes, 0.1 * link.queueLimit);
}

// A receiver that takes less than the path carries drops at its own socket: told so, the rate
// settles at what it takes instead of overrunning it at every search and probe.
TEST(RateControl, DropsAtTheReceiversSocketHoldTheRateAtWhatItTakes) {
    Link link{0.8e9, 100, 8e6, 0};
    const Outcome blind = Simulate(link, 5);
    link.receiverBound = true;
    const Outcome told = Simulate(link, 5);
    EXPECT_GE(told.goodput, 0.9 * link.capacity);
    EXPECT_LT(told.overflowBytes, 0.5 * blind.overflowBytes);
}

TEST(RateControl, ASenderSlowerThanTheLinkIsNotMistakenForCongestion) {
    const Link link{125e6, 10'000, 1.25e6, 0};
    const Outcome out = Simulate(link, 10, 20e6);
    EXPECT_GE(out.goodput, 0.9 * 20e6);
}

TEST(RateControl, StartsAtItsInitialRateAndSearchesUntilTheRateStopsGrowing) {
    CRateControl rc;
    EXPECT_TRUE(rc.Searching());
    EXPECT_GT(rc.PacingRate(), CRateControl::INITIAL_RATE);
    EXPECT_GE(rc.InflightCap(), 256u * 1024u);
    // A delivery rate that holds at 10 MB/s for several rounds ends the search.
    uint64_t delivered = 0;
    for (uint64_t t = 0; t <= 2'000'000; t += 25'000) {
        kv::RateSample rs;
        rs.nNowUs = t;
        rs.nDeliveredBytes = delivered;
        rs.nRttUs = 20'000;
        rs.nReceiverStampUs = static_cast<uint32_t>(t);
        rc.OnSample(rs);
        delivered += 250'000;
    }
    EXPECT_FALSE(rc.Searching());
    EXPECT_NEAR(rc.BottleneckRate(), 10e6, 0.5e6);
    EXPECT_EQ(rc.MinRttUs(), 20'000u);
    EXPECT_NEAR(rc.PacingRate(), 10e6, 2.6e6);  // within the probing cycle's gains
}

// Reports every 25 ms of a path that delivers 10 MB/s, with the given round trip and in flight.
struct Feeder {
    CRateControl rc;
    uint64_t nowUs = 0;
    uint64_t delivered = 0;
    uint64_t minCap = UINT64_MAX;  // the lowest in-flight cap seen

    void Run(uint64_t forUs, uint32_t rttUs, uint64_t inflight, uint32_t jitterUs = 0) {
        for (const uint64_t end = nowUs + forUs; nowUs < end; nowUs += 25'000) {
            kv::RateSample rs;
            rs.nNowUs = nowUs;
            rs.nDeliveredBytes = delivered += 250'000;
            rs.nInflightBytes = inflight;
            rs.nRttUs =
                rttUs + (jitterUs ? static_cast<uint32_t>(nowUs / 25'000 % 7) * jitterUs / 7 : 0);
            rs.nReceiverStampUs = static_cast<uint32_t>(nowUs);
            rs.nChunkBytes = 1400;
            rc.OnSample(rs);
            minCap = std::min(minCap, rc.InflightCap());
        }
    }
};

// A queue that stands for long (another flow's) hides the path's round trip: the flow holds
// back to a few datagrams until it shows, and takes the lowest it then sees.
TEST(RateControl, AQueueThatStandsForLongIsWaitedOutForTheRoundTrip) {
    Feeder f;
    f.Run(2'000'000, 20'000, 200'000);
    ASSERT_FALSE(f.rc.Searching());
    f.Run(2'000'000, 60'000, 600'000);
    EXPECT_GE(f.minCap, 256u * 1024u);  // not before the round trip has aged
    f.Run(1'000'000, 60'000, 600'000);
    EXPECT_EQ(f.rc.InflightCap(), 4u * 1400u);
    EXPECT_NEAR(f.rc.PacingRate(), 10e6, 0.5e6);  // the rate itself holds
    // The queue drains; once little is in flight the round trip shows for a while.
    f.Run(400'000, 45'000, 4'000);
    EXPECT_EQ(f.rc.MinRttUs(), 45'000u);
    EXPECT_GE(f.rc.InflightCap(), 256u * 1024u);
}

// Alone on its path the flow keeps no queue, and never holds back for the round trip.
TEST(RateControl, WithoutAStandingQueueTheRoundTripNeedsNoWaiting) {
    Feeder f;
    f.Run(30'000'000, 20'000, 200'000, 2'000);
    EXPECT_GE(f.minCap, 256u * 1024u);
}

}  // namespace
