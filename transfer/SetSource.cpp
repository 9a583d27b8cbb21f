#include "transfer/SetSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Files.h"

namespace kv {
namespace {

constexpr size_t READ_BLOCK = 256 * 1024;

uint64_t MtimeNs(const struct stat& st) {
    return uint64_t(st.st_mtim.tv_sec) * 1'000'000'000u + uint64_t(st.st_mtim.tv_nsec);
}

// Adds the entries of what lies at local, under the manifest path path.
class Walker {
  public:
    Walker(SetSource& set, std::string& why) : m_set(set), m_why(why) {}

    bool Add(const std::string& local, const std::string& path) {
        struct stat st {};
        if (::lstat(local.c_str(), &st) != 0) return Fail(local, errno);
        ManifestEntry e{EntryKind::File, path, 0, MtimeNs(st), uint32_t(st.st_mode) & 07777};
        if (S_ISDIR(st.st_mode)) {
            e.kind = EntryKind::Folder;
            Push(std::move(e));
            return AddFolder(local, path);
        }
        if (!S_ISREG(st.st_mode)) {
            m_set.skipped.push_back(local);
            return true;
        }
        e.nSize = uint64_t(st.st_size);
        m_files.push_back(local);
        Push(std::move(e));
        return true;
    }

    // The digest of every file, on a few threads: small files cost their opening more than
    // their bytes, and the disk serves several at once.
    bool HashAll() {
        m_set.digests.resize(m_files.size());
        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        std::mutex mtxWhy;
        const auto hash = [&] {
            std::vector<uint8_t> block(READ_BLOCK);
            for (size_t i; !failed && (i = next++) < m_files.size();) {
                std::string why;
                if (DigestOf(m_files[i], m_set.manifest.entries[m_entries[i]].nSize,
                             m_set.digests[i], block, why))
                    continue;
                std::lock_guard lock(mtxWhy);
                if (!failed.exchange(true)) m_why = why;
            }
        };
        const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
        std::vector<std::thread> pool;
        for (size_t t = 1; t < std::min(threads, m_files.size()); ++t) pool.emplace_back(hash);
        hash();
        for (std::thread& t : pool) t.join();
        return !failed;
    }

  private:
    bool AddFolder(const std::string& local, const std::string& path) {
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(local.c_str()), ::closedir);
        if (!dir) return Fail(local, errno);
        std::vector<std::string> names;
        while (const dirent* d = ::readdir(dir.get())) {
            const std::string name = d->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        std::ranges::sort(names);
        for (const std::string& name : names)
            if (!Add(JoinPath(local, name), path + "/" + name)) return false;
        return true;
    }

    static bool DigestOf(const std::string& local, uint64_t size, Digest& out,
                         std::vector<uint8_t>& block, std::string& why) {
        const Fd fd(OpenRegularFile(local, O_RDONLY));
        if (!fd.IsOpen()) {
            why = local + ": " + std::strerror(errno);
            return false;
        }
        ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        CDigestStream stream;
        for (;;) {
            const long got = ReadAt(fd.Get(), block.data(), block.size(), stream.Bytes());
            if (got < 0) {
                why = local + ": " + std::strerror(errno);
                return false;
            }
            if (got == 0) break;
            stream.Update(std::span(block.data(), size_t(got)));
        }
        if (stream.Bytes() != size) {
            why = local + ": it changed while it was being read";
            return false;
        }
        out = stream.Value();
        return true;
    }

    void Push(ManifestEntry e) {
        if (e.kind == EntryKind::File) m_entries.push_back(m_set.manifest.entries.size());
        m_set.manifest.entries.push_back(std::move(e));
    }

    bool Fail(const std::string& local, int err) {
        m_why = local + ": " + std::strerror(err);
        return false;
    }

    SetSource& m_set;
    std::string& m_why;
    std::vector<std::string> m_files;  // where each file of the set lies, in order
    std::vector<size_t> m_entries;     // and its entry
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
    if (!walker.HashAll()) return std::nullopt;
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

std::vector<uint8_t> SetStatement(const SetSource& set) {
    std::vector<uint8_t> bytes = WriteManifest(set.manifest);
    const size_t at = bytes.size();
    bytes.resize(at + set.digests.size() * DIGEST_SIZE);
    for (size_t i = 0; i < set.digests.size(); ++i)
        WriteDigest(
            std::span<uint8_t, DIGEST_SIZE>(bytes.data() + at + i * DIGEST_SIZE, DIGEST_SIZE),
            set.digests[i]);
    return bytes;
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
