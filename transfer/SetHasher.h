#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/FileDigest.h"
#include "transfer/SetSource.h"

// The digest of every file of a set, in manifest order, made on two threads while the data goes,
// so that the data need not wait for the whole set to be read: small files cost their opening
// more than their bytes, and the disk serves several at once, but the digests only need to keep
// ahead of the data, and more threads took the data's cores (16 files of 64 MiB: 1.07-1.13 s
// against 0.99-1.67 s with four).
namespace kv {

class CSetHasher {
  public:
    enum class Status { Running, Done, Failed };

    explicit CSetHasher(std::shared_ptr<const SetSource> set);
    CSetHasher(const CSetHasher&) = delete;
    CSetHasher& operator=(const CSetHasher&) = delete;
    ~CSetHasher();  // cancels and waits

    // Appends to out the digests made since the last call, in order after those taken before;
    // Done once every one is taken, Failed (for good) once a file could not be read.
    Status Take(std::vector<Digest>& out);
    size_t Taken() const { return m_nTaken; }
    // When Failed: why, naming the file.
    std::string Why() const;

  private:
    void Run();

    const std::shared_ptr<const SetSource> m_set;
    std::vector<size_t> m_entries;  // each file's entry, in order
    std::vector<Digest> m_digests;  // each written once, before its flag
    std::unique_ptr<std::atomic<bool>[]> m_made;
    std::atomic<size_t> m_nNext{0};
    std::atomic<bool> m_bFailed{false};
    std::atomic<bool> m_bCancel{false};
    mutable std::mutex m_mtxWhy;
    std::string m_strWhy;  // guarded by m_mtxWhy
    size_t m_nTaken = 0;   // the caller's
    std::vector<std::thread> m_threads;
};

}  // namespace kv
