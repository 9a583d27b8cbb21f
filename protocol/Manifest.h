#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/FileNames.h"

// The list of what a set of files holds, as a sender offers it: every file and every folder (so
// that empty ones are kept), by a path relative to the folder the receiver saves into.
namespace kv {

enum class EntryKind : uint8_t { File = 0, Folder = 1 };

struct ManifestEntry {
    EntryKind kind = EntryKind::File;
    std::string path;  // components separated by '/', saved under SavedName(path)
    uint64_t nSize = 0;
    uint64_t nMtimeNs = 0;
    uint32_t nMode = 0;  // permission bits
    bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
    std::vector<ManifestEntry> entries;
    uint64_t nFiles = 0;
    uint64_t nBytes = 0;  // of every file together
    bool operator==(const Manifest&) const = default;
};

constexpr uint32_t MANIFEST_MODE_BITS = 07777;

// The manifest of these entries, its counts taken from them.
Manifest MakeManifest(std::vector<ManifestEntry> entries);
std::vector<uint8_t> WriteManifest(const Manifest& manifest);
// Nothing for bytes that are not a whole manifest: a bad header, an entry cut short, bytes after
// the last one, an unknown kind, a folder with a size, or sizes that add up past 2^64.
std::optional<Manifest> ReadManifest(std::span<const uint8_t> bytes);

// What the receiving file system takes in a name.
struct NameRules {
    size_t nNameMax = 255;    // bytes in one component
    bool bFoldsCase = false;  // "A" and "a" name the same file
};

// Why the manifest cannot be saved, naming its first entry that cannot; nothing when every entry
// can, each at its own place inside the chosen folder.
std::optional<std::string> FirstBadEntry(const Manifest& manifest, const NameRules& rules);

}  // namespace kv
