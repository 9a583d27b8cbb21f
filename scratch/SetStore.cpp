/*
 * Checks a receiving folder against the manifest of a set and finds what need not be sent again.
 * FirstBlockedEntry looks for symbolic links and non-folders in the way of an entry, while
 * CSetMatcher compares files on its own thread. That thread opens each parent through
 * OpenSetFolder, hashes the likely files and compares them with the sender's digests in the shared
 * StatedSet. Its list of byte ranges may be taken only after Done() has returned true.
 */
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

constexpr size_t READ_BLOCK = 256 * 1024;
constexpr long EXFAT_MAGIC = 0x2011BAB0;

std::string Quoted(std::string_view path) {
    return "\"" + VisibleName(path) + "\"";
}

uint64_t MtimeNs(const struct stat& st) {
    return uint64_t(st.st_mtim.tv_sec) * 1'000'000'000u + uint64_t(st.st_mtim.tv_nsec);
}

// The digest of name in parent when it is a file of e's size and time.
std::optional<Digest> DigestIfLike(int parent, const std::string& name, const ManifestEntry& e,
                                   std::vector<uint8_t>& block) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_size) != e.nSize || MtimeNs(st) != e.nMtimeNs)
        return std::nullopt;
    // O_NOFOLLOW again, since the name may have become a symbolic link after the fstatat above.
    const Fd here(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!here.IsOpen()) return std::nullopt;
    CDigestStream stream;
    // The bytes read are counted again because the file may have grown or shrunk since its size
    // was looked at.
    if (!HashRest(here.Get(), stream, block) || stream.Bytes() != e.nSize) return std::nullopt;
    return stream.Value();
}

}  // namespace

int OpenSetFolder(int root, std::string_view path, bool create) {
    // Walking on a duplicate leaves root with the caller; an empty path returns that duplicate,
    // the root folder itself.
    Fd at(::dup(root));
    for (size_t start = 0; at.IsOpen() && start < path.size();) {
        // For "a/bc" the first round takes "a" up to 1 and goes on at 2; then find gives npos, cut
        // to 4, which takes "bc" and ends the loop at 5.
        const size_t slash = std::min(path.find('/', start), path.size());
        const std::string name(path.substr(start, slash - start));
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(at.Get(), name.c_str(), flags);
        // Another thread of the reception may make the same folder first.
        if (fd < 0 && errno == ENOENT && create &&
            (::mkdirat(at.Get(), name.c_str(), 0700) == 0 || errno == EEXIST))
            fd = ::openat(at.Get(), name.c_str(), flags);
        at = Fd(fd);
        start = slash + 1;
    }
    // The caller owns the descriptor from here on and must close it.
    return at.Release();
}

std::string CannotSave(const ManifestEntry& e, const std::string& why) {
    return "The files offered cannot be saved: the entry " + Quoted(e.path) + " " + why + ".";
}

bool SetMtime(int fd, uint64_t mtimeNs) {
    // The access time stays as it is. 1'500'000'000 ns becomes 1 s and 500'000'000 ns, the reverse
    // of MtimeNs.
    const struct timespec times[2] = {
        {0, UTIME_OMIT}, {time_t(mtimeNs / 1'000'000'000u), long(mtimeNs % 1'000'000'000u)}};
    return ::futimens(fd, times) == 0;
}

NameRules NameRulesOf(const std::string& folder) {
    NameRules rules;
    // pathconf gives -1 for an error as well as for no limit; both keep the default of NameRules.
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
    // The folders of a set come one after another: each is walked once.
    std::string walked = "\x01";
    for (const ManifestEntry& e : manifest.entries) {
        const std::string path = SavedName(e.path);
        // Every folder on the way, and the entry itself when it is one.
        const size_t end = e.kind == EntryKind::Folder ? path.size() : path.rfind('/');
        if (end == std::string::npos) continue;
        if (std::string_view(path).substr(0, end) == walked) continue;
        walked = path.substr(0, end);
        // The folder "a/b" is checked at "a", then, with no slash left, at "a/b" itself; for the
        // file "a/b/c" the loop ends after "a/b".
        for (size_t slash = path.find('/'); slash != std::string::npos || end == path.size();) {
            const size_t stop = slash == std::string::npos ? path.size() : slash;
            if (stop > end) break;
            struct stat st {};
            const std::string above = path.substr(0, stop);
            // Where a component is missing, nothing below it can be in the way.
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

// m_thread is declared last, so every member Run uses is initialised before the thread starts.
CSetMatcher::CSetMatcher(std::string folder, std::shared_ptr<const StatedSet> set)
    : m_strFolder(std::move(folder)), m_set(std::move(set)), m_thread(&CSetMatcher::Run, this) {}

CSetMatcher::~CSetMatcher() {
    // The flag is set before the wake, so that a thread waiting for a digest finds it set;
    // otherwise the join could hang.
    m_bCancel = true;
    m_set->digests.Wake();
    m_thread.join();
}

void CSetMatcher::TakeInPlace(std::vector<std::pair<uint64_t, uint64_t>>& out) {
    out = std::move(m_inPlace);
    m_inPlace = {};
}

void CSetMatcher::Run() {
    const Fd root(::open(m_strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<uint8_t> block(READ_BLOCK);
    std::string parentPath = "\x01";  // names no folder: the first file opens its own
    Fd parent;
    uint64_t at = 0;
    size_t file = 0;
    for (const ManifestEntry& e : m_set->manifest.entries) {
        if (m_bCancel || !root.IsOpen()) break;
        if (e.kind != EntryKind::File) continue;
        const std::string path = SavedName(e.path);
        const size_t slash = path.rfind('/');
        const std::string above = slash == std::string::npos ? "" : path.substr(0, slash);
        if (above != parentPath) {
            parent = Fd(OpenSetFolder(root.Get(), above, false));
            parentPath = above;
        }
        // Every file advances the offset, matched or not: sizes 10, 0 and 5 start at 0, 10 and 10.
        const uint64_t start = at;
        at += e.nSize;
        // Without a slash, npos + 1 wraps to 0 and the whole path is the name. Empty files take no
        // range.
        const auto here = parent.IsOpen() && e.nSize > 0
                              ? DigestIfLike(parent.Get(), path.substr(slash + 1), e, block)
                              : std::nullopt;
        // The sender's digest is waited for only once size, time and local hash are in hand, so a
        // file that differs costs no wait.
        if (here && m_set->digests.Wait(file, m_bCancel) == here) m_inPlace.emplace_back(start, at);
        ++file;
    }
    // Pairs with the acquire in Done(), making the ranges visible to the reader; it is also
    // reached after a cancel or when the folder could not be opened.
    m_bDone.store(true, std::memory_order_release);
}

}  // namespace kv
