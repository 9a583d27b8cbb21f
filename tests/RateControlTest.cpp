#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "protocol/FastMessages.h"
#include "tests/SimLink.h"
#include "transfer/Modes.h"
#include "transfer/Pacing.h"
#include "transfer/RangeList.h"
#include "transfer/RateControl.h"
#include "transfer/RateSample.h"
#include "transfer/ReceiveMeter.h"

namespace {

// Fast-lane flows over one simulated path in virtual time: each sender paces with the real pacer
// at its rate control's rate, within the in-flight cap, and numbers and stamps its datagrams;
// each receiver's meter reports every 25 ms over an uncongested way back, and the sender reads
// the report as the engine does. A receiver that hears nothing for a while asks for what it
// still misses, as a pass ends.
struct Path {
    kvsim::LinkShape forward;
    uint64_t backDelayUs = 0;
    uint64_t backJitterUs = 0;   // reports held up to this long on the way back
    bool receiverBound = false;  // the queue is the receiver's socket, which tells its drops
    double senderLimitBps = 0;   // a sender that cannot go faster; 0 for none
    // A busy machine: the sender's thread is put off the processor for up to senderOffUs at a
    // time, after runs of up to senderOnUs, at random; 0 for never.
    uint64_t senderOnUs = 0;
    uint64_t senderOffUs = 0;
    uint64_t fileBytes = 1ull << 40;
};

struct Outcome {
    std::vector<double> goodput;   // per flow, distinct bytes per second over the second half
    double meanQueueUs = 0;        // the queueing delay over the second half, on average
    double overflowBytes = 0;      // sent into a full queue, over the whole run
    std::vector<uint64_t> doneUs;  // per flow, when the receiver held the whole file; 0 if never
    std::vector<int> holdBacks;    // per flow, how often it held back for the round trip
};

constexpr int PACKET_SIZE = 1472;
constexpr uint64_t REPORT_US = 25'000;
constexpr uint64_t ASK_AFTER_US = 100'000;  // the silence after which a receiver asks again
constexpr uint64_t CAP_SLICE_US = 1'000;    // the sender thread's look above the cap
constexpr uint64_t PROBE_AFTER_US = 200'000;

struct Data {
    uint32_t flow;
    kv::DataTrailer trailer;
    uint64_t offset;
    int32_t length;
};
using Report = std::array<uint8_t, kv::FEEDBACK_SIZE>;

// When the sender's thread, due at some moment, gets to run.
struct SenderCpu {
    explicit SenderCpu(uint64_t seed) : random(seed) {}
    uint64_t Wake(uint64_t dueUs, const Path& path) {
        if (path.senderOffUs == 0) return dueUs;
        while (dueUs >= offToUs) {
            offFromUs = offToUs + random() % path.senderOnUs;
            offToUs = offFromUs + random() % path.senderOffUs;
        }
        return dueUs >= offFromUs ? offToUs : dueUs;
    }
    std::mt19937_64 random;
    uint64_t offFromUs = 0;  // the next time off the processor, or the present one
    uint64_t offToUs = 0;
};

struct Flow {
    explicit Flow(const Path& path, uint64_t seed)
        : back({.delayUs = path.backDelayUs, .jitterUs = path.backJitterUs}, seed),
          cpu(seed ^ 0xC0FFEE) {
        toSend.AddRange(0, path.fileBytes);
        missing.AddRange(0, path.fileBytes);
    }
    // Sender.
    kv::CRateControl rc;
    kv::CPacer pacer;
    kv::CRangeList toSend;
    uint32_t nextNo = 0;
    uint64_t nextSendUs = 0;
    uint64_t wireSent = 0;
    uint64_t deliveredTold = 0;
    uint64_t progressUs = 0;  // when a report last told of more delivered
    kv::RateSampler sampler;
    bool capHeld = false;  // the in-flight cap held the sender back
    // Receiver.
    kv::ReceiveMeter meter;
    kv::CRangeList missing;
    uint64_t stored = 0;
    uint64_t lastArrivalUs = 0;
    uint64_t nextReportUs = 0;
    uint64_t doneUs = 0;
    kvsim::SimLink<Report> back;
    uint64_t halfStored = 0;
    SenderCpu cpu;
    int holdBacks = 0;
    bool heldBack = false;  // the cap is down to a few datagrams: it waits for the round trip
};

constexpr int CHUNK = PACKET_SIZE - static_cast<int>(kv::DATA_HEAD_SIZE + kv::DATA_TRAILER_SIZE);

void OnReport(Flow& f, const Report& bytes, uint64_t now) {
    const auto fb = kv::ReadFeedback(bytes);
    ASSERT_TRUE(fb);
    const kv::RateSample rs = f.sampler.Take(*fb, now, f.wireSent, CHUNK);
    f.rc.OnSample(rs);
    const bool held = f.rc.InflightCap() < 16 * CHUNK;
    if (held && !f.heldBack) ++f.holdBacks;
    f.heldBack = held;
    const uint64_t delivered = rs.nDeliveredBytes + rs.nLostBytes;
    if (delivered != f.deliveredTold) f.progressUs = now;
    f.deliveredTold = delivered;
}

void OnData(Flow& f, const Data& d, uint64_t now) {
    f.meter.OnDatagram(d.trailer, static_cast<uint32_t>(d.length), now);
    f.lastArrivalUs = now;
    const uint64_t end = d.offset + static_cast<uint64_t>(d.length);
    if (f.missing.Overlaps(d.offset, end)) {
        f.missing.RemoveRange(d.offset, end);
        f.stored += static_cast<uint64_t>(d.length);
        if (f.missing.IsEmpty()) f.doneUs = now;
    }
}

// Sends what is due; the next time the sender looks again.
uint64_t SendDue(Flow& f, uint32_t index, kvsim::SimLink<Data>& link, const Path& path,
                 uint64_t now, std::vector<uint64_t>& queueSamples, bool sample) {
    const uint64_t cap = f.rc.InflightCap();
    const bool over = f.deliveredTold > 0 && kv::InflightBytes(f.wireSent, f.deliveredTold) > cap;
    if (over && now - f.progressUs < PROBE_AFTER_US) {
        f.capHeld = true;
        return now + CAP_SLICE_US;
    }
    if (f.capHeld) f.pacer.Hold(now);  // as the sender thread does once the cap lets it go on
    f.capHeld = false;
    uint64_t start = 0;
    int32_t length = 0;
    if (!f.toSend.TakeChunk(CHUNK, start, length)) return UINT64_MAX;
    if (sample) queueSamples.push_back(link.QueueDelayUs(now));
    link.Send(now, PACKET_SIZE, {index, {f.nextNo++, static_cast<uint32_t>(now)}, start, length});
    f.wireSent += static_cast<uint64_t>(length);
    if (over) f.progressUs = now;  // one probe, then the cap holds again
    double rate = f.rc.PacingRate();
    if (path.senderLimitBps > 0) rate = std::min(rate, path.senderLimitBps);
    f.pacer.Sent(rate, now);
    return f.cpu.Wake(now + f.pacer.PauseUs(now), path);
}

Outcome Simulate(const Path& path, double seconds, size_t flows = 1, uint64_t seed = 7,
                 uint64_t staggerUs = 0) {
    kvsim::SimLink<Data> link(path.forward, seed);
    std::deque<Flow> fs;  // a flow stays where it was made
    for (size_t i = 0; i < flows; ++i) fs.emplace_back(path, seed + 1 + i);
    for (size_t i = 0; i < flows; ++i) {
        fs[i].nextSendUs = i * staggerUs;
        fs[i].nextReportUs = i * staggerUs + REPORT_US;
        fs[i].pacer.Start(RATE_AUTO, 0.0f, PACKET_SIZE, CHUNK, fs[i].nextSendUs);
    }
    std::vector<uint64_t> queueSamples;
    const auto end = static_cast<uint64_t>(seconds * 1e6);
    for (uint64_t now = 0; now < end;) {
        const bool second = now >= end / 2;
        Data d{};
        while (link.Receive(now, d)) OnData(fs[d.flow], d, now);
        for (uint32_t i = 0; i < flows; ++i) {
            Flow& f = fs[i];
            if (second && f.halfStored == 0) f.halfStored = f.stored;
            Report r{};
            while (f.back.Receive(now, r)) OnReport(f, r, now);
            if (f.nextReportUs <= now) {
                f.nextReportUs += REPORT_US;
                // From the start, as the engine's receiver reports: nothing seen yet is
                // reported too.
                if (f.doneUs == 0) {
                    kv::Feedback report = f.meter.Report(f.stored, now);
                    if (path.receiverBound)
                        report.nSocketDrops = static_cast<uint32_t>(link.Overflows());
                    Report out{};
                    kv::BuildFeedback(out, report);
                    f.back.Send(now, out.size(), out);
                }
                // The pass is over: what is still missing is asked for again.
                if (f.doneUs == 0 && f.toSend.IsEmpty() && f.lastArrivalUs + ASK_AFTER_US <= now) {
                    for (const kv::RangeNode* n = f.missing.GetHead(); n; n = n->pNext)
                        f.toSend.AddRange(n->nStart, n->nEnd);
                    f.nextSendUs = now + path.backDelayUs;
                    f.lastArrivalUs = now;
                }
            }
            while (f.nextSendUs <= now)
                f.nextSendUs = SendDue(f, i, link, path, now, queueSamples, second);
        }
        if (std::all_of(fs.begin(), fs.end(), [](const Flow& f) { return f.doneUs != 0; })) break;
        uint64_t next = link.NextArrivalUs();
        for (const Flow& f : fs)
            next = std::min({next, f.nextSendUs, f.nextReportUs, f.back.NextArrivalUs()});
        now = next;
    }
    Outcome out;
    for (const Flow& f : fs) {
        out.goodput.push_back(static_cast<double>(f.stored - f.halfStored) / (seconds / 2));
        out.doneUs.push_back(f.doneUs);
        out.holdBacks.push_back(f.holdBacks);
    }
    uint64_t sum = 0;
    for (uint64_t q : queueSamples) sum += q;
    out.meanQueueUs = queueSamples.empty() ? 0 : static_cast<double>(sum) / queueSamples.size();
    out.overflowBytes = static_cast<double>(link.Overflows()) * CHUNK;
    return out;
}

// A path of the given bottleneck (bytes per second), round trip, queue and random loss.
Path PathOf(double rateBps, uint64_t rttUs, uint64_t queueBytes, double loss = 0) {
    Path p;
    p.forward.rateBps = rateBps;
    p.forward.delayUs = rttUs / 2;
    p.forward.queueBytes = queueBytes;
    p.forward.loss = loss;
    p.backDelayUs = rttUs / 2;
    return p;
}

double FullQueueUs(const Path& p) {
    return static_cast<double>(p.forward.queueBytes) / p.forward.rateBps * 1e6;
}

TEST(RateControl, FindsTheBottleneckWhateverTheRandomLoss) {
    struct Case {
        const char* what;
        Path path;
        double minShare;  // of what the link can deliver after its random loss
        double seconds = 20;
    };
    Path jittery = PathOf(12.5e6, 100'000, 1'250'000, 0.01);
    jittery.forward.jitterUs = 2'000;
    Path bunched = PathOf(12.5e6, 100'000, 1'250'000, 0.01);
    bunched.backJitterUs = 40'000;
    const Case cases[] = {
        {"100 Mb/s, 100 ms", PathOf(12.5e6, 100'000, 1'250'000), 0.9},
        {"100 Mb/s, 100 ms, 1% loss", PathOf(12.5e6, 100'000, 1'250'000, 0.01), 0.9},
        {"100 Mb/s, 100 ms, 10% loss", PathOf(12.5e6, 100'000, 1'250'000, 0.10), 0.85},
        // So much lost at random that a probe delivers less than the estimate: the estimate
        // must hold. Only delivery raises it, and the search saw 70% of the bottleneck
        // delivered, so that is what it finds.
        {"100 Mb/s, 100 ms, 30% loss", PathOf(12.5e6, 100'000, 1'250'000, 0.30), 0.7},
        {"10 Mb/s, 20 ms, 30% loss", PathOf(1.25e6, 20'000, 50'000, 0.30), 0.7},
        {"1 Gb/s, 2 ms", PathOf(125e6, 2'000, 250'000), 0.9, 4},
        {"loopback-like, 10 Gb/s, 50 us", PathOf(1.25e9, 50, 4'000'000), 0.9, 2},
        {"10 Mb/s, 300 ms", PathOf(1.25e6, 300'000, 400'000, 0.01), 0.85},
        {"100 Mb/s, 100 ms, 1% loss, 2 ms of jitter", jittery, 0.9},
        {"100 Mb/s, 100 ms, reports bunched on the way back", bunched, 0.9},
    };
    for (const Case& c : cases) {
        const Outcome out = Simulate(c.path, c.seconds);
        const double link = c.path.forward.rateBps * (1 - c.path.forward.loss);
        EXPECT_GE(out.goodput[0], c.minShare * link) << c.what;
        // The rate settles near the bottleneck, not above it: the queue stays short on average.
        EXPECT_LT(out.meanQueueUs, 0.5 * FullQueueUs(c.path)) << c.what;
    }
}

// The search overshoots by design; what it keeps in flight meanwhile must fit into the path and
// a queue of one round trip, or the overshoot is lost (and shared with every other flow there).
TEST(RateControl, TheSearchFitsIntoAQueueOfOneRoundTrip) {
    const Path path = PathOf(12.5e6, 100'000, 1'250'000);
    const Outcome out = Simulate(path, 5);
    EXPECT_LT(out.overflowBytes, 0.1 * static_cast<double>(path.forward.queueBytes));
}

// A receiver that takes less than the path carries drops at its own socket: told so, the rate
// settles at what it takes instead of overrunning it at every search and probe.
TEST(RateControl, DropsAtTheReceiversSocketHoldTheRateAtWhatItTakes) {
    Path path = PathOf(100e6, 200, 1'000'000);
    const Outcome blind = Simulate(path, 3);
    path.receiverBound = true;
    const Outcome told = Simulate(path, 3);
    EXPECT_GE(told.goodput[0], 0.9 * path.forward.rateBps);
    EXPECT_LT(told.overflowBytes, 0.5 * blind.overflowBytes);
}

TEST(RateControl, ASenderSlowerThanTheLinkIsNotMistakenForCongestion) {
    Path path = PathOf(125e6, 10'000, 1'250'000);
    path.senderLimitBps = 20e6;
    const Outcome out = Simulate(path, 10);
    EXPECT_GE(out.goodput[0], 0.9 * 20e6);
}

// Two transfers through one bottleneck, the second starting once the first has found it: they
// end up sharing it, and together they keep it full.
TEST(RateControl, TwoFlowsShareOneBottleneck) {
    const Path path = PathOf(12.5e6, 40'000, 500'000);
    const Outcome out = Simulate(path, 30, 2, 7, 5'000'000);
    EXPECT_GE(out.goodput[0] + out.goodput[1], 0.85 * path.forward.rateBps);
    EXPECT_GE(std::min(out.goodput[0], out.goodput[1]), 0.25 * path.forward.rateBps);
}

// Datagrams that overtake others, or arrive twice, still leave the throughput at the bottleneck,
// and no queue builds: a late one is not carried twice (lost, then delivered), nor a repeat.
TEST(RateControl, ReorderingAndDuplicatesKeepTheThroughputWithoutAQueue) {
    struct Case {
        const char* what;
        double reorder;
        double duplicate;
        uint64_t jitterUs;
    };
    const Case cases[] = {
        {"1% reordered", 0.01, 0, 0},
        {"1% doubled", 0, 0.01, 0},
        {"2 ms of jitter, 1% reordered, 1% doubled", 0.01, 0.01, 2'000},
    };
    for (const Case& c : cases) {
        Path path = PathOf(12.5e6, 100'000, 1'250'000, 0.01);
        path.forward.reorder = c.reorder;
        path.forward.reorderUs = 3'000;
        path.forward.duplicate = c.duplicate;
        path.forward.jitterUs = c.jitterUs;
        const Outcome out = Simulate(path, 20);
        EXPECT_GE(out.goodput[0], 0.9 * path.forward.rateBps * 0.99) << c.what;
        EXPECT_LT(out.meanQueueUs, 0.5 * FullQueueUs(path)) << c.what;
    }
}

// A busy machine puts the sender's thread off the processor for some milliseconds at a time: it
// catches up on what fell due meanwhile, or it would send less than the rate control asks, and
// the rate control, which measures what arrives, would lower the rate round after round.
TEST(RateControl, ASenderPutOffTheProcessorNowAndThenKeepsTheRate) {
    struct Case {
        uint64_t onUs;
        uint64_t offUs;
    };
    const Case cases[] = {{4'000, 2'000}, {10'000, 8'000}, {30'000, 20'000}};
    for (const Case& c : cases) {
        Path path = PathOf(12.5e6, 100'000, 1'250'000, 0.01);
        path.senderOnUs = c.onUs;
        path.senderOffUs = c.offUs;
        const Outcome out = Simulate(path, 30);
        EXPECT_GE(out.goodput[0], 0.9 * path.forward.rateBps * 0.99) << c.onUs << "/" << c.offUs;
        EXPECT_LT(out.meanQueueUs, 0.5 * FullQueueUs(path)) << c.onUs << "/" << c.offUs;
    }
}

// Jitter bunches the arrivals, and the estimate comes out a little above the bottleneck; the
// queue that this builds round by round is drained at every cycle, so the flow never stands in
// a queue of its own long enough to hold back for the round trip.
TEST(RateControl, AQueueThatJitterBuildsIsDrainedWithoutHoldingBack) {
    struct Case {
        const char* what;
        double rateBps;
        uint64_t rttUs;
        double loss;
        uint64_t jitterUs;
    };
    const Case cases[] = {
        {"100 Mb/s, 100 ms, 1% loss, 5 ms of jitter", 12.5e6, 100'000, 0.01, 5'000},
        {"100 Mb/s, 100 ms, 1% loss, 10 ms of jitter", 12.5e6, 100'000, 0.01, 10'000},
        {"50 Mb/s, 200 ms, 2% loss, 20 ms of jitter", 6.25e6, 200'000, 0.02, 20'000},
    };
    for (const Case& c : cases) {
        // A queue of 100 ms at the bottleneck.
        Path path = PathOf(c.rateBps, c.rttUs, static_cast<uint64_t>(c.rateBps / 10), c.loss);
        path.forward.jitterUs = c.jitterUs;
        const Outcome out = Simulate(path, 30);
        EXPECT_EQ(out.holdBacks[0], 0) << c.what;
        EXPECT_LT(out.meanQueueUs, 0.2 * FullQueueUs(path)) << c.what;
        EXPECT_GE(out.goodput[0], 0.95 * c.rateBps * (1 - c.loss)) << c.what;
    }
}

// A whole file over a lossy long path in virtual time: every byte arrives, the lost ones asked
// for again after the pass, in about the time the link takes; and a seed gives the same run
// every time.
TEST(RateControl, AGibibyteCrossesA100MbitLinkWithLossAndEveryRunOfASeedIsTheSame) {
    Path path = PathOf(12.5e6, 100'000, 1'250'000, 0.01);
    path.fileBytes = 1ull << 30;
    const Outcome first = Simulate(path, 300);
    ASSERT_NE(first.doneUs[0], 0u) << "the file never arrived whole";
    const double ideal = static_cast<double>(path.fileBytes) / (path.forward.rateBps * 0.99);
    EXPECT_LT(static_cast<double>(first.doneUs[0]) / 1e6, 1.25 * ideal);
    path.fileBytes = 64ull << 20;
    const Outcome a = Simulate(path, 300, 1, 11);
    const Outcome b = Simulate(path, 300, 1, 11);
    EXPECT_EQ(a.doneUs, b.doneUs);
    EXPECT_EQ(a.overflowBytes, b.overflowBytes);
}

TEST(RateControl, StartsAtItsInitialRateAndSearchesUntilTheRateStopsGrowing) {
    kv::CRateControl rc;
    EXPECT_TRUE(rc.Searching());
    EXPECT_GT(rc.PacingRate(), kv::CRateControl::INITIAL_RATE);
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
    kv::CRateControl rc;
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

// The receiver reports from the moment it waits for data, some of it before the first datagram
// arrives: those reports say nothing of the path, and the first round's delivery rate is what
// the datagrams themselves show.
TEST(RateControl, ReportsBeforeTheFirstDatagramDoNotLowerTheFirstRate) {
    kv::CRateControl rc;
    uint64_t nowUs = 0;
    uint64_t delivered = 0;
    const auto report = [&](uint64_t add) {
        kv::RateSample rs;
        rs.nNowUs = nowUs;
        rs.nDeliveredBytes = delivered += add;
        rs.nRttUs = delivered > 0 ? 100'000 : 0;
        rs.nReceiverStampUs = static_cast<uint32_t>(nowUs);
        rs.nChunkBytes = 1400;
        rc.OnSample(rs);
        nowUs += 25'000;
    };
    for (int i = 0; i < 4; ++i) report(0);
    // 6 MB/s arrive: 150,000 bytes a report.
    for (int i = 0; i < 3; ++i) report(150'000);
    EXPECT_NEAR(rc.BottleneckRate(), 6e6, 0.3e6);
}

}  // namespace
