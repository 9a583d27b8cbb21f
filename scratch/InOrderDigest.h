#pragma once
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "transfer/FileDigest.h"

namespace kv {

// The digest of a file's bytes in file order from its start, taken as they are written, so that
// the check after the last byte reads only what the digest has not reached. What is written
// beyond a hole is remembered, and once the hole fills the digest reads it back from the file and
// goes on past it: on a lossy path nearly everything is written beyond some hole. Used on one
// thread at a time.
class CInOrderDigest {
  public:
    CInOrderDigest();

    // Before a run of pieces starting at start is written: takes what continues the digest. A
    // run below the digest's end starts it over, as the file may no longer hold what it took.
    void Take(std::span<const iovec> pieces, uint64_t start);
    // The run [start, end) is in fd: what it joins up is read back and taken.
    void Written(int fd, uint64_t start, uint64_t end);
    // A write at start failed: what the digest took from it is not in the file.
    void Failed(uint64_t start);
    std::unique_ptr<CDigestStream> TakeStream() { return std::move(m_stream); }

    // The runs beyond a hole that it keeps in mind at most; past that a run is forgotten, and
    // the check reads it.
    static constexpr size_t MAX_AHEAD = 1024;

  private:
    void Forget();
    void Remember(uint64_t start, uint64_t end);

    std::unique_ptr<CDigestStream> m_stream = std::make_unique<CDigestStream>();
    std::vector<std::pair<uint64_t, uint64_t>> m_ahead;  // written beyond the digest, in order
    std::vector<uint8_t> m_block;                        // what a read back goes through
};

}  // namespace kv
