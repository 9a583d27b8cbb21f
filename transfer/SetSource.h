#pragma once
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Net.h"
#include "protocol/Manifest.h"

// The sending side of a set of files: what the chosen paths hold, as a manifest, and the files
// read as one byte space laid end to end in manifest order.
namespace kv {

struct SetSource {
    Manifest manifest;
    std::vector<std::string> skipped;  // links and special files left out, as chosen
    bool bFolder = false;              // a folder was chosen
    // The folder each path chosen lies in, by its name: the top of its entries' paths.
    std::unordered_map<std::string, std::string> parents;
};

// Where an entry of the set lies on this side.
std::string LocalPath(const SetSource& set, const ManifestEntry& entry);

// The set of the chosen paths: each file under its name, each folder with all it holds, the
// entries of a folder in the order of their names. Nothing, with why, when a path cannot be
// read or two would land on the same name.
std::optional<SetSource> BuildSet(const std::vector<std::string>& paths, std::string& why);

// The set's files as one stream for the sender thread, which seeks and reads: one file open at a
// time, opened as a read reaches it.
class CSetReader : public std::streambuf {
  public:
    explicit CSetReader(std::shared_ptr<const SetSource> set);

  protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override;
    std::streamsize xsgetn(char* out, std::streamsize n) override;

  private:
    std::shared_ptr<const SetSource> m_set;
    std::vector<size_t> m_files;    // entry of every file, in order
    std::vector<uint64_t> m_start;  // where each file begins in the byte space
    uint64_t m_nPos = 0;
    size_t m_nOpen = SIZE_MAX;  // the file m_fd holds
    Fd m_fd;
};

// An input stream over a CSetReader, for the sender thread's seekg and read.
class CSetStream : public std::istream {
  public:
    explicit CSetStream(std::shared_ptr<const SetSource> set)
        : std::istream(nullptr), m_reader(std::move(set)) {
        rdbuf(&m_reader);
    }

  private:
    CSetReader m_reader;
};

}  // namespace kv
