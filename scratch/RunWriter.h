#pragma once
#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace kv {

// Chunks gathered on the caller's thread into runs of adjacent ones, and written on a thread of
// their own a gathering at a time, so that the caller takes the next datagrams while the page
// cache takes the last. The bytes of a gathering must stay as they are until the gathering after
// it has been handed on (or the writer settled); no two gatherings are written at once, and
// the runs go in the order they were gathered.
class CRunWriter {
  public:
    // Called on the writer's thread for each run; false with errno. After a failure nothing
    // more is written.
    using WriteRun = std::function<bool(std::span<iovec> pieces, uint64_t start)>;

    // A gathering holds at most maxPieces chunks; a run at most runPieces of them and runBytes
    // (a single chunk may be longer).
    CRunWriter(size_t maxPieces, size_t runPieces, uint64_t runBytes, WriteRun write);
    CRunWriter(const CRunWriter&) = delete;
    CRunWriter& operator=(const CRunWriter&) = delete;
    // Finishes the gathering being written; what was not handed on is never written.
    ~CRunWriter();

    // Adds a chunk to the gathering; false when it is full: hand it on, then add again.
    bool Add(uint64_t offset, std::span<const uint8_t> data);
    bool Empty() const { return m_gathering[m_nFilling].runs.empty(); }
    // Hands the gathering on once the one before it is written. False with errno once a write
    // has failed.
    bool Hand();
    // Writes the gathering on the caller's thread, once what was handed on is written: for
    // chunks that are not to wait for the next ones.
    bool WriteNow();
    // Waits until everything handed on is written; false with errno once a write has failed.
    bool Settle();

  private:
    struct Run {
        uint64_t nStart;
        size_t nFirst;  // its pieces in the gathering's list
        size_t nCount;
        uint64_t nBytes;
    };
    struct Gathering {
        std::vector<iovec> pieces;  // their capacity is the limit; nothing grows
        std::vector<Run> runs;
    };
    void Loop();
    // Writes g's runs and empties it; the errno of a failure, else 0.
    int Write(Gathering& g);
    bool Failure();  // with m_mtx held

    const size_t m_nRunPieces;
    const uint64_t m_nRunBytes;
    const WriteRun m_write;
    Gathering m_gathering[2];
    size_t m_nFilling = 0;  // the caller's; the other is the thread's while it writes

    std::mutex m_mtx;  // guards what follows
    std::condition_variable m_cv;
    bool m_bWriting = false;
    bool m_bStop = false;
    int m_nErrno = 0;
    std::thread m_thread;  // last: it starts once the rest stands
};

}  // namespace kv
