#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace kv {

// The last component of a path: what a file-title lookup gives where the platform has none.
// Empty when the path ends in a separator or names "." or "..".
std::string FileTitle(const std::string& path);
// Creates a directory; 0 on success or when it already exists, otherwise the errno value.
int MakeDirectory(const std::string& path);
bool RemoveFile(const std::string& path);
// The size of the regular file at path if it can be opened for reading; nothing for anything
// else (a directory, a FIFO, a device) or a file that cannot be opened. Never blocks.
std::optional<uint64_t> ReadableFileSize(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& name);
// The current working directory, or empty when it cannot be read.
std::string CurrentDirectory();

}  // namespace kv
