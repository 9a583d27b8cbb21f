// Whole sessions between two engines over a simulated path in virtual time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/SimSession.h"
#include "tests/TempFolder.h"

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

std::string WriteRandomFile(const std::filesystem::path& path, size_t size, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> words((size + 7) / 8);
    for (uint64_t& w : words) w = random();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
    return path.string();
}

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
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

    Outcome Run(const PathShape& shape, uint64_t seed, size_t size, uint64_t limitUs) {
        const std::string source = WriteRandomFile(dir.Path() / "source.bin", size, seed);
        const auto target = dir.Path() / "target.bin";
        std::filesystem::remove(target);
        SessionSim sim(shape, seed);
        sim.Offer(source, target.string());
        const bool done = sim.RunUntil([&] { return sim.Transferred(); }, limitUs);
        EXPECT_TRUE(done) << "boxes: "
                          << (sim.sender.view.boxes.empty() ? "" : sim.sender.view.boxes.back());
        if (done) EXPECT_TRUE(ReadAll(target) == ReadAll(source)) << "the file arrived changed";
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
