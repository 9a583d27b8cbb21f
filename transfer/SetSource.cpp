#include "transfer/SetSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/Files.h"

namespace kv {
namespace {

uint64_t MtimeNs(const struct stat& st) {
    return uint64_t(st.st_mtim.tv_sec) * 1'000'000'000u + uint64_t(st.st_mtim.tv_nsec);
}

// Adds the entries of what lies at local, under the manifest path path.
class Walker {
  public:
    Walker(SetSource& set, std::string& why) : m_set(set), m_why(why) {}

    // name is local, or its last component in the folder at; looked at from there, a large
    // tree costs a lookup of one component a file.
    bool Add(const std::string& local, const std::string& path, int at = AT_FDCWD,
             const char* name = nullptr) {
        struct stat st {};
        if (::fstatat(at, name ? name : local.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Fail(local, errno);
        ManifestEntry e{EntryKind::File, path, 0, MtimeNs(st), uint32_t(st.st_mode) & 07777};
        if (S_ISDIR(st.st_mode)) {
            e.kind = EntryKind::Folder;
            Push(std::move(e));
            return AddFolder(local, path, at, name);
        }
        if (!S_ISREG(st.st_mode)) {
            m_set.skipped.push_back(local);
            return true;
        }
        // One that cannot be read is refused now, before anyone is asked, not half-way.
        if (::faccessat(at, name ? name : local.c_str(), R_OK, AT_EACCESS) != 0)
            return Fail(local, errno);
        e.nSize = uint64_t(st.st_size);
        Push(std::move(e));
        return true;
    }

  private:
    bool AddFolder(const std::string& local, const std::string& path, int at, const char* name) {
        const int fd = ::openat(at, name ? name : local.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(fd < 0 ? nullptr : ::fdopendir(fd),
                                                      ::closedir);
        if (!dir) {
            const int err = errno;
            if (fd >= 0) ::close(fd);
            return Fail(local, err);
        }
        std::vector<std::string> names;
        while (const dirent* d = ::readdir(dir.get())) {
            const std::string entry = d->d_name;
            if (entry != "." && entry != "..") names.push_back(entry);
        }
        std::ranges::sort(names);
        for (const std::string& entry : names)
            if (!Add(JoinPath(local, entry), path + "/" + entry, ::dirfd(dir.get()), entry.c_str()))
                return false;
        return true;
    }

    void Push(ManifestEntry e) { m_set.manifest.entries.push_back(std::move(e)); }

    bool Fail(const std::string& local, int err) {
        m_why = local + ": " + std::strerror(err);
        return false;
    }

    SetSource& m_set;
    std::string& m_why;
};

}  // namespace

std::optional<SetSource> BuildSet(const std::vector<std::string>& paths, std::string& why) {
    SetSource set;
    Walker walker(set, why);
    for (const std::string& path : paths) {
        std::string local = path;
        while (local.size() > 1 && local.back() == '/') local.pop_back();
        const std::string name = FileTitle(local);
        if (name.empty()) {
            why = path + ": not a name a set can hold";
            return std::nullopt;
        }
        set.bFolder = set.bFolder || IsDirectory(local);
        // A second path of the same name is refused with the manifest below.
        set.parents.try_emplace(name, FolderOf(local));
        if (!walker.Add(local, name)) return std::nullopt;
    }
    std::vector<ManifestEntry> entries = std::move(set.manifest.entries);
    set.manifest = MakeManifest(std::move(entries));
    // What the receiver would refuse is refused here, before anyone is asked.
    if (auto bad = FirstBadEntry(set.manifest, NameRules{})) {
        why = *bad;
        return std::nullopt;
    }
    return set;
}

std::string LocalPath(const SetSource& set, const ManifestEntry& entry) {
    return JoinPath(set.parents.at(entry.path.substr(0, entry.path.find('/'))), entry.path);
}

CSetReader::CSetReader(std::shared_ptr<const SetSource> set) : m_set(std::move(set)) {
    uint64_t at = 0;
    const auto& entries = m_set->manifest.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].kind != EntryKind::File) continue;
        m_files.push_back(i);
        m_start.push_back(at);
        at += entries[i].nSize;
    }
    m_start.push_back(at);
}

CSetReader::pos_type CSetReader::seekoff(off_type off, std::ios_base::seekdir dir,
                                         std::ios_base::openmode) {
    const auto base = dir == std::ios_base::beg   ? 0
                      : dir == std::ios_base::cur ? off_type(m_nPos)
                                                  : off_type(m_start.back());
    if (base + off < 0) return pos_type(off_type(-1));
    m_nPos = uint64_t(base + off);
    return pos_type(off_type(m_nPos));
}

CSetReader::pos_type CSetReader::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

std::streamsize CSetReader::xsgetn(char* out, std::streamsize n) {
    std::streamsize done = 0;
    while (done < n && m_nPos < m_start.back()) {
        // The file that holds m_nPos: the last that starts at or before it and is not empty.
        const auto next = std::upper_bound(m_start.begin(), m_start.end() - 1, m_nPos);
        const size_t file = size_t(next - m_start.begin()) - 1;
        if (file != m_nOpen) {
            m_fd = Fd(OpenRegularFile(LocalPath(*m_set, m_set->manifest.entries[m_files[file]]),
                                      O_RDONLY));
            m_nOpen = m_fd.IsOpen() ? file : SIZE_MAX;
            if (!m_fd.IsOpen()) break;
        }
        const uint64_t inFile = m_nPos - m_start[file];
        const uint64_t left = m_start[file + 1] - m_nPos;
        const size_t want = size_t(std::min<uint64_t>(left, uint64_t(n - done)));
        const long got = ReadAt(m_fd.Get(), out + done, want, inFile);
        // A file shorter than it was when the set was made ends the read short.
        if (got <= 0) break;
        done += got;
        m_nPos += uint64_t(got);
        if (size_t(got) < want) break;
    }
    return done;
}

}  // namespace kv
