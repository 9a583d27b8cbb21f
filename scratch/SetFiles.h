#pragma once
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Fd.h"
#include "scratch/SetStore.h"
#include "transfer/FileDigest.h"
#include "transfer/RangeList.h"

// The files of a set as one byte space, the files laid end to end in manifest order: each is
// written once, in place, under a temporary name in its own folder inside the chosen one, and
// once every byte of it is held it is checked against its own digest, given its mode and time
// and only then its name, on a thread of its own while the rest arrives. Another thread makes
// the temporary files a little ahead of the data, so that the writer does not wait for the file
// system. A few files are held open at a time, however many the set has.
namespace kv {

class CSetFiles {
  public:
    enum class Status { Running, Done, Failed };
    // Pieces that one Write takes at most.
    static constexpr size_t MAX_PIECES = 64;

    // Opens the set's reception in folder; its folders are made as files go in them. missing is
    // what a log does not
    // hold (all of it for a fresh reception), and becomes what must still come: a file whose
    // temporary file is gone or is not this user's alone is asked for again whole. nullptr with
    // errno set, failedPath naming what failed.
    static std::unique_ptr<CSetFiles> Open(const std::string& folder,
                                           std::shared_ptr<const StatedSet> set, bool resumed,
                                           CRangeList& missing, std::string& failedPath);
    CSetFiles(const CSetFiles&) = delete;
    CSetFiles& operator=(const CSetFiles&) = delete;
    ~CSetFiles();  // what is not named stays under its temporary name, for a resume

    // The chosen folder, for syncing the file system the set is written to.
    int Root() const { return m_root.Get(); }
    // Writes the pieces (at most MAX_PIECES) from start of the byte space; false with errno.
    bool Write(std::span<const iovec> pieces, uint64_t start);
    // [start, end) has left missing: true when that made files whole, which Release hands on
    // to be checked and named once their bytes are written.
    bool NoteHeld(uint64_t start, uint64_t end, const CRangeList& missing);
    void Release();
    // These ranges, whole files of the byte space, are here as sent already: told before the
    // first Write.
    void InPlace(const std::vector<std::pair<uint64_t, uint64_t>>& ranges);

    // Done once every file has its name and every folder its mode and time.
    Status Poll() const { return m_status.load(std::memory_order_acquire); }
    // When Failed: why, naming the entry.
    const std::string& Why() const { return m_strWhy; }
    // The entries named (or found in place) since the last call, in order.
    void TakeNamed(std::vector<size_t>& out);
    // Removes every temporary file: for a set that failed.
    void Discard();

  private:
    // Fresh: no temporary file of this reception yet; Ours: one; Handed: whole, gone to the
    // namer; Done: named, or found in place.
    enum class FileState : uint8_t { Fresh, Ours, Handed, Done };
    struct Job {
        size_t nFile = 0;
        Fd fd;
        std::optional<Digest> digest;  // of the bytes as they came, when they came in order
        bool bInPlace = false;
    };
    // The folder of a file, opened once for the files that follow in it.
    struct Folder {
        std::string strPath = "\x01";  // names no folder
        Fd fd;
        int Open(int root, const std::string& path, bool create);
    };

    CSetFiles(Fd root, std::shared_ptr<const StatedSet> set);
    uint64_t StartOf(size_t file) const { return file ? m_ends[file - 1] : 0; }
    size_t FileAt(uint64_t offset) const;
    const ManifestEntry& EntryOf(size_t file) const;
    int FdOf(size_t file);
    void Hash(size_t file, uint64_t at, std::span<const iovec> pieces);
    void Queue(Job job);
    void Finish();
    bool Name(Job& job, std::vector<uint8_t>& block);
    void EndFolders();
    void Fail(const std::string& why);
    void StopNamer();
    void MakeAhead();
    Fd TakeMade(size_t file);
    void StopOpener();

    const Fd m_root;
    const std::shared_ptr<const StatedSet> m_set;  // shared with the engine, which adds digests
    std::vector<uint64_t> m_ends;                  // where each file ends in the byte space
    std::vector<size_t> m_entries;                 // each file's entry in the manifest

    // The writer's: the files' states, the few held open, the one being hashed in order.
    std::vector<FileState> m_states;
    static constexpr size_t OPEN_FILES = 8;
    std::array<std::pair<size_t, Fd>, OPEN_FILES> m_open;
    size_t m_nNextOpen = 0;
    Folder m_writeFolder;
    std::array<iovec, MAX_PIECES> m_piece{};
    size_t m_nOrderFile = SIZE_MAX;
    CDigestStream m_order;
    // The digests of the last files that came whole in order, until they are handed on.
    static constexpr size_t ORDER_KEPT = 64;
    std::array<std::pair<size_t, Digest>, ORDER_KEPT> m_ordered{};
    size_t m_nNextOrdered = 0;
    std::vector<size_t> m_whole;  // whole, until their bytes are written (some more than once)

    // Guarded by m_mtx: the files handed to the namer, and the entries it has named.
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::deque<Job> m_jobs;
    std::vector<size_t> m_named;
    std::atomic<bool> m_bStop{false};  // set under m_mtx

    // The namer's: files not yet named or found in place, and the folder of the last one.
    size_t m_nLeft;
    Folder m_nameFolder;

    // The opener's, from the first Write: the files it made (or could not) and not yet taken,
    // in order; a file is made by whoever claims it first, the opener or the writer.
    static constexpr size_t OPEN_AHEAD = 32;
    std::unique_ptr<std::atomic<bool>[]> m_claimed;
    std::vector<bool> m_fresh;  // read only, once the opener runs
    std::mutex m_mtxOpened;
    std::condition_variable m_cvOpened;
    struct Made {
        size_t nFile;
        Fd fd;  // not open: nErrno tells why
        int nErrno;
    };
    std::deque<Made> m_made;  // guarded by m_mtxOpened, and so is
    bool m_bStopOpener = false;
    std::thread m_opener;
    std::string m_strWhy;
    std::atomic<Status> m_status{Status::Running};
    std::thread m_namer;
};

}  // namespace kv
