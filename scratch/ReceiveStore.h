#pragma once
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Fd.h"
#include "scratch/InOrderDigest.h"
#include "scratch/RunWriter.h"
#include "scratch/ScratchFile.h"
#include "scratch/SetFiles.h"
#include "transfer/FileDigest.h"
#include "transfer/RangeList.h"

// The fast lane's reception: data written once, in place, into a partial file beside the
// target, and a log of which ranges of it are durably held (scratch log version 0x0200). When
// nothing is missing the partial file is renamed over the target.
//
// Log, all integers little-endian:
//   header: "KVSCRATCH", u16 0x0200, u64 file size, u64 sender's mtime (ns), u16 name length,
//           u16 partial path length, the offered name, the partial file's path, u64 check
//   records, back to back: u32 n, n x (u64 start, u64 end), u64 check
// Each check is XXH3-64 of the bytes before it, from the start of its header or record. The
// scan ends at the first record that is cut short, fails its check or lies outside the file.
//
// Ordering: data is pwritten, then at a commit the partial file is fdatasynced, and only then
// are its ranges appended to the log. The log therefore never names a byte that is not on
// disk; a crash loses at most the ranges written since the last commit, which are asked again.
// Commits run on a thread of the store's own, so that the writer never waits for the disk; the
// writes (and the digest of what comes in order) on another, a batch at a time.
// The finished file is not synced before it is named, as a copy with cp is not: the log is
// gone by then, and what the check read is what the file holds.
namespace kv {

constexpr uint16_t SCRATCH_VERSION_STORE = 0x0200;
constexpr char PARTIAL_PREFIX[] = ".";
constexpr char PARTIAL_SUFFIX[] = ".kvpart";

// What the sender says of its file; a log is resumed only for the same name, size and mtime.
struct FileFingerprint {
    std::string name;
    uint64_t nSize = 0;
    uint64_t nMtimeNs = 0;
    bool operator==(const FileFingerprint&) const = default;
};

// The partial file for a target: "<dir>/.<name>.kvpart".
std::string PartialPathFor(const std::string& target);

struct StoreOutcome;
class Committer;

class CReceiveStore {
  public:
    struct Limits {
        uint64_t nCommitBytes = uint64_t{64} << 20;  // written bytes that call for a commit
        size_t nCommitRanges = 4096;                 // ranges that call for one
        uint64_t nCommitUs = 1'000'000;  // and so does this long since the last, so that a
                                         // crash costs at most about a second of data
    };

    CReceiveStore(const CReceiveStore&) = delete;
    CReceiveStore& operator=(const CReceiveStore&) = delete;
    ~CReceiveStore();  // what is not committed is simply asked for again

    // Writes a chunk at its offset, and everything queued before it; a full batch is committed
    // by the store's thread. False with errno on failure (also for a chunk outside the file,
    // EINVAL, and after a failed write or commit).
    bool Write(uint64_t offset, std::span<const uint8_t> data);
    // The same, held back to go with the chunks that follow it in the file in one call: data
    // must stay as it is until a Flush writes it, or, once one hands it on, until the next
    // Flush, Write, Commit or Seal.
    bool Queue(uint64_t offset, std::span<const uint8_t> data);
    // Writes what is queued, behind what was handed on before. With behind, hands it on to be
    // written on the store's writing thread, once what was handed on before is written, so that
    // the caller goes on meanwhile (a set's runs are written now all the same). False with errno
    // once a write has failed.
    bool Flush(bool behind = false);
    // [start, end) of what was written has left missing: for a set, the files it made whole go
    // on to be checked and named. False with errno on failure.
    bool Held(uint64_t start, uint64_t end, const CRangeList& missing);
    // Makes the chunks written so far durable, then logs them, on the caller's thread. Cheap
    // when nothing is pending.
    bool Commit();
    // Ends the commits: the partial file holds every byte written and may be checked
    // (CFileDigest on PartialPath()) before Place. False with errno if a commit or the last
    // write had failed.
    bool Seal();
    // Renames the sealed partial file over the target and removes the log; for a set, once its
    // files are all named, only removes the log.
    bool Place();
    // Removes the partial file (a set's temporary files) and the log: for a file that failed
    // its check.
    void Discard();
    // A set's files; nullptr for a single file.
    CSetFiles* SetFiles() const { return m_files.get(); }

