#include "scratch/SetStore.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Files.h"
#include "platform/Net.h"
#include "protocol/FileNames.h"
#include "scratch/ReceiveStore.h"

namespace kv {
namespace {

constexpr size_t COPY_BLOCK = 256 * 1024;
constexpr uint64_t PUNCH_BYTES = uint64_t{64} << 20;
constexpr long EXFAT_MAGIC = 0x2011BAB0;
// A peer's set-user-id, set-group-id and sticky bits are not taken: only read, write, execute.
constexpr uint32_t TAKEN_MODE_BITS = 0777;

std::string Quoted(std::string_view path) {
    return "\"" + VisibleName(path) + "\"";
}

std::string CannotSave(const ManifestEntry& e, const std::string& why) {
    return "The files offered cannot be saved: the entry " + Quoted(e.path) + " " + why + ".";
}

// The folder path leads to under root, walked one component at a time and never through a
// symbolic link; created (for the owner alone, until the set is placed) where missing when
// create is set. -1 with errno set: ELOOP or ENOTDIR where a component is no folder.
int OpenFolder(int root, std::string_view path, bool create) {
    Fd at(::dup(root));
    for (size_t start = 0; at.IsOpen() && start < path.size();) {
        const size_t slash = std::min(path.find('/', start), path.size());
        const std::string name(path.substr(start, slash - start));
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(at.Get(), name.c_str(), flags);
        if (fd < 0 && errno == ENOENT && create && ::mkdirat(at.Get(), name.c_str(), 0700) == 0)
            fd = ::openat(at.Get(), name.c_str(), flags);
        at = Fd(fd);
        start = slash + 1;
    }
    return at.Release();
}

uint64_t MtimeNs(const struct stat& st) {
    return uint64_t(st.st_mtim.tv_sec) * 1'000'000'000u + uint64_t(st.st_mtim.tv_nsec);
}

struct timespec Timespec(uint64_t ns) {
    return {time_t(ns / 1'000'000'000u), long(ns % 1'000'000'000u)};
}

// Whether name in parent is the file e stands for: its size and time, then its digest.
bool InPlace(int parent, const std::string& name, const ManifestEntry& e, const Digest& want,
             std::vector<uint8_t>& block) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_size) != e.nSize || MtimeNs(st) != e.nMtimeNs)
        return false;
    const Fd here(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!here.IsOpen()) return false;
    CDigestStream stream;
    for (;;) {
        const long got = ReadAt(here.Get(), block.data(), block.size(), stream.Bytes());
        if (got <= 0) break;
        stream.Update(std::span(block.data(), size_t(got)));
    }
    return stream.Bytes() == e.nSize && stream.Value() == want;
}

bool SetTimes(int fd, uint64_t mtimeNs) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, Timespec(mtimeNs)};
    return ::futimens(fd, times) == 0;
}

}  // namespace

NameRules NameRulesOf(const std::string& folder) {
    NameRules rules;
    if (const long max = ::pathconf(folder.c_str(), _PC_NAME_MAX); max > 0)
        rules.nNameMax = size_t(max);
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) == 0)
        rules.bFoldsCase = fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == EXFAT_MAGIC;
    return rules;
}

