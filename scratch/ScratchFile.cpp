#include "scratch/ScratchFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <vector>

#include "platform/Fd.h"
#include "platform/Files.h"
#include "protocol/Wire.h"

namespace kv {
namespace {

constexpr size_t KNIT_BUFFER_SIZE = 65536;  // holds any wChunkLen
constexpr char SCRATCH_SUFFIX[] = ".kv";

constexpr size_t OFF_VERSION = sizeof SCRATCH_MAGIC;
constexpr size_t OFF_FILE_SIZE = OFF_VERSION + 2;

enum class HeaderCheck { Ok, BadMagic, BadVersion, ShortSize };

// The header's first bytes as read; a field counts only when the file holds it whole.
HeaderCheck CheckHeader(std::span<const uint8_t> h, uint32_t& fileSize) {
    const WireReader r(h);
    const auto magic = r.Bytes(0, sizeof SCRATCH_MAGIC);
    if (!std::ranges::equal(magic, SCRATCH_MAGIC)) return HeaderCheck::BadMagic;
    if (r.U16(OFF_VERSION) != SCRATCH_VERSION) return HeaderCheck::BadVersion;
    const auto size = r.U32(OFF_FILE_SIZE);
    if (!size) return HeaderCheck::ShortSize;
    fileSize = *size;
    return HeaderCheck::Ok;
}

struct RecordHead {
    uint32_t nOffset;
    uint16_t wChunkLen;
};

RecordHead ParseRecordHead(std::span<const uint8_t, SCRATCH_RECORD_HEAD> b) {
    const WireReader r(b);
    return {*r.U32(0), *r.U16(4)};
}

enum class HeadRead { Ok, End, Error };

// End: the log stops right before or inside this head.
HeadRead ReadRecordHead(std::istream& in, RecordHead& head) {
    std::array<uint8_t, SCRATCH_RECORD_HEAD> b{};
    in.read(reinterpret_cast<char*>(b.data()), b.size());
    if (size_t(in.gcount()) == b.size()) {
        head = ParseRecordHead(b);
        return HeadRead::Ok;
    }
    return in.bad() ? HeadRead::Error : HeadRead::End;
}

ResumeResult CutFile(const std::string& path, uint64_t keep) {
    const int fd = OpenOwnFile(path, O_WRONLY);
    if (fd < 0) return ResumeResult::TruncOpenFailed;
    auto result = ResumeResult::Resumed;
    // The file ends where its position was set.
    const off_t end = ::lseek(fd, off_t(keep), SEEK_SET);
    if (end < 0 || uint64_t(end) != keep)
        result = ResumeResult::TruncSeekFailed;
    else if (::ftruncate(fd, end) != 0)
        result = ResumeResult::TruncSetEndFailed;
    if (::close(fd) != 0 && result == ResumeResult::Resumed)
        result = ResumeResult::TruncCloseFailed;
    return result;
}

// The log at path, open for reading, when it is one of a file of fileSize bytes. Only a log
// this user's receptions made is taken up: a link planted under its name is not.
Fd OpenLogOf(const std::string& path, uint32_t fileSize) {
    Fd in(OpenOwnFile(path, O_RDONLY));
    if (!in.IsOpen()) return in;
    std::array<uint8_t, SCRATCH_HEADER_SIZE> header{};
    const long got = ReadAt(in.Get(), header.data(), header.size(), 0);
    uint32_t headerSize = 0;
    if (got < 0 ||
        CheckHeader(std::span(header.data(), size_t(got)), headerSize) != HeaderCheck::Ok ||
        headerSize != fileSize)
        return Fd();
    return in;
}

// Walks the whole records behind the header of a log of fileSize bytes, taking their ranges
// out of ranges if given: keep is where the last of them ends, found the sum of their lengths.
// Only the record heads are read; the data is stepped over. False on a read error.
bool ScanRecords(int fd, uint32_t fileSize, CRangeList* ranges, uint64_t& keep, uint32_t& found) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const uint64_t length = uint64_t(st.st_size);
    keep = SCRATCH_HEADER_SIZE;
    found = 0;
    for (;;) {
        std::array<uint8_t, SCRATCH_RECORD_HEAD> b{};
        const long read = ReadAt(fd, b.data(), b.size(), keep);
        if (read < 0) return false;
        if (size_t(read) < b.size()) return true;  // the log stops right before or inside this head
        const RecordHead head = ParseRecordHead(b);
        // A record cut short by an interrupted write, or lying outside the file, ends the log.
        const uint64_t end = keep + SCRATCH_RECORD_HEAD + head.wChunkLen;
        if (end > length || !ChunkInsideFile(head.nOffset, head.wChunkLen, fileSize)) return true;
        if (ranges) ranges->RemoveRange(head.nOffset, head.nOffset + head.wChunkLen);
        keep = end;
        found += head.wChunkLen;
    }
}

// Only a file or a link is replaced.
bool Replaceable(const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return true;
    return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

// The knitted file while it is written: a new file beside the target that takes the target's
// name only when committed, and is removed otherwise.
class KnitOutput {
  public:
    explicit KnitOutput(const std::string& target)
        : m_target(target),
          m_fd(Replaceable(target) ? CreateFileBeside(target, m_temp) : -1),
          m_created(m_fd.IsOpen()) {}
    ~KnitOutput() {
        if (m_created && !m_committed) RemoveFile(m_temp);
    }
    bool IsOpen() const { return m_fd.IsOpen(); }
    bool WriteAt(uint64_t offset, const char* data, size_t n) {
        return kv::WriteAt(m_fd.Get(), data, n, offset);
    }
    // Close, then rename: a close can still report a failed write.
    KnitResult Commit() {
        if (::close(m_fd.Release()) != 0) return KnitResult::WriteError;
        if (!PlaceFileOver(m_temp, m_target)) return KnitResult::OpenOutputFailed;
        m_committed = true;
        return KnitResult::Ok;
    }

  private:
    std::string m_target;
    std::string m_temp;
    Fd m_fd;
    bool m_created;
    bool m_committed = false;
};

}  // namespace

bool PlaceFileOver(const std::string& finished, const std::string& target) {
    if (!Replaceable(target)) {
        errno = EEXIST;
        return false;
    }
    return ::rename(finished.c_str(), target.c_str()) == 0;
}

std::string ScratchFileName(const std::string& offeredName) {
    constexpr size_t suffix = sizeof SCRATCH_SUFFIX - 1;
    if (offeredName.size() + suffix <= NAME_MAX) return offeredName + SCRATCH_SUFFIX;
    // FNV-1a: stable across runs and builds, which the name of a stored log must be.
    uint64_t hash = 14695981039346656037u;
    for (const char c : offeredName) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211u;
    char tag[18];
    std::snprintf(tag, sizeof tag, "~%016" PRIx64, hash);
    size_t keep = NAME_MAX - suffix - (sizeof tag - 1);
    // Not inside a UTF-8 character, so the name still reads as text.
    while (keep > 0 && (uint8_t(offeredName[keep]) & 0xC0) == 0x80) --keep;
    return offeredName.substr(0, keep) + tag + SCRATCH_SUFFIX;
}

bool ChunkInsideFile(uint32_t offset, uint32_t length, uint32_t fileSize) {
    return uint64_t(offset) + length <= fileSize;
}

AppendBuffer::AppendBuffer(int fd) : m_fd(fd), m_buffer(new char[LOG_BUFFER_SIZE]) {
    setp(m_buffer.get(), m_buffer.get() + LOG_BUFFER_SIZE);
}

AppendBuffer::~AppendBuffer() {
    Close();
}

bool AppendBuffer::WriteOut(const char* data, size_t n) {
    if (m_bFailed || m_fd < 0) return false;
    if (!kv::WriteAll(m_fd, data, n)) m_bFailed = true;
    return !m_bFailed;
}

bool AppendBuffer::Drain() {
    const auto held = static_cast<size_t>(pptr() - pbase());
    setp(m_buffer.get(), m_buffer.get() + LOG_BUFFER_SIZE);
    return WriteOut(m_buffer.get(), held);
}

AppendBuffer::int_type AppendBuffer::overflow(int_type c) {
    if (!Drain()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize AppendBuffer::xsputn(const char* s, std::streamsize n) {
    const auto count = static_cast<size_t>(n);
    if (count > static_cast<size_t>(epptr() - pptr())) {
        if (!Drain()) return 0;
        // A piece as large as the whole buffer goes out as it is.
        if (count >= LOG_BUFFER_SIZE) return WriteOut(s, count) ? n : 0;
    }
    std::memcpy(pptr(), s, count);
    pbump(static_cast<int>(n));
    return n;
}

int AppendBuffer::sync() {
    return Drain() ? 0 : -1;
}

AppendBuffer::pos_type AppendBuffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                             std::ios_base::openmode) {
    if (off != 0 || dir != std::ios_base::cur || m_fd < 0) return pos_type(off_type(-1));
    const off_t at = ::lseek(m_fd, 0, SEEK_CUR);
    if (at < 0) return pos_type(off_type(-1));
    return pos_type(off_type(at) + (pptr() - pbase()));
}

bool AppendBuffer::Close() {
    if (m_fd < 0) return !m_bFailed;
    bool ok = Drain();
    if (::close(m_fd) != 0) ok = false;
    m_fd = -1;
    if (!ok) m_bFailed = true;
    return ok;
}

ScratchLog::ScratchLog(int fd) : std::ostream(nullptr), m_buf(fd) {
    rdbuf(&m_buf);
    if (!m_buf.IsOpen()) setstate(std::ios::badbit);
}

bool ScratchLog::Close() {
    bool ok = good();
    if (!m_buf.Close()) ok = false;
    if (!ok) setstate(std::ios::badbit);
    return ok;
}

std::unique_ptr<ScratchLog> CreateScratchLog(const std::string& path) {
    const int fd = CreateOwnFile(path, O_WRONLY);
    if (fd < 0) return nullptr;
    return std::make_unique<ScratchLog>(fd);
}

void WriteScratchHeader(std::ostream& out, uint32_t fileSize) {
    std::array<uint8_t, SCRATCH_HEADER_SIZE> h{};
    WireWriter w(h);
    w.Bytes(0, SCRATCH_MAGIC);
    w.U16(OFF_VERSION, SCRATCH_VERSION);
    w.U32(OFF_FILE_SIZE, fileSize);
    out.write(reinterpret_cast<const char*>(h.data()), h.size());
}

bool AppendScratchRecord(std::ostream& out, std::span<const uint8_t> record) {
    const auto len = WireReader(record).U16(4);
    if (!len || record.size() != SCRATCH_RECORD_HEAD + *len) return false;
    out.write(reinterpret_cast<const char*>(record.data()), std::streamsize(record.size()));
    return out.good();
}

ResumeOutcome ResumeScratch(const std::string& scratchPath, uint32_t fileSize, CRangeList& ranges) {
    Fd in = OpenLogOf(scratchPath, fileSize);
    if (!in.IsOpen()) return {ResumeResult::NoMatch};
    ranges.RemoveAll();
    ranges.AddRange(0, fileSize);
    uint64_t keep = 0;
    uint32_t found = 0;
    if (!ScanRecords(in.Get(), fileSize, &ranges, keep, found)) return {ResumeResult::ReadError};
    in.Close();

    const ResumeResult cut = CutFile(scratchPath, keep);
    if (cut != ResumeResult::Resumed) return {cut};
    const int fd = OpenOwnFile(scratchPath, O_WRONLY);
    // New records go behind the kept ones.
    if (fd < 0 || ::lseek(fd, 0, SEEK_END) < 0) {
        if (fd >= 0) ::close(fd);
        return {ResumeResult::ReopenFailed};
    }
    auto file = std::make_unique<ScratchLog>(fd);
    if (!*file) return {ResumeResult::ReopenFailed};
    return {ResumeResult::Resumed, found, std::move(file)};
}

uint32_t ScratchHeldBytes(const std::string& scratchPath, uint32_t fileSize) {
    const Fd in = OpenLogOf(scratchPath, fileSize);
    uint64_t keep = 0;
    uint32_t found = 0;
    if (!in.IsOpen() || !ScanRecords(in.Get(), fileSize, nullptr, keep, found)) return 0;
    return found;
}

const char* ResumeFailureText(ResumeResult r) {
    switch (r) {
        case ResumeResult::NoMatch:
        case ResumeResult::Resumed:
            return nullptr;
        case ResumeResult::ReadError:
            return "SetupResumeKV::error reading KV file!";
        case ResumeResult::TruncOpenFailed:
            return "Could not CreateFile for trunc.!";
        case ResumeResult::TruncSeekFailed:
            return "SetFilePointer failed!";
        case ResumeResult::TruncSetEndFailed:
            return "SetEndOfFile failed!";
        case ResumeResult::TruncCloseFailed:
            return "CloseHandle failed!";
        case ResumeResult::ReopenFailed:
            return "Could not open scratch receive file!";
    }
    return nullptr;
}

KnitResult KnitScratch(const std::string& scratchPath, const std::string& outputPath) {
    const int fd = OpenRegularFile(scratchPath, O_RDONLY);
    if (fd < 0) return KnitResult::OpenScratchFailed;
    __gnu_cxx::stdio_filebuf<char> inBuf(fd, std::ios::in | std::ios::binary);  // closes fd
    std::istream in(&inBuf);
    KnitOutput out(outputPath);
    if (!out.IsOpen()) return KnitResult::OpenOutputFailed;

    std::array<uint8_t, SCRATCH_HEADER_SIZE> header{};
    in.read(reinterpret_cast<char*>(header.data()), header.size());
    uint32_t fileSize = 0;
    switch (CheckHeader(std::span(header.data(), size_t(in.gcount())), fileSize)) {
        case HeaderCheck::BadMagic:
            return KnitResult::BadMagic;
        case HeaderCheck::BadVersion:
            return KnitResult::BadVersion;
        case HeaderCheck::ShortSize:  // without its size the log cannot be told complete
            return KnitResult::ReadError;
        case HeaderCheck::Ok:
            break;
    }

    CRangeList pending;
    pending.AddRange(0, fileSize);
    std::vector<char> buffer(KNIT_BUFFER_SIZE);
    for (;;) {
        RecordHead head{};
        const HeadRead read = ReadRecordHead(in, head);
        if (read == HeadRead::Error) return KnitResult::ReadError;
        if (read == HeadRead::End) break;
        in.read(buffer.data(), head.wChunkLen);
        if (in.gcount() != head.wChunkLen) {
            if (in.bad()) return KnitResult::ReadError;
            break;  // the last record was cut short by an interrupted write
        }
        if (!ChunkInsideFile(head.nOffset, head.wChunkLen, fileSize))
            return KnitResult::InvalidChunk;
        if (!out.WriteAt(head.nOffset, buffer.data(), head.wChunkLen))
            return KnitResult::WriteError;
        pending.RemoveRange(head.nOffset, head.nOffset + head.wChunkLen);
    }
    if (const KnitResult placed = out.Commit(); placed != KnitResult::Ok) return placed;
    return pending.IsEmpty() ? KnitResult::Ok : KnitResult::OkWithGaps;
}

const char* KnitFailureText(KnitResult r) {
    switch (r) {
        case KnitResult::Ok:
        case KnitResult::OkWithGaps:
            return nullptr;
        case KnitResult::OpenScratchFailed:
            return "Could not open KV file for knitting!";
        case KnitResult::OpenOutputFailed:
            return "Could not open output file for knitting!";
        case KnitResult::BadMagic:
            return "KnitTransFile::This is not a KV file!";
        case KnitResult::BadVersion:
            return "KnitTransFile::KV file is wrong version!";
        case KnitResult::ReadError:
            return "KnitTransFile::error reading KV file!";
        case KnitResult::WriteError:
            return "KnitTransFile::error writing output file!";
        case KnitResult::InvalidChunk:
            return "KnitTransFile::invalid chunk!";
    }
    return nullptr;
}

}  // namespace kv
