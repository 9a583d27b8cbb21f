#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Net.h"
#include "scratch/ScratchFile.h"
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
namespace kv {

constexpr uint16_t SCRATCH_VERSION_STORE = 0x0200;
constexpr char PARTIAL_PREFIX[] = ".";
constexpr char PARTIAL_SUFFIX[] = ".kvpart";

// What the sender says of its file; a log is resumed only for the same name, size and mtime.
struct FileFingerprint {
    std::string name;
    uint64_t nSize = 0;
    uint64_t nMtimeNs = 0;
};

// The partial file for a target: "<dir>/.<name>.kvpart".
std::string PartialPathFor(const std::string& target);

struct StoreOutcome;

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
    ~CReceiveStore() = default;  // what is not committed is simply asked for again

    // Writes a chunk at its offset; commits when a batch is full. False with errno on failure
    // (also for a chunk outside the file, EINVAL).
    bool Write(uint64_t offset, std::span<const uint8_t> data);
    // Makes the chunks written so far durable, then logs them. Cheap when nothing is pending.
    bool Commit();
    // Commits and syncs the partial file for the last time; it is then complete on disk and
    // may be checked (CFileDigest on PartialPath()) before Place.
    bool Seal();
    // Renames the sealed partial file over the target and removes the log.
    bool Place();
    // Removes the partial file and the log: for a file that failed its check.
    void Discard();

    const std::string& PartialPath() const { return m_strPartial; }
    uint64_t BytesHeld() const { return m_nHeld; }  // committed or not

  private:
    friend StoreOutcome OpenReceiveStore(const std::string&, const std::string&,
                                         const FileFingerprint&, CRangeList&, Limits);
    CReceiveStore(std::string logPath, std::string target, Fd log, Fd partial, uint64_t size,
                  Limits limits);

    std::string m_strLog;
    std::string m_strTarget;
    std::string m_strPartial;
    Fd m_log;
    Fd m_partial;
    uint64_t m_nSize;
    Limits m_limits;
    std::vector<std::pair<uint64_t, uint64_t>> m_pending;  // written since the last commit
    std::vector<uint8_t> m_record;                         // the record being built
    uint64_t m_nPendingBytes = 0;
    uint64_t m_nHeld = 0;
    uint64_t m_nCommittedUs = UsClock();
};

enum class StoreOpen {
    Fresh,    // a new log and partial file; missing is the whole file
    Resumed,  // from a log of this file; missing is what it does not hold
    OldLog,   // a log of the base format: taken up by ResumeScratch, see oldLog
    Failed,   // nErrno tells
};

struct StoreOutcome {
    StoreOpen result = StoreOpen::Failed;
    int nErrno = 0;
    std::unique_ptr<CReceiveStore> store;
    std::optional<ResumeOutcome> oldLog;  // when OldLog: exactly what ResumeScratch gave
};

// Opens the reception of the offered file into target. A log at logPath written for this file
// and target is resumed; an old-format log of this name and size is left to ResumeScratch (as
// every base reception is); any other log is discarded and the reception starts afresh, with
// the partial file of the discarded log removed. missing is set for Fresh and Resumed.
StoreOutcome OpenReceiveStore(const std::string& logPath, const std::string& target,
                              const FileFingerprint& file, CRangeList& missing,
                              CReceiveStore::Limits limits = {});

}  // namespace kv