    // The digest of the bytes written in file order from the start, taken as they came (and
    // what came beyond a hole read back once it filled), so that the check reads only the
    // rest: it covers the first Bytes() of the file. A write below that point starts it again,
    // as the file may no longer hold what it took. Taken after Seal.
    std::unique_ptr<CDigestStream> TakeInOrderDigest() {
        return m_inOrder ? m_inOrder->TakeStream() : nullptr;
    }

    const std::string& PartialPath() const { return m_strPartial; }
    uint64_t BytesHeld() const { return m_nHeld.load(); }  // written, committed or not

  private:
    friend StoreOutcome OpenReceiveStore(const std::string&, const std::string&,
                                         const FileFingerprint&, CRangeList&, Limits);
    friend StoreOutcome OpenSetReceiveStore(const std::string&, const std::string&,
                                            const FileFingerprint&,
                                            std::shared_ptr<const StatedSet>, CRangeList&, Limits);
    // For a set, target is its folder and partial that folder's descriptor.
    CReceiveStore(std::string logPath, std::string target, Fd log, Fd partial, uint64_t size,
                  Limits limits, std::unique_ptr<CSetFiles> files);

    void StopCommitter();
    // On the writing thread: one run of adjacent chunks.
    bool WriteRun(std::span<iovec> pieces, uint64_t start);

    static constexpr size_t RUN_PIECES = CSetFiles::MAX_PIECES;  // chunks written in one call
    // and bytes: a longer write makes the page cache take larger pages, which cost more to
    // clear than the calls saved
    static constexpr uint64_t RUN_BYTES = 128 * 1024;
    // Chunks handed on at once: a receiving batch's most.
    static constexpr size_t GATHERED_CHUNKS = 64 * 128;

    std::string m_strLog;
    std::string m_strTarget;
    std::string m_strPartial;
    uint64_t m_nSize;
    std::atomic<uint64_t> m_nHeld = 0;
    std::unique_ptr<CInOrderDigest> m_inOrder = std::make_unique<CInOrderDigest>();
    std::unique_ptr<CSetFiles> m_files;
    std::shared_ptr<Committer> m_commits;  // the thread holds it too
    std::thread m_committer;
    // Last, as it uses what stands before it: it goes first.
    CRunWriter m_writer{
        GATHERED_CHUNKS, RUN_PIECES, RUN_BYTES,
        [this](std::span<iovec> pieces, uint64_t start) { return WriteRun(pieces, start); }};
};

enum class StoreOpen {
    Fresh,    // a new log and partial file; missing is the whole file
    Resumed,  // from a log of this file; missing is what it does not hold
    Failed,   // nErrno tells
};

struct StoreOutcome {
    StoreOpen result = StoreOpen::Failed;
    int nErrno = 0;
    std::unique_ptr<CReceiveStore> store;
    std::string strFailedPath;  // when Failed: the file it failed on
};

// Opens the reception of the offered file into target. A log at logPath written for this file
// and target is resumed, when it and the partial file are this user's with one link each; any
// other log (one of the base format too, which cannot tell which file it was written for) is
// discarded and the reception starts afresh, with the partial file of the discarded log removed.
// missing is set for Fresh and Resumed. A failure leaves no new file.
StoreOutcome OpenReceiveStore(const std::string& logPath, const std::string& target,
                              const FileFingerprint& file, CRangeList& missing,
                              CReceiveStore::Limits limits = {});

// Opens the reception of a set into folder, its files laid end to end as one byte space of
// file.nSize bytes (file.nMtimeNs tells the statement of the set): as OpenReceiveStore, with each
// file written in place in the tree (CSetFiles). The log names the folder in place of a partial
// file.
StoreOutcome OpenSetReceiveStore(const std::string& logPath, const std::string& folder,
                                 const FileFingerprint& file, std::shared_ptr<const StatedSet> set,
                                 CRangeList& missing, CReceiveStore::Limits limits = {});

// What OpenReceiveStore would resume from the log at logPath for this file, read only: the
// bytes its whole records hold and the partial file they are in (beside the target it was
// written for); nothing when the log is not one of this file or its partial file is not whole.
struct HeldPart {
    uint64_t nBytes = 0;
    std::string strPartial;
};
std::optional<HeldPart> FindHeldPart(const std::string& logPath, const FileFingerprint& file);

}  // namespace kv
