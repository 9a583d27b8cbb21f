/*
 * Receives a set of files laid end to end in one byte space and puts each under its own name once
 * it has been checked. The writing side cuts incoming pieces at file boundaries in Write, notes
 * whole files in NoteHeld and hands them over in Release, which must come after their bytes are
 * written. An opener thread makes temporary files ahead of the data, and a namer thread compares
 * digests, sets mode and time, and renames. The file states belong to the writing side alone; the
 * threads meet through two locked queues and an atomic claim per file.
 */
#include "scratch/SetFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/Files.h"
#include "protocol/FileNames.h"
#include "scratch/ReceiveStore.h"

namespace kv {
namespace {

constexpr size_t READ_BLOCK = 256 * 1024;
// Whole files waiting to be named keep their descriptors up to this many; later ones are
// opened again by the namer, so that a namer that falls behind holds no more.
constexpr size_t QUEUED_OPEN = 32;

// A file's folder and its own name in it, as saved.
std::pair<std::string, std::string> Split(const ManifestEntry& e) {
    std::string path = SavedName(e.path);
    // "a/b/c" gives {"a/b", "c"}; a path without a slash gives an empty folder, which stands for
    // the root.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", std::move(path)};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string TempName(const std::string& name) {
    return PARTIAL_PREFIX + name + PARTIAL_SUFFIX;
}

// A new temporary file under name, replacing whatever stands there (a link goes, never what it
// points to).
int CreateAt(int parent, const std::string& name) {
    // O_EXCL makes the open fail on anything already there, so the descriptor is always of a new
    // file. Mode 0600 holds until Name sets the entry's own.
    constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST && ::unlinkat(parent, name.c_str(), 0) == 0)
        fd = ::openat(parent, name.c_str(), flags, 0600);
    return fd;
}

// Whether st is a temporary file this reception may go on with.
bool IsOurs(const struct stat& st, uint64_t size) {
    // A second link would let writes here change a file known by another name, and a file longer
    // than its entry cannot be a part of it.
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
           uint64_t(st.st_size) <= size;
}

std::string Quoted(std::string_view path) {
    return "\"" + VisibleName(path) + "\"";
}

}  // namespace

int CSetFiles::Folder::Open(int root, const std::string& path, bool create) {
    if (fd.IsOpen() && path == strPath) return fd.Get();
    fd = Fd(OpenSetFolder(root, path, create));
    // After a failure the marker goes back in, so the next call tries again. It cannot be the
    // empty string, as that is the path of the root.
    strPath = fd.IsOpen() ? path : "\x01";
    return fd.Get();
}

CSetFiles::CSetFiles(Fd root, std::shared_ptr<const StatedSet> set)
    : m_root(std::move(root)), m_set(std::move(set)) {
    const Manifest& manifest = m_set->manifest;
    m_ends.reserve(manifest.nFiles);
    m_entries.reserve(manifest.nFiles);
    uint64_t at = 0;
    for (size_t i = 0; i < manifest.entries.size(); ++i) {
        if (manifest.entries[i].kind != EntryKind::File) continue;
        // Running ends: sizes 100, 0 and 50 give 100, 100 and 150. An empty file thus starts where
        // it ends, and no offset falls in it.
        m_ends.push_back(at += manifest.entries[i].nSize);
        m_entries.push_back(i);
    }
    m_states.assign(m_ends.size(), FileState::Fresh);
    // SIZE_MAX marks a slot that belongs to no file.
    m_ordered.fill({SIZE_MAX, Digest{}});
    m_claimed = std::make_unique<std::atomic<bool>[]>(m_ends.size());
    m_nLeft = m_ends.size();
}

