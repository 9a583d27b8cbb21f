#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

struct XXH3_state_s;

// XXH3-128 digests of a file's bytes in file order: the sender's statement of what it sent and
// the receiver's check of what it wrote.
namespace kv {

constexpr size_t DIGEST_SIZE = 16;

struct Digest {
    uint64_t nLow = 0;
    uint64_t nHigh = 0;
    bool operator==(const Digest&) const = default;
};

// On the wire and on disk: nLow then nHigh, little-endian.
void WriteDigest(std::span<uint8_t, DIGEST_SIZE> out, const Digest& d);
Digest ReadDigest(std::span<const uint8_t, DIGEST_SIZE> in);

// Data handed over in file order, in pieces of any size.
class CDigestStream {
  public:
    CDigestStream();
    ~CDigestStream();
    CDigestStream(const CDigestStream&) = delete;
    CDigestStream& operator=(const CDigestStream&) = delete;

    void Update(std::span<const uint8_t> bytes);
    Digest Value() const;  // of everything so far; updating may go on
    uint64_t Bytes() const { return m_nBytes; }
    void Reset();

  private:
    XXH3_state_s* m_pState;
    uint64_t m_nBytes = 0;
};

// Hashes fd into stream from stream.Bytes() to the file's end, a block at a time, until stop (where
// given) is set; done (where given) follows the bytes hashed. False with errno on a read error.
bool HashRest(int fd, CDigestStream& stream, std::span<uint8_t> block,
              const std::atomic<bool>* stop = nullptr, std::atomic<uint64_t>* done = nullptr);

// The digest of a whole file, computed on a thread of its own so that the caller never waits
// for it: Start, then Poll now and then (or Wait), or Cancel. The file is read in large blocks
// through its own descriptor, so the caller may go on reading or writing it.
class CFileDigest {
  public:
    enum class Status { Running, Done, Failed, Cancelled };
    struct Result {
        Status status = Status::Running;
        Digest digest;
        uint64_t nBytes = 0;  // bytes hashed: the file's length when Done
        int nErrno = 0;       // when Failed
    };

    // Reads of 64 KiB hash a file in the page cache at about 6.5 GB/s here, three times as
    // fast as reads of 128 KiB or more, whose copies no longer stay in the cache.
    static constexpr size_t BLOCK_SIZE = size_t{64} << 10;

    // onEnded, where given, is called on the hashing thread as each run ends; Poll has the
    // result by then.
    explicit CFileDigest(std::function<void()> onEnded = {}) : m_onEnded(std::move(onEnded)) {}
    ~CFileDigest();  // cancels a run still going
    CFileDigest(const CFileDigest&) = delete;
    CFileDigest& operator=(const CFileDigest&) = delete;

    // Opens path and starts hashing; a run still going is cancelled first. False, with the
    // result Failed, when the file cannot be opened as a regular file. From a stream that
    // already holds the file's first bytes, only the rest is read.
    bool Start(const std::string& path, std::unique_ptr<CDigestStream> from = nullptr);
    // The result once the run has ended; nullopt while it runs (or before any Start).
    std::optional<Result> Poll();
    Result Wait();
    void Cancel();
    uint64_t BytesDone() const { return m_nDone.load(std::memory_order_relaxed); }

  private:
    void Run(int fd, std::unique_ptr<CDigestStream> stream);
    void Join();

    const std::function<void()> m_onEnded;
    std::thread m_thread;
    std::atomic<bool> m_bCancel{false};
    std::atomic<bool> m_bEnded{false};
    std::atomic<uint64_t> m_nDone{0};
    Result m_result;  // written by the thread before m_bEnded, read after it
    bool m_bStarted = false;
};

}  // namespace kv
