// The receiver's cost per datagram: Overlaps and RemoveRange on a missing list of n holes.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "transfer/RangeList.h"

namespace {

constexpr uint32_t HOLE = 20000;  // bytes per hole; holes every 40000 bytes
constexpr uint32_t STRIDE = 40000;
constexpr uint32_t CHUNK = 16;

// [0, n * STRIDE) with every second stretch received: n sorted, disjoint holes.
void MakeHoles(kv::CRangeList& list, uint32_t n) {
    list.RemoveAll();
    list.AddRange(0, n * STRIDE);
    for (uint32_t i = 0; i < n; ++i) list.RemoveRange(i * STRIDE + HOLE, (i + 1) * STRIDE);
}

// Each datagram front-cuts the next hole in turn, as the data of a pass arrives.
void BM_ReceiveChunk(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    kv::CRangeList list;
    MakeHoles(list, n);
    uint64_t k = 0;
    for (auto _ : state) {
        const uint32_t hole = static_cast<uint32_t>(k % n);
        const uint32_t start = hole * STRIDE + static_cast<uint32_t>(k / n) * CHUNK;
        if (list.Overlaps(start, start + CHUNK)) list.RemoveRange(start, start + CHUNK);
        if (++k == uint64_t{n} * (HOLE / CHUNK) - 1) {  // keep the last hole; refill
            state.PauseTiming();
            MakeHoles(list, n);
            k = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_ReceiveChunk)->Arg(10)->Arg(1000)->Arg(100000);

// A duplicate: the chunk lies in a stretch already received, so only Overlaps runs.
void BM_DuplicateChunk(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    kv::CRangeList list;
    MakeHoles(list, n);
    uint32_t hole = 0;
    for (auto _ : state) {
        const uint32_t start = hole * STRIDE + HOLE + CHUNK;
        benchmark::DoNotOptimize(list.Overlaps(start, start + CHUNK));
        if (++hole == n) hole = 0;
    }
}
BENCHMARK(BM_DuplicateChunk)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace
