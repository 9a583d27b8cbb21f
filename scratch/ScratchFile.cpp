#include "scratch/ScratchFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "protocol/Wire.h"

namespace kv {
namespace {

constexpr size_t KNIT_BUFFER_SIZE = 65536;  // holds any wChunkLen

enum class HeaderCheck { Ok, BadMagic, BadVersion, ShortSize };

// A field counts only when the file holds it whole.
HeaderCheck ReadHeader(std::istream& in, uint32_t& fileSize) {
    std::array<uint8_t, SCRATCH_HEADER_SIZE> h{};
    in.read(reinterpret_cast<char*>(h.data()), h.size());
    const WireReader r(std::span(h.data(), size_t(in.gcount())));
    const auto magic = r.Bytes(0, sizeof SCRATCH_MAGIC);
    if (!std::ranges::equal(magic, SCRATCH_MAGIC)) return HeaderCheck::BadMagic;
    if (r.U16(9) != SCRATCH_VERSION) return HeaderCheck::BadVersion;
    const auto size = r.U32(11);
    if (!size) return HeaderCheck::ShortSize;
    fileSize = *size;
    return HeaderCheck::Ok;
}

struct RecordHead {
    uint32_t nOffset;
    uint16_t wChunkLen;
};

enum class HeadRead { Ok, End, Error };

// End: the log stops right before or inside this head.
HeadRead ReadRecordHead(std::istream& in, RecordHead& head) {
    std::array<uint8_t, SCRATCH_RECORD_HEAD> b{};
    in.read(reinterpret_cast<char*>(b.data()), b.size());
    if (size_t(in.gcount()) == b.size()) {
        const WireReader r(b);
        head = {*r.U32(0), *r.U16(4)};
        return HeadRead::Ok;
    }
    return in.bad() ? HeadRead::Error : HeadRead::End;
}

bool InsideFile(const RecordHead& head, uint32_t fileSize) {
    return uint64_t(head.nOffset) + head.wChunkLen <= fileSize;
}

ResumeResult CutFile(const std::string& path, uint64_t keep) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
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

}  // namespace

void WriteScratchHeader(std::ostream& out, uint32_t fileSize) {
    std::array<uint8_t, SCRATCH_HEADER_SIZE> h{};
    WireWriter w(h);
    w.Bytes(0, SCRATCH_MAGIC);
    w.U16(9, SCRATCH_VERSION);
    w.U32(11, fileSize);
    out.write(reinterpret_cast<const char*>(h.data()), h.size());
}

bool AppendScratchRecord(std::ostream& out, std::span<const uint8_t> record) {
    const auto len = WireReader(record).U16(4);
    if (!len || record.size() != SCRATCH_RECORD_HEAD + *len) return false;
    out.write(reinterpret_cast<const char*>(record.data()), std::streamsize(record.size()));
    return out.good();
}

ResumeOutcome ResumeScratch(const std::string& scratchPath, uint32_t fileSize, CRangeList& ranges) {
    std::ifstream in;
    // Unbuffered, so that the scan reads the record heads only and really seeks over the data.
    in.rdbuf()->pubsetbuf(nullptr, 0);
    in.open(scratchPath, std::ios::binary);
    if (!in) return {ResumeResult::NoMatch};
    uint32_t headerSize = 0;
    if (ReadHeader(in, headerSize) != HeaderCheck::Ok || headerSize != fileSize)
        return {ResumeResult::NoMatch};

    ranges.RemoveAll();
    ranges.AddRange(0, fileSize);
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    in.seekg(std::streamoff(SCRATCH_HEADER_SIZE));

    uint64_t keep = SCRATCH_HEADER_SIZE;
    uint32_t found = 0;
    for (;;) {
        if (!in) return {ResumeResult::ReadError};
        RecordHead head{};
        const HeadRead read = ReadRecordHead(in, head);
        if (read == HeadRead::Error) return {ResumeResult::ReadError};
        if (read == HeadRead::End) break;
        // A record cut short by an interrupted write, or lying outside the file, ends the log.
        const uint64_t end = keep + SCRATCH_RECORD_HEAD + head.wChunkLen;
        if (end > uint64_t(length) || !InsideFile(head, fileSize)) break;
        ranges.RemoveRange(head.nOffset, head.nOffset + head.wChunkLen);
        keep = end;
        found += head.wChunkLen;
        in.seekg(std::streamoff(end));
    }
    in.close();

    const ResumeResult cut = CutFile(scratchPath, keep);
    if (cut != ResumeResult::Resumed) return {cut};
    // in|out opens without creating or truncating; ate puts new records behind the kept ones.
    auto file = std::make_unique<std::ofstream>(
        scratchPath, std::ios::binary | std::ios::in | std::ios::out | std::ios::ate);
    if (!*file) return {ResumeResult::ReopenFailed};
    return {ResumeResult::Resumed, found, std::move(file)};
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
    std::ifstream in(scratchPath, std::ios::binary);
    if (!in) return KnitResult::OpenScratchFailed;
    std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
    if (!out) return KnitResult::OpenOutputFailed;

    uint32_t fileSize = 0;
    switch (ReadHeader(in, fileSize)) {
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
        if (!InsideFile(head, fileSize)) return KnitResult::InvalidChunk;
        out.seekp(std::streamoff(head.nOffset));
        out.write(buffer.data(), head.wChunkLen);
        if (!out) return KnitResult::WriteError;
        pending.RemoveRange(head.nOffset, head.nOffset + head.wChunkLen);
    }
    // Buffered bytes may fail only on the final flush.
    out.close();
    if (!out) return KnitResult::WriteError;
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
