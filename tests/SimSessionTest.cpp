// Whole sessions between two engines over a simulated path in virtual time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
    void SetUp() override { g_strWorkDir = dir.Path().string(); }

    Outcome Run(const PathShape& shape, uint64_t seed, uint64_t size, uint64_t limitUs) {
        const std::string source = WriteRandomFile(dir.Path() / "source.bin", size, seed);
        const auto target = dir.Path() / "target.bin";
        std::filesystem::remove(target);
        SessionSim sim(shape, seed);
        sim.Offer(source, target.string());
        const bool done = sim.RunUntil([&] { return sim.Transferred(); }, limitUs);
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
