#include "scratch/ReceiveStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "protocol/Wire.h"

namespace kv {
namespace {

constexpr size_t OFF_VERSION = 9;
constexpr size_t OFF_SIZE = 11;
constexpr size_t OFF_MTIME = 19;
constexpr size_t OFF_NAME_LEN = 27;
constexpr size_t OFF_PARTIAL_LEN = 29;
constexpr size_t FIXED_HEADER = 31;
constexpr size_t CHECK_SIZE = 8;
constexpr size_t RANGE_SIZE = 16;
constexpr size_t RECORD_HEAD = 4;

uint64_t Check(std::span<const uint8_t> bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

std::vector<uint8_t> BuildHeader(const FileFingerprint& file, const std::string& partial) {
    std::vector<uint8_t> h(FIXED_HEADER + file.name.size() + partial.size() + CHECK_SIZE);
    WireWriter w(h);
    w.Bytes(0, SCRATCH_MAGIC);
    w.U16(OFF_VERSION, SCRATCH_VERSION_STORE);
    w.U64(OFF_SIZE, file.nSize);
    w.U64(OFF_MTIME, file.nMtimeNs);
    w.U16(OFF_NAME_LEN, static_cast<uint16_t>(file.name.size()));
    w.U16(OFF_PARTIAL_LEN, static_cast<uint16_t>(partial.size()));
    std::ranges::copy(file.name, h.begin() + FIXED_HEADER);
    std::ranges::copy(partial, h.begin() + std::ptrdiff_t(FIXED_HEADER + file.name.size()));
    w.U64(h.size() - CHECK_SIZE, Check(std::span(h).first(h.size() - CHECK_SIZE)));
    return h;
}

// A log's header as read: its fingerprint and partial path, and where its records begin.
struct LogHeader {
    FileFingerprint file;
    std::string partial;
    uint64_t nEnd = 0;
};

std::optional<LogHeader> ReadHeader(int fd) {
    std::array<uint8_t, FIXED_HEADER> fixed{};
    if (ReadAt(fd, fixed.data(), fixed.size(), 0) != long(fixed.size())) return std::nullopt;
    const WireReader r(fixed);
    if (!std::ranges::equal(r.Bytes(0, sizeof SCRATCH_MAGIC), SCRATCH_MAGIC) ||
        r.U16(OFF_VERSION) != SCRATCH_VERSION_STORE)
        return std::nullopt;
    const size_t nameLen = *r.U16(OFF_NAME_LEN);
    const size_t partialLen = *r.U16(OFF_PARTIAL_LEN);
    std::vector<uint8_t> h(FIXED_HEADER + nameLen + partialLen + CHECK_SIZE);
    if (ReadAt(fd, h.data(), h.size(), 0) != long(h.size())) return std::nullopt;
    const auto check = WireReader(h).U64(h.size() - CHECK_SIZE);
    if (check != Check(std::span(h).first(h.size() - CHECK_SIZE))) return std::nullopt;
    const auto text = [&](size_t off, size_t n) {
        return std::string(h.begin() + std::ptrdiff_t(off), h.begin() + std::ptrdiff_t(off + n));
    };
    return LogHeader{{text(FIXED_HEADER, nameLen), *r.U64(OFF_SIZE), *r.U64(OFF_MTIME)},
                     text(FIXED_HEADER + nameLen, partialLen),
                     h.size()};
}

// Removes from missing every range of the whole records behind the header; returns where the
// last whole record ends.
uint64_t ScanRecords(int fd, uint64_t at, uint64_t fileSize, size_t maxRanges,
                     CRangeList& missing) {
    std::vector<uint8_t> record;
    for (;;) {
        std::array<uint8_t, RECORD_HEAD> head{};
        if (ReadAt(fd, head.data(), head.size(), at) != long(head.size())) return at;
        const uint32_t n = *WireReader(head).U32(0);
        if (n == 0 || n > maxRanges) return at;
        record.resize(RECORD_HEAD + n * RANGE_SIZE + CHECK_SIZE);
        if (ReadAt(fd, record.data(), record.size(), at) != long(record.size())) return at;
        const WireReader r(record);
        if (r.U64(record.size() - CHECK_SIZE) !=
            Check(std::span(record).first(record.size() - CHECK_SIZE)))
            return at;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t start = *r.U64(RECORD_HEAD + i * RANGE_SIZE);
            const uint64_t end = *r.U64(RECORD_HEAD + i * RANGE_SIZE + 8);
            if (start >= end || end > fileSize) return at;
        }
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t start = *r.U64(RECORD_HEAD + i * RANGE_SIZE);
            const uint64_t end = *r.U64(RECORD_HEAD + i * RANGE_SIZE + 8);
            missing.RemoveRange(start, end);
        }
        at += record.size();
    }
}

uint64_t MissingBytes(const CRangeList& missing) {
    uint64_t n = 0;
    for (const RangeNode* node = missing.GetHead(); node; node = node->pNext)
        n += node->nEnd - node->nStart;
    return n;
}

// Only a file named as our partial files are is removed for a discarded log.
void RemoveOldPartial(const std::string& path, const std::string& keep) {
    if (path == keep || path.size() < sizeof PARTIAL_SUFFIX || !path.ends_with(PARTIAL_SUFFIX))
        return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) RemoveFile(path);
}

