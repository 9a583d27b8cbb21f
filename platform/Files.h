#pragma once
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kv {

// The last component of a path: what a file-title lookup gives where the platform has none.
// Empty when the path ends in a separator or names "." or "..".
std::string FileTitle(const std::string& path);
// Creates a directory; 0 on success or when it already exists, otherwise the errno value.
int MakeDirectory(const std::string& path);
bool RemoveFile(const std::string& path);
// Whether path names a directory, or a symbolic link to one.
bool IsDirectory(const std::string& path);
// The size of the regular file at path if it can be opened for reading; nothing for anything
// else or a file that cannot be opened, with errno set: EISDIR for a directory, ENODEV for
// another kind (a FIFO, a device). Never blocks. mtimeNs, if given, gets its modification time
// in nanoseconds since the epoch.
std::optional<uint64_t> ReadableFileSize(const std::string& path, uint64_t* mtimeNs = nullptr);
// Why ReadableFileSize refused a file, from the errno it left: "is a folder", "is not a regular
// file" or the system's text.
std::string UnreadableReason(int err);
// Why no file can be created in dir, or empty when one can.
std::string UnwritableFolderReason(const std::string& dir);
std::string JoinPath(const std::string& dir, const std::string& name);
// The current working directory, or empty when it cannot be read.
std::string CurrentDirectory();

// Opens path with open(2) flags, as a regular file only and without following a symbolic link
// as its last component (a link planted under the name could send writes anywhere). The
// descriptor, or -1 with errno set: ELOOP for a link, EINVAL for a file of another kind.
int OpenRegularFile(const std::string& path, int flags);
// Opens an existing file of a reception for going on with it: as OpenRegularFile, and only when
// it has one link and belongs to this user, so that a name planted as a hard link to a file
// elsewhere is never written through. -1 with errno set (EMLINK, EPERM for such a file).
int OpenOwnFile(const std::string& path, int flags);
// Creates a new regular file under path for a reception, after removing whatever stands under
// the name (a link goes, never what it points to). The descriptor, or -1 with errno set.
int CreateOwnFile(const std::string& path, int flags);
// The space the file at path would give back when removed: its blocks, when it is a regular file
// of this user with one link; 0 for anything else.
uint64_t OwnFileSpace(const std::string& path);
// The bytes a file may still take in the folder, as the file system grants them to this user;
// nothing when the folder cannot be examined.
std::optional<uint64_t> FreeSpaceIn(const std::string& folder);
// The folder of a path, "." for a bare name.
std::string FolderOf(const std::string& path);
// Creates a new, empty regular file under a fresh name in the directory of path, for a file
// that is to replace path by a rename. The descriptor, or -1 with errno set.
int CreateFileBeside(const std::string& path, std::string& tempPath);
// Reads up to n bytes at offset, retrying short reads; the count read (less at the end of the
// file), or -1 on an error.
long ReadAt(int fd, void* buf, size_t n, uint64_t offset);
// Writes n bytes at offset; false on an error.
bool WriteAt(int fd, const void* buf, size_t n, uint64_t offset);
// Writes the pieces one after another from offset, in as few calls as the system takes; the
// pieces are used up as they go. False on an error.
bool WriteAt(int fd, std::span<iovec> pieces, uint64_t offset);
// Writes all of buf at the descriptor's position, repeating short writes; false on failure.
bool WriteAll(int fd, const void* buf, size_t n);

}  // namespace kv
