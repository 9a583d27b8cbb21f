#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "transfer/FileDigest.h"

// The sender's digests of a set's files as they arrive, in manifest order: the engine tells
// them, the threads that name and match files wait for the one they need.
namespace kv {

class CSetDigests {
  public:
    explicit CSetDigests(size_t files) : m_digests(files) {}

    size_t Files() const { return m_digests.size(); }
    size_t Known() const;
    // Digests as on the wire, DIGEST_SIZE bytes each, for the files from Known() on; false, and
    // nothing taken, when they reach past the last file.
    bool Add(std::span<const uint8_t> packed);
    // The digest of file once it is known; nothing once stop is set and Wake called.
    std::optional<Digest> Wait(size_t file, const std::atomic<bool>& stop) const;
    // For a waiter whose stop was just set.
    void Wake() const;

  private:
    mutable std::mutex m_mtx;
    mutable std::condition_variable m_cv;
    std::vector<Digest> m_digests;  // those below m_nKnown, guarded by m_mtx
    size_t m_nKnown = 0;
};

}  // namespace kv