std::unique_ptr<CSetFiles> CSetFiles::Open(const std::string& folder,
                                           std::shared_ptr<const StatedSet> set, bool resumed,
                                           CRangeList& missing, std::string& failedPath) {
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.IsOpen()) {
        failedPath = folder;
        return nullptr;
    }
    auto files = std::unique_ptr<CSetFiles>(new CSetFiles(std::move(root), std::move(set)));
    // A file the log holds bytes of goes on from its temporary file, or comes again whole.
    std::vector<std::pair<uint64_t, uint64_t>> again;
    // A fresh reception has no node and skips the loop below, so missing stays as it was given.
    const RangeNode* node = resumed ? missing.GetHead() : nullptr;
    // Files and missing ranges both go upwards, so node only moves forward. For a file [100, 200)
    // with [50, 120) and [180, 300) missing, gone is 20 + 20 = 40, so 60 bytes should be in the
    // temporary file.
    for (size_t f = 0; resumed && f < files->m_ends.size(); ++f) {
        const uint64_t start = files->StartOf(f), end = files->m_ends[f];
        while (node && node->nEnd <= start) node = node->pNext;
        uint64_t gone = 0;
        for (const RangeNode* n = node; n && n->nStart < end; n = n->pNext)
            gone += std::min(n->nEnd, end) - std::max(n->nStart, start);
        // An empty file, or one of which nothing is held, needs no temporary file yet, and missing
        // already covers it.
        if (start == end || gone == end - start) continue;
        const auto [above, name] = Split(files->EntryOf(f));
        const int parent = files->m_writeFolder.Open(files->Root(), above, false);
        struct stat st {};
        if (parent >= 0 &&
            ::fstatat(parent, TempName(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            IsOurs(st, end - start))
            files->m_states[f] = gone == 0 ? FileState::Handed : FileState::Ours;
        else
            again.emplace_back(start, end);
    }
    if (!again.empty()) {
        // Merges the files to fetch again with what was missing. [0, 50) and [120, 150) missing
        // plus [100, 200) again become [0, 50) and [100, 200); ranges that touch are joined too,
        // as only a start beyond to opens a new one.
        for (const RangeNode* n = missing.GetHead(); n; n = n->pNext)
            again.emplace_back(n->nStart, n->nEnd);
        std::ranges::sort(again);
        missing.RemoveAll();
        uint64_t from = again.front().first, to = again.front().second;
        for (const auto& [start, end] : again) {
            if (start > to) {
                missing.AddRange(from, to);
                from = start;
            }
            to = std::max(to, end);
        }
        missing.AddRange(from, to);
    }
    // Whole already (empty files among them): named first.
    for (size_t f = 0; f < files->m_ends.size(); ++f) {
        if (files->StartOf(f) == files->m_ends[f]) files->m_states[f] = FileState::Handed;
        if (files->m_states[f] == FileState::Handed) files->Queue(Job{f, {}, {}, false});
    }
    // Started last, so that the states and the first jobs are complete before another thread runs
    // on this object.
    files->m_namer = std::thread(&CSetFiles::Finish, files.get());
    return files;
}

CSetFiles::~CSetFiles() {
    StopOpener();
    StopNamer();
}

void CSetFiles::StopNamer() {
    {
        std::lock_guard lock(m_mtx);
        // Set under the lock, so that the namer cannot test it, miss the change and then sleep
        // through the notify.
        m_bStop = true;
    }
    m_cv.notify_one();
    // The namer may be asleep in the digests' Wait instead, which m_cv does not reach.
    m_set->digests.Wake();
    if (m_namer.joinable()) m_namer.join();
}

void CSetFiles::StopOpener() {
    {
        std::lock_guard lock(m_mtxOpened);
        m_bStopOpener = true;
    }
    m_cvOpened.notify_all();
    // Not joinable when no Write ever started the opener, or on a second call, as when the
    // destructor follows Discard.
    if (m_opener.joinable()) m_opener.join();
}

void CSetFiles::MakeAhead() {
    // A folder cache of its own, since m_writeFolder is used by the writer at the same time.
    Folder folder;
    for (size_t f = 0; f < m_ends.size(); ++f) {
        {
            std::unique_lock lock(m_mtxOpened);
            // Files made but not yet taken hold descriptors, so the opener pauses at OPEN_AHEAD of
            // them until TakeMade removes one.
            m_cvOpened.wait(lock, [this] { return m_bStopOpener || m_made.size() < OPEN_AHEAD; });
            if (m_bStopOpener) return;
        }
        // exchange returns the old value, so just one side sees false and makes the file. The stop
        // is tested only before a claim: a claimed file is always pushed below, even when it could
        // not be made, and TakeMade relies on that to end its wait.
        if (!m_fresh[f] || m_claimed[f].exchange(true)) continue;
        const auto [above, name] = Split(EntryOf(f));
        const int parent = folder.Open(Root(), above, true);
        Fd fd(parent < 0 ? -1 : CreateAt(parent, TempName(name)));
        const int err = errno;
        {
            std::lock_guard lock(m_mtxOpened);
            m_made.push_back({f, std::move(fd), err});
        }
        m_cvOpened.notify_all();
    }
}

// The file the opener claimed, once it is made; not open, with errno set, when it could not be.
Fd CSetFiles::TakeMade(size_t file) {
    // Call this only after losing the claim to the opener; for a file nobody else claimed the wait
    // would not end.
    std::unique_lock lock(m_mtxOpened);
    for (;;) {
        for (auto it = m_made.begin(); it != m_made.end(); ++it) {
            if (it->nFile != file) continue;
            Fd fd = std::move(it->fd);
            const int err = it->nErrno;
            m_made.erase(it);
            lock.unlock();
            m_cvOpened.notify_all();
            // Set last, as the unlocking and the notify may change errno.
            errno = err;
            return fd;
        }
        m_cvOpened.wait(lock);
    }
}

size_t CSetFiles::FileAt(uint64_t offset) const {
    // The first end above offset: with ends 100, 100 and 150, offset 99 is in file 0 and offset
    // 100 in file 2, past the empty file 1. An offset at or past the last end gives m_ends.size().
    return size_t(std::upper_bound(m_ends.begin(), m_ends.end(), offset) - m_ends.begin());
}

const ManifestEntry& CSetFiles::EntryOf(size_t file) const {
    return m_set->manifest.entries[m_entries[file]];
}

int CSetFiles::FdOf(size_t file) {
    // The IsOpen test matters: an unused slot carries the number 0 and would pass for file 0.
    for (const auto& [f, fd] : m_open)
        if (fd.IsOpen() && f == file) return fd.Get();
    const auto [above, name] = Split(EntryOf(file));
    const int parent = m_writeFolder.Open(Root(), above, true);
    if (parent < 0) return -1;
    Fd fd;
    if (m_states[file] == FileState::Ours) {
        // A file pushed out of m_open comes back this way. It is opened without O_CREAT and
        // checked again, because something else may stand under the name by now.
        fd = Fd(::openat(parent, TempName(name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (fd.IsOpen() && (::fstat(fd.Get(), &st) != 0 || !IsOurs(st, EntryOf(file).nSize))) {
            errno = EPERM;
            return -1;
        }
    } else {
        fd = m_claimed[file].exchange(true) ? TakeMade(file) : Fd(CreateAt(parent, TempName(name)));
        // Only now, so that a file that could not be made stays Fresh.
        if (fd.IsOpen()) m_states[file] = FileState::Ours;
    }
    if (!fd.IsOpen()) return -1;
    // The slots are reused in turn, so the file opened longest ago gives way, not the one least
    // used.
    auto& slot = m_open[m_nNextOpen];
    m_nNextOpen = (m_nNextOpen + 1) % OPEN_FILES;
    slot = {file, std::move(fd)};
    return slot.second.Get();
}

void CSetFiles::Hash(size_t file, uint64_t at, std::span<const iovec> pieces) {
    // Only one file is hashed at a time, from its first byte on without a gap. With 200 bytes
    // hashed, a write at 200 goes on and one at 300 gives up; the namer then reads that file back.
    if (at == 0) {
        m_nOrderFile = file;
        m_order.Reset();
    }
    if (m_nOrderFile != file) return;
    if (at != m_order.Bytes()) {
        m_nOrderFile = SIZE_MAX;
        return;
    }
    for (const iovec& p : pieces)
        m_order.Update({static_cast<const uint8_t*>(p.iov_base), p.iov_len});
    if (m_order.Bytes() != m_ends[file] - StartOf(file)) return;
    // Also a ring: a digest overwritten before Release takes it costs only a reading back.
    m_ordered[m_nNextOrdered] = {file, m_order.Value()};
    m_nNextOrdered = (m_nNextOrdered + 1) % ORDER_KEPT;
}

bool CSetFiles::Write(std::span<const iovec> pieces, uint64_t start) {
    if (m_fresh.empty()) {
        m_fresh.resize(m_ends.size());
        // A copy for the opener, which must not read m_states while the writer changes them. It
        // has to be filled before the thread starts.
        for (size_t f = 0; f < m_ends.size(); ++f) m_fresh[f] = m_states[f] == FileState::Fresh;
        m_opener = std::thread(&CSetFiles::MakeAhead, this);
    }
    size_t p = 0, used = 0;  // the piece being cut, and how much of it has gone
    uint64_t at = start;
    while (p < pieces.size()) {
        const size_t file = FileAt(at);
        if (file == m_ends.size()) {
            errno = EINVAL;
            return false;
        }
        const uint64_t end = m_ends[file];
        size_t n = 0;
        uint64_t to = at;
        // Gathers what belongs to one file. With ends 100 and 150, a piece of 80 bytes from 40 is
        // cut into 60 for file 0 at offset 40 and 20 for file 1 at offset 0. Each piece adds at
        // most one entry per round, so MAX_PIECES entries are enough.
        while (p < pieces.size() && to < end) {
            const size_t take = size_t(std::min<uint64_t>(pieces[p].iov_len - used, end - to));
            m_piece[n++] = {static_cast<uint8_t*>(pieces[p].iov_base) + used, take};
            to += take;
            used += take;
            if (used == pieces[p].iov_len) {
                ++p;
                used = 0;
            }
        }
        const uint64_t offset = at - StartOf(file);
        // Moved on before the test below, so that the bytes of a file left alone are still passed
        // over.
        at = to;
        // A chunk that reaches into a file held whole already (in place, or named) leaves it be.
        if (m_states[file] == FileState::Handed || m_states[file] == FileState::Done) continue;
        const int fd = FdOf(file);
        if (fd < 0) return false;
        Hash(file, offset, std::span(m_piece.data(), n));
        if (!WriteAt(fd, std::span(m_piece.data(), n), offset)) {
            // The bytes were hashed before they were written, so a digest in progress no longer
            // stands for what the file holds.
            m_nOrderFile = SIZE_MAX;
            return false;
        }
    }
    return true;
}

bool CSetFiles::NoteHeld(uint64_t start, uint64_t end, const CRangeList& missing) {
    const size_t before = m_whole.size();
    for (size_t f = FileAt(start); f < m_ends.size() && StartOf(f) < end; ++f) {
        if (m_states[f] != FileState::Fresh && m_states[f] != FileState::Ours) continue;
        // A file is whole only when no part of it is missing, including parts outside [start,
        // end). It keeps its state until Release, so it may be noted twice.
        if (missing.Overlaps(StartOf(f), m_ends[f])) continue;
        m_whole.push_back(f);
    }
    return m_whole.size() > before;
}

void CSetFiles::Release() {
    for (const size_t f : m_whole) {
        // Skips repeats, which are Handed by now, and files without a temporary file.
        if (m_states[f] != FileState::Ours) continue;
        Job job{f, {}, {}, false};
        m_states[f] = FileState::Handed;
        for (auto& [file, fd] : m_open)
            if (fd.IsOpen() && file == f) job.fd = std::move(fd);
        for (auto& [file, digest] : m_ordered)
            if (file == f) {
                job.digest = digest;
                file = SIZE_MAX;
            }
        Queue(std::move(job));
    }
    m_whole.clear();
}

void CSetFiles::InPlace(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    for (const auto& [start, end] : ranges) {
        const size_t f = FileAt(start);
        // A range counts only when it is exactly one file; anything else is passed over.
        if (f == m_ends.size() || StartOf(f) != start || m_ends[f] != end) continue;
        // A file already handed on must not be queued again, since m_nLeft counts each file once.
        if (m_states[f] != FileState::Fresh && m_states[f] != FileState::Ours) continue;
        // One the opener made already goes like one of ours.
        if (m_states[f] == FileState::Fresh && m_claimed[f].exchange(true) && TakeMade(f).IsOpen())
            m_states[f] = FileState::Ours;
        if (m_states[f] == FileState::Ours) {
            for (auto& [file, fd] : m_open)
                if (file == f) fd.Close();
            const auto [above, name] = Split(EntryOf(f));
            if (const int parent = m_writeFolder.Open(Root(), above, false); parent >= 0)
                ::unlinkat(parent, TempName(name).c_str(), 0);
        }
        m_states[f] = FileState::Done;
        // Queued although there is nothing to name, so that the namer counts it and reports its
        // entry.
        Queue(Job{f, {}, {}, true});
    }
}

void CSetFiles::Queue(Job job) {
    {
        std::lock_guard lock(m_mtx);
        // The job stays queued without its descriptor, and Name opens the file again by its
        // temporary name.
        if (m_jobs.size() >= QUEUED_OPEN) job.fd.Close();
        // In file order, the order the sender's digests come in, so that the namer waits for
        // the next one only.
        auto at = m_jobs.end();
        while (at != m_jobs.begin() && std::prev(at)->nFile > job.nFile) --at;
        m_jobs.insert(at, std::move(job));
    }
    m_cv.notify_one();
}

void CSetFiles::TakeNamed(std::vector<size_t>& out) {
    out.clear();
    std::lock_guard lock(m_mtx);
    out.swap(m_named);
}

void CSetFiles::Finish() {
    std::vector<uint8_t> block;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mtx);
            m_cv.wait(lock, [this] { return m_bStop || !m_jobs.empty(); });
            // Jobs still queued are dropped; their files keep their temporary names.
            if (m_bStop) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Name returns false after a failure, with the status set, or after a stop, with the
        // status still Running.
        if (!job.bInPlace && !Name(job, block)) return;
        {
            std::lock_guard lock(m_mtx);
            m_named.push_back(m_entries[job.nFile]);
        }
        if (--m_nLeft == 0) {
            // Before Done is stored, so that whoever sees Done finds the folders finished too.
            EndFolders();
            m_status.store(Status::Done, std::memory_order_release);
            return;
        }
    }
}

bool CSetFiles::Name(Job& job, std::vector<uint8_t>& block) {
    const ManifestEntry& e = EntryOf(job.nFile);
    const auto cannot = [&](const std::string& what, int error) {
        Fail(CannotSave(e, what + ": " + std::strerror(error)));
        return false;
    };
    const auto [above, name] = Split(e);
    const int parent = m_nameFolder.Open(Root(), above, true);
    if (parent < 0) return cannot("has no folder to go in", errno);
    const std::string temp = TempName(name);
    Fd fd = std::move(job.fd);
    if (!fd.IsOpen())
        fd = Fd(e.nSize == 0 ? CreateAt(parent, temp)
                             : ::openat(parent, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.IsOpen()) return cannot("could not be made", errno);
    Digest got{};
    uint64_t bytes = e.nSize;
    if (job.digest) {
        // Hash records a digest only at the file's full length, so bytes can stay e.nSize.
        got = *job.digest;
    } else {
        block.resize(READ_BLOCK);
        CDigestStream stream;
        if (!HashRest(fd.Get(), stream, block, &m_bStop))
            return cannot("could not be read back", errno);
        got = stream.Value();
        bytes = stream.Bytes();
    }
    // The sender's digest may still be on its way; a stop leaves the file for a resume.
    const auto sent = m_set->digests.Wait(job.nFile, m_bStop);
    if (!sent || m_bStop) return false;
    // The length is compared as well, as the temporary file may have come out shorter or longer
    // than its entry.
    if (bytes != e.nSize || got != *sent) {
        ::unlinkat(parent, temp.c_str(), 0);
        Fail("The file received differs from the file sent (digest mismatch): " + Quoted(e.path) +
             "; it was not kept.");
        return false;
    }
    ::fchmod(fd.Get(), e.nMode & TAKEN_MODE_BITS);
    SetMtime(fd.Get(), e.nMtimeNs);
    // Mode and time are set already, so the final name never shows a half-finished file. The
    // rename stays within one folder and replaces a file of that name in one step.
    if (::renameat(parent, temp.c_str(), parent, name.c_str()) != 0) {
        // Kept, as the unlinkat below may change errno.
        const int err = errno;
        ::unlinkat(parent, temp.c_str(), 0);
        return cannot("could not take its name", err);
    }
    return true;
}

// Folders last, the deepest first, as adding to a folder changes its time.
void CSetFiles::EndFolders() {
    const auto& entries = m_set->manifest.entries;
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        if (e->kind != EntryKind::Folder) continue;
        // Makes the folder if need be, which is how one that no file went into comes about. A
        // folder that cannot be opened is skipped without failing the set.
        const Fd folder(OpenSetFolder(Root(), SavedName(e->path), true));
        if (!folder.IsOpen()) continue;
        ::fchmod(folder.Get(), e->nMode & TAKEN_MODE_BITS);
        SetMtime(folder.Get(), e->nMtimeNs);
    }
}

void CSetFiles::Fail(const std::string& why) {
    // Written before the release store, so that a thread that sees Failed through Poll can read
    // the text.
    m_strWhy = why;
    m_status.store(Status::Failed, std::memory_order_release);
}

void CSetFiles::Discard() {
    // Both threads must have ended first, or one could make or rename a file while they are being
    // removed.
    StopOpener();
    StopNamer();
    for (auto& [file, fd] : m_open) fd.Close();
    for (size_t f = 0; f < m_ends.size(); ++f) {
        // Files found in place have no temporary file. Handed ones may have been named by now;
        // those keep their names, as only the temporary name is removed.
        if (m_states[f] == FileState::Done) continue;
        const auto [above, name] = Split(EntryOf(f));
        if (const int parent = m_writeFolder.Open(Root(), above, false); parent >= 0)
            ::unlinkat(parent, TempName(name).c_str(), 0);
    }
}

}  // namespace kv