std::optional<std::string> FirstBlockedEntry(const std::string& folder, const Manifest& manifest) {
    const Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.IsOpen()) return std::nullopt;
    for (const ManifestEntry& e : manifest.entries) {
        const std::string path = SavedName(e.path);
        // Every folder on the way, and the entry itself when it is one.
        const size_t end = e.kind == EntryKind::Folder ? path.size() : path.rfind('/');
        for (size_t slash = path.find('/'); slash != std::string::npos || end == path.size();) {
            const size_t stop = slash == std::string::npos ? path.size() : slash;
            if (stop > end) break;
            struct stat st {};
            const std::string above = path.substr(0, stop);
            if (::fstatat(root.Get(), above.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
            if (S_ISLNK(st.st_mode))
                return CannotSave(e, "lies in " + Quoted(above) + ", a symbolic link here");
            if (!S_ISDIR(st.st_mode))
                return CannotSave(e, "lies in " + Quoted(above) + ", which is no folder here");
            if (stop == path.size()) break;
            slash = path.find('/', stop + 1);
        }
    }
    return std::nullopt;
}

void CSetPlacer::Placed(size_t entry) {
    {
        std::lock_guard lock(m_mtxPlaced);
        m_placed.push_back(entry);
    }
    ++m_nFilesDone;
}

CSetPlacer::~CSetPlacer() {
    m_bCancel = true;
    if (m_thread.joinable()) m_thread.join();
}

void CSetPlacer::Start(std::string partial, std::string folder,
                       std::shared_ptr<const StatedSet> set) {
    m_strPartial = std::move(partial);
    m_strFolder = std::move(folder);
    m_set = std::move(set);
    m_status = Status::Running;
    m_thread = std::thread(&CSetPlacer::Run, this);
}

void CSetPlacer::StartMatch(std::string folder, std::shared_ptr<const StatedSet> set) {
    m_bMatchOnly = true;
    Start({}, std::move(folder), std::move(set));
}

void CSetPlacer::TakeInPlace(std::vector<std::pair<uint64_t, uint64_t>>& out) {
    out = std::move(m_inPlace);
    m_inPlace = {};
}

void CSetPlacer::Match(int root) {
    std::vector<uint8_t> block(COPY_BLOCK);
    std::string parentPath = "\x01";
    Fd parent;
    uint64_t at = 0;
    size_t file = 0;
    for (const ManifestEntry& e : m_set->manifest.entries) {
        if (m_bCancel) break;
        if (e.kind != EntryKind::File) continue;
        const std::string path = SavedName(e.path);
        const size_t slash = path.rfind('/');
        const std::string above = slash == std::string::npos ? "" : path.substr(0, slash);
        if (above != parentPath) {
            parent = Fd(OpenFolder(root, above, false));
            parentPath = above;
        }
        const uint64_t start = at;
        at += e.nSize;
        if (parent.IsOpen() && e.nSize > 0 &&
            InPlace(parent.Get(), path.substr(slash + 1), e, m_set->digests[file], block))
            m_inPlace.emplace_back(start, at);
        ++file;
    }
    m_status.store(Status::Done, std::memory_order_release);
}

void CSetPlacer::TakePlaced(std::vector<size_t>& out) {
    out.clear();
    std::lock_guard lock(m_mtxPlaced);
    out.swap(m_placed);
}

void CSetPlacer::Run() {
    const auto fail = [this](const std::string& why) {
        m_strWhy = why;
        m_status.store(Status::Failed, std::memory_order_release);
    };
    const Fd root(::open(m_strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (m_bMatchOnly) return Match(root.Get());
    const Fd set(OpenOwnFile(m_strPartial, O_RDWR));
    if (!root.IsOpen() || !set.IsOpen()) {
        const int err = errno;
        return fail("Could not open " + (root.IsOpen() ? m_strPartial : m_strFolder) + ": " +
                    std::strerror(err) + ".");
    }
    std::vector<uint8_t> block(COPY_BLOCK);
    std::string parentPath = "\x01";  // names no folder: the first file opens its own
    Fd parent;
    uint64_t at = 0;       // where the next file begins in the byte space
    uint64_t punched = 0;  // the byte space below it has given its room back
    size_t file = 0;
    for (size_t index = 0; index < m_set->manifest.entries.size(); ++index) {
        const ManifestEntry& e = m_set->manifest.entries[index];
        if (m_bCancel) return fail("Cancelled.");
        const std::string path = SavedName(e.path);
        const auto cannot = [&](const std::string& what, int error) {
            fail(CannotSave(e, what + ": " + std::strerror(error)));
        };
        if (e.kind == EntryKind::Folder) {
            const Fd made(OpenFolder(root.Get(), path, true));
            if (!made.IsOpen()) return cannot("could not be made", errno);
            continue;
        }
        const size_t slash = path.rfind('/');
        const std::string above = slash == std::string::npos ? "" : path.substr(0, slash);
        const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
        if (above != parentPath) {
            parent = Fd(OpenFolder(root.Get(), above, true));
            if (!parent.IsOpen()) return cannot("has no folder to go in", errno);
            parentPath = above;
        }
        const Digest& want = m_set->digests[file++];
        const uint64_t start = at;
        at += e.nSize;
        // A file already here as sent (placed before an interruption, or never gone) stays.
        if (InPlace(parent.Get(), name, e, want, block)) {
            Placed(index);
            continue;
        }
        const std::string temp = PARTIAL_PREFIX + name + PARTIAL_SUFFIX;
        ::unlinkat(parent.Get(), temp.c_str(), 0);
        const Fd out(::openat(parent.Get(), temp.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.IsOpen()) return cannot("could not be made", errno);
        CDigestStream stream;
        while (stream.Bytes() < e.nSize) {
            const size_t n = size_t(std::min<uint64_t>(block.size(), e.nSize - stream.Bytes()));
            const long got = ReadAt(set.Get(), block.data(), n, start + stream.Bytes());
            if (got != long(n)) return cannot("could not be read back", got < 0 ? errno : EIO);
            if (!WriteAll(out.Get(), block.data(), n)) return cannot("could not be written", errno);
            stream.Update(std::span(block.data(), n));
        }
        if (stream.Value() != want) {
            ::unlinkat(parent.Get(), temp.c_str(), 0);
            return fail("The file received differs from the file sent (digest mismatch): " +
                        Quoted(e.path) + "; it was not kept.");
        }
        ::fchmod(out.Get(), e.nMode & TAKEN_MODE_BITS);
        SetTimes(out.Get(), e.nMtimeNs);
        if (::renameat(parent.Get(), temp.c_str(), parent.Get(), name.c_str()) != 0) {
            const int renameErr = errno;
            ::unlinkat(parent.Get(), temp.c_str(), 0);
            return cannot("could not take its name", renameErr);
        }
        // What is in place gives its room back, in large pieces: a punch writes back the pages
        // it frees first.
        if (at - punched >= PUNCH_BYTES) {
            ::fallocate(set.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(punched),
                        off_t(at - punched));
            punched = at;
        }
        Placed(index);
    }
    // Folders last, the deepest first, as adding to a folder changes its time.
    for (auto e = m_set->manifest.entries.rbegin(); e != m_set->manifest.entries.rend(); ++e) {
        if (e->kind != EntryKind::Folder) continue;
        const Fd folder(OpenFolder(root.Get(), SavedName(e->path), false));
        if (!folder.IsOpen()) continue;
        ::fchmod(folder.Get(), e->nMode & TAKEN_MODE_BITS);
        SetTimes(folder.Get(), e->nMtimeNs);
    }
    m_status.store(Status::Done, std::memory_order_release);
}

}  // namespace kv
