#include "protocol/Manifest.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "protocol/FileNames.h"
#include "protocol/Wire.h"

namespace kv {

namespace {

constexpr uint8_t MAGIC[] = {'K', 'V', 'M', '1'};
constexpr size_t OFF_COUNT = 4;
constexpr size_t HEAD_SIZE = 8;
// Each entry: kind, path length, mode, size, mtime, then the path's bytes.
constexpr size_t ENTRY_OFF_LENGTH = 1;
constexpr size_t ENTRY_OFF_MODE = 3;
constexpr size_t ENTRY_OFF_SIZE = 7;
constexpr size_t ENTRY_OFF_MTIME = 15;
constexpr size_t ENTRY_HEAD_SIZE = 23;
// Only an assertion reads it: a local path cannot reach it (PATH_MAX is far below).
[[maybe_unused]] constexpr size_t MAX_PATH_BYTES = UINT16_MAX;

std::string Quoted(std::string_view path) {
    return "\"" + VisibleName(path) + "\"";
}

// Why one component cannot be a name of its own, or nothing.
std::optional<std::string> BadComponent(std::string_view name, const NameRules& rules) {
    if (name.empty()) return "has an empty component";
    if (name == "." || name == "..") return "has a \"" + std::string(name) + "\" component";
    if (name.size() > rules.nNameMax)
        return "has a component longer than " + std::to_string(rules.nNameMax) + " bytes";
    return std::nullopt;
}

// A name as the file system compares it.
std::string Key(std::string_view name, const NameRules& rules) {
    std::string key = SavedName(name);
    if (rules.bFoldsCase)
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace

Manifest MakeManifest(std::vector<ManifestEntry> entries) {
    Manifest manifest;
    for (const ManifestEntry& e : entries) {
        if (e.kind != EntryKind::File) continue;
        ++manifest.nFiles;
        manifest.nBytes += e.nSize;
    }
    manifest.entries = std::move(entries);
    return manifest;
}

std::vector<uint8_t> WriteManifest(const Manifest& manifest) {
    size_t size = HEAD_SIZE;
    for (const ManifestEntry& e : manifest.entries) size += ENTRY_HEAD_SIZE + e.path.size();
    std::vector<uint8_t> bytes(size);
    WireWriter w(bytes);
    w.Bytes(0, MAGIC);
    w.U32(OFF_COUNT, static_cast<uint32_t>(manifest.entries.size()));
    size_t off = HEAD_SIZE;
    for (const ManifestEntry& e : manifest.entries) {
        assert(e.path.size() <= MAX_PATH_BYTES);
        w.U8(off, static_cast<uint8_t>(e.kind));
        w.U16(off + ENTRY_OFF_LENGTH, static_cast<uint16_t>(e.path.size()));
        w.U32(off + ENTRY_OFF_MODE, e.nMode & MANIFEST_MODE_BITS);
        w.U64(off + ENTRY_OFF_SIZE, e.nSize);
        w.U64(off + ENTRY_OFF_MTIME, e.nMtimeNs);
        w.Bytes(off + ENTRY_HEAD_SIZE,
                {reinterpret_cast<const uint8_t*>(e.path.data()), e.path.size()});
        off += ENTRY_HEAD_SIZE + e.path.size();
    }
    return bytes;
}

std::optional<Manifest> ReadManifest(std::span<const uint8_t> bytes) {
    WireReader r(bytes);
    const auto magic = r.Bytes(0, sizeof MAGIC);
    const auto count = r.U32(OFF_COUNT);
    if (magic.empty() || !std::equal(magic.begin(), magic.end(), MAGIC) || !count)
        return std::nullopt;
    // Every entry takes at least its head: a count the bytes cannot hold reserves nothing.
    if (*count > (bytes.size() - HEAD_SIZE) / ENTRY_HEAD_SIZE) return std::nullopt;
    Manifest manifest;
    manifest.entries.reserve(*count);
    size_t off = HEAD_SIZE;
    for (uint32_t i = 0; i < *count; ++i) {
        const auto kind = r.U8(off);
        const auto length = r.U16(off + ENTRY_OFF_LENGTH);
        const auto mode = r.U32(off + ENTRY_OFF_MODE);
        const auto size = r.U64(off + ENTRY_OFF_SIZE);
        const auto mtime = r.U64(off + ENTRY_OFF_MTIME);
        if (!kind || !length || !mode || !size || !mtime) return std::nullopt;
        const auto path = r.Bytes(off + ENTRY_HEAD_SIZE, *length);
        if (path.size() != *length) return std::nullopt;
        if (*kind > static_cast<uint8_t>(EntryKind::Folder) || (*mode & ~MANIFEST_MODE_BITS) != 0)
            return std::nullopt;
        ManifestEntry e{static_cast<EntryKind>(*kind), std::string(path.begin(), path.end()), *size,
                        *mtime, *mode};
        if (e.kind == EntryKind::Folder && e.nSize != 0) return std::nullopt;
        if (e.kind == EntryKind::File) {
            if (e.nSize > UINT64_MAX - manifest.nBytes) return std::nullopt;
            manifest.nBytes += e.nSize;
            ++manifest.nFiles;
        }
        manifest.entries.push_back(std::move(e));
        off += ENTRY_HEAD_SIZE + *length;
    }
    if (off != bytes.size()) return std::nullopt;
    return manifest;
}

std::optional<std::string> FirstBadEntry(const Manifest& manifest, const NameRules& rules) {
    // Every path the set names, entries and the folders above them, as a tree of names as the
    // file system compares them: a folder may stand more than once under the very same name, a
    // file only once. Each name is looked up under its folder, so a deep path costs its length.
    struct Node {
        std::string_view path;  // as the first to name it spelled it
        std::string_view name;  // its last component
        bool bFile;
        bool bEntry;  // an entry of its own, not only a folder above one
    };
    std::vector<Node> nodes;
    std::unordered_map<std::string, size_t> children;  // "folder's node/name" to the node
    for (const ManifestEntry& e : manifest.entries) {
        const auto bad = [&](const std::string& why) {
            return "The files offered cannot be saved: the entry " + Quoted(e.path) + " " + why +
                   ".";
        };
        if (e.path.starts_with('/')) return bad("is not a relative path");
        const std::string_view path = e.path;
        std::string folder;  // the node of the folder above, as text; empty at the top
        for (size_t start = 0;;) {
            const size_t slash = std::min(path.find('/', start), path.size());
            const std::string_view name = path.substr(start, slash - start);
            if (auto why = BadComponent(name, rules)) return bad(*why);
            const bool last = slash == path.size();
            const Node here{path.substr(0, slash), name, last && e.kind == EntryKind::File, last};
            auto [it, added] = children.try_emplace(folder + "/" + Key(name, rules), nodes.size());
            if (added) {
                nodes.push_back(here);
            } else {
                Node& other = nodes[it->second];
                if (other.bFile && !last)
                    return bad("lies under " + Quoted(other.path) + ", which is a file");
                if (other.name != here.name)
                    return bad("cannot be told apart from " + Quoted(other.path) + " here");
                if (other.bFile != here.bFile) return bad("is both a file and a folder");
                if (other.bFile || (other.bEntry && here.bEntry)) return bad("is listed twice");
                other.bEntry = other.bEntry || here.bEntry;
            }
            if (last) break;
            folder = std::to_string(it->second);
            start = slash + 1;
        }
    }
    return std::nullopt;
}

}  // namespace kv
