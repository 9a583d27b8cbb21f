/*
 * Hashes a set's files on a few worker threads and hands the digests to one caller in manifest
 * order. Workers claim indexes from a shared counter, write each digest into its own slot and then
 * raise that slot's flag. Take collects the unbroken run of raised flags, while a first failure
 * stops further claims.
 */
#include "transfer/SetHasher.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Files.h"
#include "platform/Net.h"

namespace kv {
namespace {

constexpr size_t HASH_THREADS = 2;

// The digest of the file at local, which must still hold size bytes; false with why.
bool DigestOf(const std::string& local, uint64_t size, Digest& out, std::vector<uint8_t>& block,
              const std::atomic<bool>& cancel, std::string& why) {
    const Fd fd(OpenRegularFile(local, O_RDONLY));
    if (!fd.IsOpen()) {
        why = local + ": " + std::strerror(errno);
        return false;
    }
    ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    CDigestStream stream;
    if (!HashRest(fd.Get(), stream, block, &cancel)) {
        why = local + ": " + std::strerror(errno);
        return false;
    }
    // Reading can succeed on a file that grew or shrank since the manifest was made, so the byte
    // count is compared as well.
    if (stream.Bytes() != size) {
        why = local + ": it changed while it was being read";
        return false;
    }
    out = stream.Value();
    return true;
}

}  // namespace

CSetHasher::CSetHasher(std::shared_ptr<const SetSource> set) : m_set(std::move(set)) {
    const auto& entries = m_set->manifest.entries;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].kind == EntryKind::File) m_entries.push_back(i);
    // Sized in full before a thread starts, so no reallocation moves a slot while a worker writes
    // to it.
    m_digests.resize(m_entries.size());
    m_made = std::make_unique<std::atomic<bool>[]>(m_entries.size());
    // hardware_concurrency may return 0 when it cannot tell; the clamp makes that 1. An empty set
    // starts no thread.
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, HASH_THREADS);
    for (size_t t = 0; t < std::min(threads, m_entries.size()); ++t)
        m_threads.emplace_back(&CSetHasher::Run, this);
}

CSetHasher::~CSetHasher() {
    m_bCancel = true;
    for (std::thread& t : m_threads) t.join();
}

void CSetHasher::Run() {
    std::vector<uint8_t> block(CFileDigest::BLOCK_SIZE);
    std::string why;
    for (size_t i; !m_bCancel && !m_bFailed && (i = m_nNext++) < m_entries.size();) {
        const ManifestEntry& e = m_set->manifest.entries[m_entries[i]];
        const bool made =
            DigestOf(LocalPath(*m_set, e), e.nSize, m_digests[i], block, m_bCancel, why);
        if (m_bCancel) return;  // a digest cut short is no digest
        if (made) {
            // Pairs with the acquire load in Take: whoever sees the flag also sees the finished
            // digest.
            m_made[i].store(true, std::memory_order_release);
            continue;
        }
        std::lock_guard lock(m_mtxWhy);
        if (!m_bFailed) m_strWhy = why;
        m_bFailed = true;
    }
}

CSetHasher::Status CSetHasher::Take(std::vector<Digest>& out) {
    // Stops at the first gap: with files 0 and 2 made but not 1, only 0 is taken, and 2 waits for
    // 1.
    while (m_nTaken < m_entries.size() && m_made[m_nTaken].load(std::memory_order_acquire))
        out.push_back(m_digests[m_nTaken++]);
    if (m_nTaken == m_entries.size()) return Status::Done;
    return m_bFailed ? Status::Failed : Status::Running;
}

std::string CSetHasher::Why() const {
    std::lock_guard lock(m_mtxWhy);
    return m_strWhy;
}

}  // namespace kv
