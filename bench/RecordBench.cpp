// What sealing costs per byte: a record sealed and opened at datagram sizes, with each cipher.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/Record.h"
#include "crypto/Sodium.h"
#include "transfer/SealPool.h"
#include "transfer/SealedLink.h"

namespace {

using namespace kv::seal;

// Seals one buffer and opens it again per iteration, so the time reported covers both directions.
// The benchmark's argument is the plaintext size; the record needs RECORD_OVERHEAD bytes on top of
// it.
void SealAndOpen(benchmark::State& state, Cipher cipher) {
    kv::EnsureSodium();
    // Checked before the key is built: without AES support the run ends as skipped and the timed
    // loop is never entered.
    if (cipher == Cipher::Aes256Gcm && !AesAvailable()) {
        state.SkipWithError("no AES-GCM on this processor");
        return;
    }
    const auto size = static_cast<size_t>(state.range(0));
    const RecordKey key(Key{}, cipher);
    const std::vector<uint8_t> inner(size, 0x5a);
    std::vector<uint8_t> record(size + RECORD_OVERHEAD);
    std::vector<uint8_t> out(size);
    uint64_t pn = 0;
    for (auto _ : state) {
        // The number goes up with each record, so no two records sealed under this one key share
        // it.
        const size_t n = key.Seal(record, inner, 1, pn++);
        benchmark::DoNotOptimize(key.Open({record.data(), n}, out));
    }
    // The plaintext is counted once per iteration, although it is both sealed and opened.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_SealOpenAesGcm(benchmark::State& state) {
    SealAndOpen(state, Cipher::Aes256Gcm);
}
void BM_SealOpenChaCha20Poly1305(benchmark::State& state) {
    SealAndOpen(state, Cipher::ChaCha20Poly1305);
}
BENCHMARK(BM_SealOpenAesGcm)->Arg(1024)->Arg(8192)->Arg(65000);
BENCHMARK(BM_SealOpenChaCha20Poly1305)->Arg(1024)->Arg(8192)->Arg(65000);

// The sender's batch of 16 datagrams of 64 KiB sealed by the thread alone and with workers: the
// wall-clock rate the sending side can seal at.
void BM_SealBatchWithWorkers(benchmark::State& state) {
    kv::EnsureSodium();
    // The pool's worker count; 0 leaves the sealing to the calling thread alone.
    const auto workers = static_cast<size_t>(state.range(0));
    constexpr size_t SIZE = 65000;
    constexpr size_t COUNT = 16;
    kv::seal::SessionKeys keys{
        AesAvailable() ? Cipher::Aes256Gcm : Cipher::ChaCha20Poly1305, {}, {}, {}, 0};
    kv::SealedLink link(keys, true);
    kv::CSealPool pool(workers);
    // 16 pieces of 65000 bytes lie back to back, 1040000 bytes in all, while the output leaves
    // RECORD_OVERHEAD more for each piece.
    const std::vector<uint8_t> inner(SIZE * COUNT, 0x5a);
    std::vector<uint8_t> out(COUNT * (SIZE + RECORD_OVERHEAD));
    for (auto _ : state) {
        benchmark::DoNotOptimize(link.SealBatch(out, inner, SIZE, 1, false, pool));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(inner.size()));
}
// Wall-clock time, because the CPU time of the calling thread would leave out what the workers do.
BENCHMARK(BM_SealBatchWithWorkers)->Arg(0)->Arg(1)->Arg(3)->UseRealTime();

}  // namespace
