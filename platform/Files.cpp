/*
 * Wraps POSIX file calls on paths and raw descriptors, with failures told by the return value and,
 * for most calls, errno. The guarded opens build on each other: OpenOwnFile goes through
 * OpenRegularFile and then checks links and owner on the open descriptor, while CreateOwnFile
 * clears the name and creates it exclusively. The read and write helpers loop until the whole
 * count is done and start again after EINTR. Descriptors come back as plain ints, so the caller
 * has to close them.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace kv {

std::string FileTitle(const std::string& path) {
    auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") return {};
    return name;
}

int MakeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return 0;
    return errno;
}

bool RemoveFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<uint64_t> ReadableFileSize(const std::string& path, uint64_t* mtimeNs) {
    // Looked at before it is opened, so that no special file is opened at all; O_NONBLOCK keeps a
    // FIFO put in its place meanwhile from waiting for a writer.
    struct stat st {};
    // Holds st by reference, so it judges whichever look came last, the stat or the later fstat.
    auto refuse = [&st] {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
        return std::nullopt;
    };
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return refuse();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The name may have passed to another file since the stat, so the descriptor itself is
    // examined; size and time come from this second look.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return refuse();
    if (mtimeNs)
        *mtimeNs = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                   static_cast<uint64_t>(st.st_mtim.tv_nsec);
    return static_cast<uint64_t>(st.st_size);
}

std::string UnreadableReason(int err) {
    if (err == EISDIR) return "is a folder";
    if (err == ENODEV) return "is not a regular file";
    return std::strerror(err);
}

std::string UnwritableFolderReason(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    // access() speaks for the real user and knows a read-only mount; a file that is never
    // linked in leaves nothing behind where it is supported.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    // EOPNOTSUPP or EISDIR only means that O_TMPFILE is not supported here; the answer from
    // access() then stands.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno != EOPNOTSUPP && errno != EISDIR) {
        return std::strerror(errno);
    }
    return {};
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    // An empty dir gives the bare name; a slash put before it would turn a relative path into one
    // from the root.
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string CurrentDirectory() {
    std::vector<char> buf(4096);
    if (!::getcwd(buf.data(), buf.size())) return {};
    return buf.data();
}

int OpenRegularFile(const std::string& path, int flags) {
    // Non-blocking, so that a FIFO under the name cannot stall the open.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    int err = 0;
    // The first failing check sets the error. The last branch takes O_NONBLOCK off again, since it
    // was only wanted for the open.
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    if (err == 0) return fd;
    ::close(fd);
    // close() may change errno, so the saved reason is put back after it.
    errno = err;
    return -1;
}

namespace {

// One link, this user's: a file the reception made itself (or one of this user's own).
bool OwnFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

}  // namespace

int OpenOwnFile(const std::string& path, int flags) {
    const int fd = OpenRegularFile(path, flags);
    if (fd < 0) return -1;
    struct stat st {};
    int err = 0;
    // The link count is tested first to get its own code. Kind and links have passed by the time
    // OwnFile is asked, so EPERM here means another owner.
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (st.st_nlink != 1)
        err = EMLINK;
    else if (!OwnFile(st))
        err = EPERM;
    if (err == 0) return fd;
    ::close(fd);
    errno = err;
    return -1;
}

int CreateOwnFile(const std::string& path, int flags) {
    // A missing name is fine. If something takes the name between the two calls, O_EXCL makes the
    // open fail instead of using it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    return ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

uint64_t OwnFileSpace(const std::string& path) {
    struct stat st {};
    // lstat looks at a symbolic link itself, which is no regular file and so counts 0.
    if (::lstat(path.c_str(), &st) != 0 || !OwnFile(st)) return 0;
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes, even for a sparse file of greater length.
    return uint64_t(st.st_blocks) * 512;
}

std::optional<uint64_t> FreeSpaceIn(const std::string& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail leaves out the blocks kept for privileged users, and it counts in units of
    // f_frsize.
    return uint64_t(vfs.f_bavail) * vfs.f_frsize;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // The root keeps its slash: "/a" gives "/", while "/a/b" gives "/a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

int CreateFileBeside(const std::string& path, std::string& tempPath) {
    const auto slash = path.find_last_of('/');
    // The slash stays on, so the name can be appended directly. The same directory is needed
    // because a rename cannot cross file systems.
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".kvpart-%08x", unsigned(random()));
        tempPath = dir + name;
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is worth another try. After 100 of them errno is still EEXIST
        // from the last open.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

long ReadAt(int fd, void* buf, size_t n, uint64_t offset) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got =
            ::pread(fd, static_cast<char*>(buf) + done, n - done, off_t(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        // Zero bytes mean the end of the file: asking for 100 with 60 left returns 60.
        if (got == 0) break;
        done += size_t(got);
    }
    return long(done);
}

bool WriteAt(int fd, const void* buf, size_t n, uint64_t offset) {
    size_t done = 0;
    while (done < n) {
        const ssize_t put =
            ::pwrite(fd, static_cast<const char*>(buf) + done, n - done, off_t(offset + done));
        if (put < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, as the loop would otherwise never move on.
        if (put <= 0) return false;
        done += size_t(put);
    }
    return true;
}

bool WriteAt(int fd, std::span<iovec> pieces, uint64_t offset) {
    while (!pieces.empty()) {
        const int count = static_cast<int>(std::min<size_t>(pieces.size(), IOV_MAX));
        const ssize_t put = ::pwritev(fd, pieces.data(), count, off_t(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        offset += size_t(put);
        // Also runs with nothing left, to drop empty pieces from the front; a rest of only empty
        // ones would make pwritev return 0 and pass for an error. With pieces of 4, 0 and 6 bytes
        // and 4 written, the first two go and the third is next.
        for (size_t left = size_t(put); left > 0 || (!pieces.empty() && pieces[0].iov_len == 0);) {
            const size_t took = std::min(left, pieces[0].iov_len);
            pieces[0].iov_base = static_cast<char*>(pieces[0].iov_base) + took;
            pieces[0].iov_len -= took;
            left -= took;
            if (pieces[0].iov_len == 0) pieces = pieces.subspan(1);
        }
    }
    return true;
}

bool WriteAll(int fd, const void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t put = ::write(fd, static_cast<const char*>(buf) + done, n - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += size_t(put);
    }
    return true;
}

}  // namespace kv