StoreOutcome Failure(const std::string& path) {
    return {StoreOpen::Failed, errno, nullptr, path};
}

}  // namespace

std::string PartialPathFor(const std::string& target) {
    const auto slash = target.find_last_of('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    return target.substr(0, name) + PARTIAL_PREFIX + target.substr(name) + PARTIAL_SUFFIX;
}

// The log's side of a reception: the ranges written and not yet logged, and the commits that
// log them, on a thread of their own so that the writer never waits for the disk. It owns
// the descriptors it uses, so that a commit still under way when the file has been placed
// finishes on them harmlessly.
class Committer {
  public:
    // wholeFileSystem: data is a folder whose file system holds every file written.
    Committer(Fd log, Fd data, bool wholeFileSystem, CReceiveStore::Limits limits)
        : m_log(std::move(log)),
          m_partial(std::move(data)),
          m_bWholeFileSystem(wholeFileSystem),
          m_limits(limits) {
        m_pending.reserve(m_limits.nCommitRanges);
        m_batch.reserve(m_limits.nCommitRanges);
        m_record.reserve(RECORD_HEAD + m_limits.nCommitRanges * RANGE_SIZE + CHECK_SIZE);
    }

    int Partial() const { return m_partial.Get(); }
    int FailedErrno() const { return m_nFailedErrno.load(); }

    // Notes a written range; wakes the thread when a commit is due.
    void Add(uint64_t offset, uint64_t end) {
        bool due = false;
        {
            std::lock_guard lock(m_mtxPending);
            if (!m_pending.empty() && m_pending.back().second == offset)
                m_pending.back().second = end;  // data in file order makes one range per batch
            else
                m_pending.emplace_back(offset, end);
            m_nPendingBytes += end - offset;
            due = !m_bDue && (m_pending.size() >= m_limits.nCommitRanges ||
                              m_nPendingBytes >= m_limits.nCommitBytes ||
                              UsClock() - m_nCommittedUs >= m_limits.nCommitUs);
            if (due) m_bDue = true;
        }
        if (due) m_cvDue.notify_one();
    }

    void Run() {
        for (;;) {
            {
                std::unique_lock lock(m_mtxPending);
                m_cvDue.wait(lock, [this] { return m_bDue || m_bStop; });
                if (m_bStop) return;
            }
            Commit();
        }
    }

    void Stop() {
        {
            std::lock_guard lock(m_mtxPending);
            m_bStop = true;
        }
        m_cvDue.notify_one();
    }

    bool Commit() {
        std::lock_guard commit(m_mtxCommit);
        {
            std::lock_guard lock(m_mtxPending);
            m_batch.swap(m_pending);  // the capacities go round, so that nothing is allocated
            m_pending.clear();
            m_nPendingBytes = 0;
            m_bDue = false;
            m_nCommittedUs = UsClock();
        }
        if (m_batch.empty()) return FailedErrno() == 0;
        // The data first: a range reaches the log only once its bytes are on disk.
        if ((m_bWholeFileSystem ? ::syncfs(m_partial.Get()) : ::fdatasync(m_partial.Get())) != 0)
            return Failed();
        std::ranges::sort(m_batch);
        size_t n = 0;
        for (const auto& r : m_batch) {
            if (n > 0 && r.first <= m_batch[n - 1].second)
                m_batch[n - 1].second = std::max(m_batch[n - 1].second, r.second);
            else
                m_batch[n++] = r;
        }
        // A record holds at most nCommitRanges ranges, as a resume reads them.
        for (size_t first = 0; first < n; first += m_limits.nCommitRanges) {
            const size_t count = std::min(n - first, m_limits.nCommitRanges);
            m_record.resize(RECORD_HEAD + count * RANGE_SIZE + CHECK_SIZE);
            WireWriter w(m_record);
            w.U32(0, static_cast<uint32_t>(count));
            for (size_t i = 0; i < count; ++i) {
                w.U64(RECORD_HEAD + i * RANGE_SIZE, m_batch[first + i].first);
                w.U64(RECORD_HEAD + i * RANGE_SIZE + 8, m_batch[first + i].second);
            }
            w.U64(m_record.size() - CHECK_SIZE,
                  Check(std::span(m_record).first(m_record.size() - CHECK_SIZE)));
            // The log is opened for appending: a record always goes behind the last whole one.
            if (::write(m_log.Get(), m_record.data(), m_record.size()) != ssize_t(m_record.size()))
                return Failed();
        }
        m_batch.clear();
        return FailedErrno() == 0;
    }

  private:
    // A failed commit fails every later write: what it held is simply never logged.
    bool Failed() {
        const int err = errno ? errno : EIO;
        m_batch.clear();
        m_nFailedErrno = err;
        errno = err;
        return false;
    }

    const Fd m_log;
    const Fd m_partial;
    const bool m_bWholeFileSystem;
    const CReceiveStore::Limits m_limits;

    // Guarded by m_mtxPending: what was written since the last commit began.
    std::mutex m_mtxPending;
    std::condition_variable m_cvDue;
    std::vector<std::pair<uint64_t, uint64_t>> m_pending;
    uint64_t m_nPendingBytes = 0;
    uint64_t m_nCommittedUs = UsClock();
    bool m_bDue = false;
    bool m_bStop = false;

    // Guarded by m_mtxCommit: one commit at a time, the thread's or a caller's.
    std::mutex m_mtxCommit;
    std::vector<std::pair<uint64_t, uint64_t>> m_batch;  // the ranges being committed
    std::vector<uint8_t> m_record;                       // the record being built

    std::atomic<int> m_nFailedErrno{0};
};

CReceiveStore::CReceiveStore(std::string logPath, std::string target, Fd log, Fd partial,
                             uint64_t size, Limits limits, std::unique_ptr<CSetFiles> files)
    : m_strLog(std::move(logPath)),
      m_strTarget(std::move(target)),
      m_strPartial(files ? m_strTarget : PartialPathFor(m_strTarget)),
      m_nSize(size),
      m_files(std::move(files)),
      m_commits(std::make_shared<Committer>(std::move(log), std::move(partial), m_files != nullptr,
                                            limits)),
      m_committer([commits = m_commits] { commits->Run(); }) {
    // Each file of a set is checked on its own.
    if (m_files) m_inOrder.reset();
}

CReceiveStore::~CReceiveStore() {
    StopCommitter();
}

void CReceiveStore::StopCommitter() {
    if (!m_committer.joinable()) return;
    m_commits->Stop();
    m_committer.join();
}

bool CReceiveStore::Write(uint64_t offset, std::span<const uint8_t> data) {
    return Queue(offset, data) && m_writer.WriteNow();
}

bool CReceiveStore::Queue(uint64_t offset, std::span<const uint8_t> data) {
    if (data.empty()) return true;
    if (offset > m_nSize || data.size() > m_nSize - offset) {
        errno = EINVAL;
        return false;
    }
    if (const int failed = m_commits->FailedErrno()) {
        errno = failed;
        return false;
    }
    if (m_writer.Add(offset, data)) return true;
    return Flush() && m_writer.Add(offset, data);
}

bool CReceiveStore::Flush(bool behind) {
    // A set's files go on to be checked as soon as they are whole, so theirs are written now.
    return behind && !m_files ? m_writer.Hand() : m_writer.WriteNow();
}

bool CReceiveStore::WriteRun(std::span<iovec> pieces, uint64_t start) {
    // The digest reads the pieces, which the write uses up: it goes first.
    if (m_inOrder) m_inOrder->Take(pieces, start);
    uint64_t end = start;
    for (const iovec& piece : pieces) end += piece.iov_len;
    const bool written =
        m_files ? m_files->Write(pieces, start) : WriteAt(m_commits->Partial(), pieces, start);
    if (!written) {
        if (m_inOrder) m_inOrder->Failed(start);
        return false;
    }
    if (m_inOrder) m_inOrder->Written(m_commits->Partial(), start, end);
    m_nHeld += end - start;
    m_commits->Add(start, end);
    if (m_files) m_files->Release();
    return true;
}

bool CReceiveStore::Held(uint64_t start, uint64_t end, const CRangeList& missing) {
    if (!m_files || !m_files->NoteHeld(start, end, missing)) return true;
    // The files made whole go on once their bytes are written.
    if (!m_writer.Empty()) return Flush();
    m_files->Release();
    return true;
}

bool CReceiveStore::Commit() {
    return Flush() && m_writer.Settle() && m_commits->Commit();
}

bool CReceiveStore::Seal() {
    const bool written = Flush() && m_writer.Settle();
    // A commit under way may finish; none starts after it.
    m_commits->Stop();
    if (!written) return false;
    if (const int failed = m_commits->FailedErrno()) {
        errno = failed;
        return false;
    }
    return true;
}

bool CReceiveStore::Place() {
    if (!m_files) {
        if (!PlaceFileOver(m_strPartial, m_strTarget)) return false;
        // The new name on disk before the log that could resume it goes.
        const Fd dir(::open(FolderOf(m_strTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.IsOpen()) ::fsync(dir.Get());
    }
    RemoveFile(m_strLog);
    // A last commit may still be syncing the placed file; nothing waits for it.
    m_commits->Stop();
    if (m_committer.joinable()) m_committer.detach();
    return true;
}

void CReceiveStore::Discard() {
    m_writer.Settle();
    StopCommitter();
    if (m_files)
        m_files->Discard();
    else
        RemoveFile(m_strPartial);
    RemoveFile(m_strLog);
}

namespace {

// The log of a reception written for file into partial, when partialFits takes what it names
// there: missing then is what it does not hold, and it is ready for appending. A log of anything
// else is closed, with its own partial file removed.
template <class Fits>
bool ResumeLog(Fd& log, const FileFingerprint& file, const std::string& partial, size_t maxRanges,
               CRangeList& missing, Fits&& partialFits) {
    if (!log.IsOpen()) return false;
    const auto header = ReadHeader(log.Get());
    if (header && header->file == file && header->partial == partial && partialFits()) {
        missing.RemoveAll();
        missing.AddRange(0, file.nSize);
        const uint64_t keep = ScanRecords(log.Get(), header->nEnd, file.nSize, maxRanges, missing);
        // A torn or damaged tail goes, so that new records follow the last whole one.
        if (::ftruncate(log.Get(), off_t(keep)) == 0 && ::fcntl(log.Get(), F_SETFL, O_APPEND) == 0)
            return true;
        const int err = errno;
        log.Close();
        errno = err;
        return true;
    }
    if (header) RemoveOldPartial(header->partial, partial);
    log.Close();
    return false;
}

// A new log that claims nothing, on disk; false (and none) on failure.
bool NewLog(Fd& log, const std::string& logPath, const FileFingerprint& file,
            const std::string& partial) {
    log = Fd(CreateOwnFile(logPath, O_WRONLY | O_APPEND));
    if (!log.IsOpen()) return false;
    const std::vector<uint8_t> header = BuildHeader(file, partial);
    if (::write(log.Get(), header.data(), header.size()) == ssize_t(header.size()) &&
        ::fdatasync(log.Get()) == 0)
        return true;
    const int err = errno;
    log.Close();
    RemoveFile(logPath);
    errno = err;
    return false;
}

bool Fits(const FileFingerprint& file, const std::string& partial) {
    if (file.name.size() > UINT16_MAX || partial.size() > UINT16_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (file.nSize > uint64_t(std::numeric_limits<off_t>::max())) {
        errno = EFBIG;
        return false;
    }
    return true;
}

// What a set's log names in place of a partial file: the folder it is saved into.
std::string SetPartial(const std::string& folder) {
    return folder + "/";
}

}  // namespace

StoreOutcome OpenReceiveStore(const std::string& logPath, const std::string& target,
                              const FileFingerprint& file, CRangeList& missing,
                              CReceiveStore::Limits limits) {
    const std::string partial = PartialPathFor(target);
    if (!Fits(file, partial)) return Failure(partial);

    // Only files this reception made are gone on with; anything else under their names (a link
    // to a file elsewhere, another user's file) is replaced below.
    Fd log(OpenOwnFile(logPath, O_RDWR));
    Fd part;
    const bool resumed = ResumeLog(log, file, partial, limits.nCommitRanges, missing, [&] {
        part = Fd(OpenOwnFile(partial, O_RDWR));
        struct stat st {};
        return part.IsOpen() && ::fstat(part.Get(), &st) == 0 && uint64_t(st.st_size) == file.nSize;
    });
    if (resumed) {
        if (!log.IsOpen()) return Failure(logPath);
        auto store = std::unique_ptr<CReceiveStore>(new CReceiveStore(
            logPath, target, std::move(log), std::move(part), file.nSize, limits, nullptr));
        store->m_nHeld = file.nSize - MissingBytes(missing);
        return {StoreOpen::Resumed, 0, std::move(store), {}};
    }

    // Afresh: first a log that claims nothing, on disk, then a new partial file. A set-up that
    // fails leaves neither behind.
    if (!NewLog(log, logPath, file, partial)) return Failure(logPath);
    const auto undo = [&](const std::string& failed) {
        const int err = errno;
        RemoveFile(logPath);
        errno = err;
        return Failure(failed);
    };
    part = Fd(CreateOwnFile(partial, O_RDWR));
    if (!part.IsOpen()) return undo(partial);
    // Reserved where the file system can, so that a full disk shows now and not half-way;
    // elsewhere the file is sparse. What a failed reservation took goes with the file.
    int err = file.nSize ? ::posix_fallocate(part.Get(), 0, off_t(file.nSize)) : 0;
    if (err != ENOSPC && err != EFBIG)
        err = ::ftruncate(part.Get(), off_t(file.nSize)) == 0 ? 0 : errno;
    if (err != 0) {
        RemoveFile(partial);
        errno = err;
        return undo(partial);
    }
    missing.RemoveAll();
    missing.AddRange(0, file.nSize);
    return {StoreOpen::Fresh,
            0,
            std::unique_ptr<CReceiveStore>(new CReceiveStore(
                logPath, target, std::move(log), std::move(part), file.nSize, limits, nullptr)),
            {}};
}

StoreOutcome OpenSetReceiveStore(const std::string& logPath, const std::string& folder,
                                 const FileFingerprint& file, std::shared_ptr<const StatedSet> set,
                                 CRangeList& missing, CReceiveStore::Limits limits) {
    const std::string partial = SetPartial(folder);
    if (!Fits(file, partial)) return Failure(partial);
    Fd log(OpenOwnFile(logPath, O_RDWR));
    const bool resumed =
        ResumeLog(log, file, partial, limits.nCommitRanges, missing, [] { return true; });
    if (resumed && !log.IsOpen()) return Failure(logPath);
    if (!resumed) {
        if (!NewLog(log, logPath, file, partial)) return Failure(logPath);
        missing.RemoveAll();
        missing.AddRange(0, file.nSize);
    }
    std::string failed;
    auto files = CSetFiles::Open(folder, std::move(set), resumed, missing, failed);
    if (!files) {
        const int err = errno;
        if (!resumed) RemoveFile(logPath);
        errno = err;
        return Failure(failed);
    }
    Fd root(::dup(files->Root()));
    auto store = std::unique_ptr<CReceiveStore>(new CReceiveStore(
        logPath, folder, std::move(log), std::move(root), file.nSize, limits, std::move(files)));
    store->m_nHeld = file.nSize - MissingBytes(missing);
    return {resumed ? StoreOpen::Resumed : StoreOpen::Fresh, 0, std::move(store), {}};
}

std::optional<HeldPart> FindHeldPart(const std::string& logPath, const FileFingerprint& file) {
    // Only the files OpenReceiveStore would go on with.
    const Fd log(OpenOwnFile(logPath, O_RDONLY));
    if (!log.IsOpen()) return std::nullopt;
    const auto header = ReadHeader(log.Get());
    if (!header || !(header->file == file)) return std::nullopt;
    const Fd part(OpenOwnFile(header->partial, O_RDONLY));
    struct stat st {};
    if (!part.IsOpen() || ::fstat(part.Get(), &st) != 0 || uint64_t(st.st_size) != file.nSize)
        return std::nullopt;
    CRangeList missing;
    missing.AddRange(0, file.nSize);
    ScanRecords(log.Get(), header->nEnd, file.nSize, CReceiveStore::Limits{}.nCommitRanges,
                missing);
    return HeldPart{file.nSize - MissingBytes(missing), header->partial};
}

}  // namespace kv
