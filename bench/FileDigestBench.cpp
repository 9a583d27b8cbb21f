// What the digest costs: XXH3-128 over memory in pieces the size of a datagram's chunk or of a
// read block, and over a whole file from the page cache on the worker thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "transfer/FileDigest.h"

namespace {

void BM_DigestStream(benchmark::State& state) {
    const auto piece = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> data(size_t{64} << 20, 0x5a);
    for (auto _ : state) {
        kv::CDigestStream s;
        for (size_t at = 0; at < data.size(); at += piece) s.Update({data.data() + at, piece});
        benchmark::DoNotOptimize(s.Value());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_DigestStream)->Arg(1000)->Arg(65536)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// A 512 MiB file written once, then hashed from the page cache: the worker's own ceiling.
void BM_FileDigest(benchmark::State& state) {
    const std::string path =
        std::filesystem::temp_directory_path() / ("kv_digest_bench_" + std::to_string(::getpid()));
    constexpr size_t SIZE = size_t{512} << 20;
    {
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 31 + 7);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (size_t n = 0; n < SIZE; n += block.size())
            out.write(block.data(), std::streamsize(block.size()));
    }
    kv::CFileDigest digest;
    for (auto _ : state) {
        digest.Start(path);
        benchmark::DoNotOptimize(digest.Wait());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SIZE));
    std::filesystem::remove(path);
}
BENCHMARK(BM_FileDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
