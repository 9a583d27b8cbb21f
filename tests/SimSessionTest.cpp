// Whole sessions between two engines over a simulated path in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/SimSession.h"
#include "tests/TempFolder.h"
#include "transfer/FileDigest.h"

namespace {

using kvsim::LinkShape;
using kvsim::PathShape;
using kvsim::SessionSim;

constexpr uint64_t SECOND_US = 1'000'000;

// A path of rateBps each way, delayUs one way, and loss on the way out.
PathShape Shape(double rateBps, uint64_t delayUs, double loss) {
    PathShape shape;
    shape.forward = {.rateBps = rateBps, .delayUs = delayUs, .queueBytes = 1 << 20, .loss = loss};
    shape.back = {.rateBps = rateBps, .delayUs = delayUs, .queueBytes = 1 << 20};
    return shape;
}

std::string WriteRandomFile(const std::filesystem::path& path, uint64_t size, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    for (uint64_t left = size; left > 0;) {
        for (uint64_t& w : block) w = random();
        const uint64_t n = std::min<uint64_t>(left, block.size() * sizeof block[0]);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    return path.string();
}

std::optional<kv::Digest> DigestOf(const std::filesystem::path& path) {
    kv::CFileDigest digest;
    if (!digest.Start(path.string())) return std::nullopt;
    const kv::CFileDigest::Result result = digest.Wait();
    if (result.status != kv::CFileDigest::Status::Done) return std::nullopt;
    return result.digest;
}

// What a run came to, to compare runs of one seed.
struct Outcome {
    bool transferred;
    uint64_t virtualUs;
    uint64_t dataDatagrams;
    int64_t bytesSent;
    bool operator==(const Outcome&) const = default;
};

class SimSessionTest : public ::testing::Test {
  protected:
    void SetUp() override { kv::g_strWorkDir = dir.Path().string(); }

    // watch, when given, looks at the run after every turn.
    Outcome Run(const PathShape& shape, uint64_t seed, uint64_t size, uint64_t limitUs,
                const std::function<void(SessionSim&)>& watch = {}) {
        const std::string source = WriteRandomFile(dir.Path() / "source.bin", size, seed);
        const auto target = dir.Path() / "target.bin";
        std::filesystem::remove(target);
        SessionSim sim(shape, seed);
        sim.Offer(source, target.string());
        const bool done = sim.RunUntil(
            [&] {
                if (watch) watch(sim);
                return sim.Transferred();
            },
            limitUs);
        EXPECT_TRUE(done) << "boxes: "
                          << (sim.sender.view.boxes.empty() ? "" : sim.sender.view.boxes.back());
        if (done) {
            const auto sent = DigestOf(source);
            EXPECT_TRUE(sent && DigestOf(target) == sent) << "the file arrived changed";
        }
        return {done, sim.time.NowUs(), sim.sender.data->nSent, sim.SenderJob().nBytesSent.load()};
    }

    TempFolder dir{"kv-sim"};
};

TEST_F(SimSessionTest, AFileCrossesALossyPathWholeAndTheSameOnEveryRunOfASeed) {
    const PathShape shape = Shape(50e6 / 8, 20'000, 0.01);
    const Outcome first = Run(shape, 7, 3 << 20, 60 * SECOND_US);
    EXPECT_TRUE(first.transferred);
    EXPECT_EQ(Run(shape, 7, 3 << 20, 60 * SECOND_US), first);
}

}  // namespace

// A gibibyte over a long fat lossy path takes seconds of real time, not the minute and a half it
// lasts, and goes at most of the path's rate.
TEST_F(SimSessionTest, AGibibyteCrossesALongLossyPathAtMostOfItsRate) {
#ifdef KV_SANITIZED
    GTEST_SKIP() << "moves a GiB: too slow in a sanitizer build";
#endif
    constexpr uint64_t size = uint64_t{1} << 30;
    std::error_code ec;
    if (std::filesystem::space(dir.Path(), ec).available < 3 * size) GTEST_SKIP() << "no room";
    constexpr double rateBps = 100e6 / 8;
    const Outcome run = Run(Shape(rateBps, 50'000, 0.01), 11, size, 600 * SECOND_US);
    ASSERT_TRUE(run.transferred);
    const double seconds = static_cast<double>(run.virtualUs) / 1e6;
    EXPECT_GT(static_cast<double>(size) / seconds, 0.85 * rateBps) << seconds << " s";
    // What was lost on the way, and little more, went again.
    EXPECT_LT(static_cast<double>(run.bytesSent), 1.03 * static_cast<double>(size));
}

// A clean path is filled: the rate control finds its bottleneck, and the queue in front of it
// stays short although it could hold a third of a second.
TEST_F(SimSessionTest, AFastPathIsFilledWithoutAStandingQueue) {
    constexpr uint64_t size = 24 << 20;
    constexpr double rateBps = 100e6 / 8;
    PathShape shape = Shape(rateBps, 10'000, 0);
    shape.forward.queueBytes = 4 << 20;
    std::vector<uint64_t> queueUs;
    const Outcome run = Run(shape, 3, size, 60 * SECOND_US, [&](SessionSim& sim) {
        // After the start-up, while the data flows.
        if (sim.time.NowUs() > SECOND_US && sim.sender.dlg->State() == STATE_SENDING)
            queueUs.push_back(sim.forward.QueueDelayUs(sim.time.NowUs()));
    });
    ASSERT_TRUE(run.transferred);
    const double seconds = static_cast<double>(run.virtualUs) / 1e6;
    EXPECT_GT(static_cast<double>(size) / seconds, 0.85 * rateBps) << seconds << " s";
    ASSERT_FALSE(queueUs.empty());
    std::sort(queueUs.begin(), queueUs.end());
    EXPECT_LT(queueUs[queueUs.size() * 9 / 10], 25'000u) << "the queue stood";
}

// Datagrams lost on the way are asked for again within the pass: the pass that ends has sent
// almost all of the file, and the next ones only what was lost in its last round trips (twice,
// being little), far less than a pass of its own for every hole would send again (2% of the file).
TEST_F(SimSessionTest, LostDatagramsAreRepairedWithinThePass) {
    constexpr uint64_t size = 16 << 20;
    int64_t sentInPassOne = -1;
    const Outcome run =
        Run(Shape(50e6 / 8, 20'000, 0.02), 5, size, 60 * SECOND_US, [&](SessionSim& sim) {
            const auto& pass = sim.sender.view.model.Control(IDC_PASS);
            if (sentInPassOne < 0 && pass.strCaption == "Pass 1 complete")
                sentInPassOne = sim.SenderJob().nBytesSent;
        });
    ASSERT_TRUE(run.transferred);
    ASSERT_GE(sentInPassOne, 0);
    EXPECT_LT(run.bytesSent - sentInPassOne, static_cast<int64_t>(size / 200))
        << "the holes waited for a pass of their own";
    EXPECT_LT(static_cast<double>(run.bytesSent), 1.04 * static_cast<double>(size));
}

// A path that reorders datagrams loses none: what comes late is waited for, not asked again.
TEST_F(SimSessionTest, ReorderingIsNotLoss) {
    constexpr uint64_t size = 4 << 20;
    PathShape shape = Shape(50e6 / 8, 20'000, 0);
    shape.forward.reorder = 0.03;
    shape.forward.reorderUs = 20'000;
    const Outcome run = Run(shape, 9, size, 60 * SECOND_US);
    ASSERT_TRUE(run.transferred);
    // The first datagram that comes late teaches how late they come; the few taken as lost
    // before it go again in a small pass, which goes twice.
    EXPECT_LT(run.bytesSent - static_cast<int64_t>(size), 2 * 4 * 1400)
        << "reordered taken as lost";
}

// Once the receiver's reports stop coming no data leaves; it goes on when they come again.
TEST_F(SimSessionTest, NoDataLeavesWhileTheReceiversReportsAreOverdue) {
    constexpr uint64_t size = 8 << 20;
    const std::string source = WriteRandomFile(dir.Path() / "source.bin", size, 1);
    SessionSim sim(Shape(50e6 / 8, 20'000, 0), 1);
    sim.Offer(source, (dir.Path() / "target.bin").string());
    ASSERT_TRUE(
        sim.RunUntil([&] { return sim.SenderJob().nBytesSent >= (2 << 20); }, 10 * SECOND_US));
    sim.receiver.control->bCut = true;
    const auto runFor = [&](uint64_t us) { sim.RunUntil([] { return false; }, us); };
    runFor(SECOND_US);  // overdue after a few round trips
    const uint64_t sent = sim.sender.data->nSent;
    runFor(2 * SECOND_US);
    EXPECT_EQ(sim.sender.data->nSent, sent) << "data left with the reports overdue";
    sim.receiver.control->bCut = false;
    EXPECT_TRUE(sim.RunUntil([&] { return sim.Transferred(); }, 30 * SECOND_US));
}

// Control messages lost on the way, both ways, go again after a round trip or so rather than at
// the base protocol's ticks: a transfer over such a path takes little longer than over a clean
// one.
TEST_F(SimSessionTest, LostControlMessagesGoAgainWithinARoundTripOrSo) {
    constexpr uint64_t size = 2 << 20;
    const Outcome clean = Run(Shape(50e6 / 8, 20'000, 0), 4, size, 60 * SECOND_US);
    PathShape lossy = Shape(50e6 / 8, 20'000, 0.05);
    lossy.back.loss = 0.2;
    const Outcome run = Run(lossy, 4, size, 60 * SECOND_US);
    ASSERT_TRUE(clean.transferred);
    ASSERT_TRUE(run.transferred);
    EXPECT_LT(run.virtualUs, clean.virtualUs + 600'000)
        << clean.virtualUs << " us on the clean path";
}

// Two transfers that share a bottleneck share it: the one that starts later gets its part of the
// path, and together they fill it.
TEST_F(SimSessionTest, TwoTransfersShareTheBottleneck) {
    constexpr uint64_t size = 32 << 20;
    constexpr double rateBps = 50e6 / 8;
    const std::string first = WriteRandomFile(dir.Path() / "first.bin", size, 21);
    const std::string second = WriteRandomFile(dir.Path() / "second.bin", size, 22);
    SessionSim sim(Shape(rateBps, 20'000, 0), 21, 2);
    sim.Offer(first, (dir.Path() / "first-in.bin").string(), 0);
    sim.RunUntil([] { return false; }, SECOND_US);
    sim.Offer(second, (dir.Path() / "second-in.bin").string(), 1);
    // Over the seconds both run, once the second has found its rate.
    sim.RunUntil([] { return false; }, 2 * SECOND_US);
    const int64_t from[2] = {sim.SenderJob(0).nBytesSent, sim.SenderJob(1).nBytesSent};
    const uint64_t fromUs = sim.time.NowUs();
    sim.RunUntil([] { return false; }, 4 * SECOND_US);
    ASSERT_FALSE(sim.Transferred(0)) << "the first ended before the test looked";
    const double seconds = static_cast<double>(sim.time.NowUs() - fromUs) / 1e6;
    const double rates[2] = {static_cast<double>(sim.SenderJob(0).nBytesSent - from[0]) / seconds,
                             static_cast<double>(sim.SenderJob(1).nBytesSent - from[1]) / seconds};
    EXPECT_GT(rates[0] + rates[1], 0.75 * rateBps);
    EXPECT_GT(std::min(rates[0], rates[1]), 0.3 * rateBps)
        << rates[0] / rateBps << " and " << rates[1] / rateBps << " of the path";
    EXPECT_TRUE(
        sim.RunUntil([&] { return sim.Transferred(0) && sim.Transferred(1); }, 60 * SECOND_US));
}

// Once both sides are through with the file, each is ready for the next session about a round
// trip later: neither waits out its linger for an acknowledgement the other never sends.
TEST_F(SimSessionTest, BothSidesAreReadyARoundTripAfterTheFile) {
    struct Case {
        uint64_t delayUs;
        uint64_t jitterUs;
        uint64_t size;
        double loss = 0;  // where a closing message lost leaves the other's close ahead of a gap
    };
    for (const Case c : {Case{50'000, 0, 1024}, Case{50'000, 0, 1 << 20}, Case{10'000, 0, 1024},
                         Case{25'000, 5'000, 4 << 20}, Case{100'000, 20'000, 1 << 20, 0.02}}) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            PathShape shape = Shape(100e6 / 8, c.delayUs, c.loss);
            shape.forward.jitterUs = shape.back.jitterUs = c.jitterUs;
            const std::string source = WriteRandomFile(dir.Path() / "source.bin", c.size, seed);
            SessionSim sim(shape, seed);
            sim.Offer(source, (dir.Path() / "target.bin").string());
            uint64_t transferredUs = 0;
            const auto ready = [&](const kvsim::SimCopy& copy) {
                return copy.dlg->State() == STATE_READY;
            };
            ASSERT_TRUE(sim.RunUntil(
                [&] {
                    if (!transferredUs && sim.Transferred()) transferredUs = sim.time.NowUs();
                    return transferredUs && ready(sim.sender) && ready(sim.receiver);
                },
                30 * SECOND_US));
            const uint64_t roundTripUs = 2 * (c.delayUs + c.jitterUs);
            EXPECT_LE(sim.time.NowUs() - transferredUs, roundTripUs + 60'000)
                << c.delayUs << " us each way, " << c.size << " bytes, seed " << seed;
        }
    }
}
