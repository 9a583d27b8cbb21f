#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>

#include "transfer/RangeList.h"

// The scratch log of a reception: a 15-byte header (magic "KVSCRATCH" without NUL, uint16
// version, uint32 size of the file received) followed by records back to back to the end of
// the file, each a uint32 offset, a uint16 length and that many data bytes, all little-endian.
// Records stand in arrival order and may overlap; there is no index, count or end marker.
namespace kv {

constexpr size_t SCRATCH_HEADER_SIZE = 15;
constexpr size_t SCRATCH_RECORD_HEAD = 6;
constexpr uint16_t SCRATCH_VERSION = 0x0100;
constexpr uint8_t SCRATCH_MAGIC[9] = {'K', 'V', 'S', 'C', 'R', 'A', 'T', 'C', 'H'};

// The log's file name for an offered file name: "<name>.kv" where that fits a file name, else
// the name shortened and tagged with a hash of the whole, so an offer always finds its log.
std::string ScratchFileName(const std::string& offeredName);

// True when the chunk [offset, offset + length) lies inside a file of fileSize bytes.
bool ChunkInsideFile(uint32_t offset, uint32_t length, uint32_t fileSize);

// Appends to a descriptor in writes of LOG_BUFFER_SIZE bytes, whatever the size of the pieces
// put into it (a file buffer of the library writes every piece of 1 KiB or more on its own).
class AppendBuffer : public std::streambuf {
  public:
    static constexpr size_t LOG_BUFFER_SIZE = 1 << 20;

    explicit AppendBuffer(int fd);  // takes the descriptor over
    ~AppendBuffer() override;
    AppendBuffer(const AppendBuffer&) = delete;
    AppendBuffer& operator=(const AppendBuffer&) = delete;
    bool IsOpen() const { return m_fd >= 0; }
    // Writes what is held and closes the descriptor; false when a byte did not get there.
    bool Close();

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;
    // Tells the position only: (0, cur).
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override;

  private:
    bool WriteOut(const char* data, size_t n);
    bool Drain();

    int m_fd;
    bool m_bFailed = false;
    std::unique_ptr<char[]> m_buffer;
};

// The log open for appending records. It is buffered, so its last records may reach the disk
// only when it is closed: Close says whether every byte got there.
class ScratchLog : public std::ostream {
  public:
    explicit ScratchLog(int fd);  // takes the descriptor over
    ScratchLog(const ScratchLog&) = delete;
    ScratchLog& operator=(const ScratchLog&) = delete;
    bool Close();

  private:
    AppendBuffer m_buf;
};

// Creates the log as a new regular file, removing whatever stood under its name (an older log,
// a link) without writing through it; nullptr with errno set when it cannot be created.
std::unique_ptr<ScratchLog> CreateScratchLog(const std::string& path);

void WriteScratchHeader(std::ostream& out, uint32_t fileSize);
// Appends one record, given as the bytes of a MSG_DATA from its nOffset field through its last
// data byte (byte for byte a record); returns out.good(). A span that is not exactly one
// record is refused unwritten (false), so the log never holds a malformed record.
bool AppendScratchRecord(std::ostream& out, std::span<const uint8_t> record);

enum class ResumeResult {
    NoMatch,  // no log of ours, or magic, version or size differ: nothing changed
    Resumed,
    ReadError,  // the file is left uncut
    TruncOpenFailed,
    TruncSeekFailed,
    TruncSetEndFailed,
    TruncCloseFailed,
    ReopenFailed,
};

struct ResumeOutcome {
    ResumeResult result;
    uint32_t nBytesFound = 0;                    // sum of the lengths of the whole records kept
    std::unique_ptr<ScratchLog> file = nullptr;  // open at the end of the kept log when Resumed
};

// Takes up the log of an interrupted reception of fileSize bytes, when it is a regular file of
// this user with one link (anything else is NoMatch, to be replaced): rebuilds ranges as the bytes
// no whole record holds, cuts the file behind its last whole record inside the file and reopens
// it for appending. On NoMatch ranges is untouched; from a matching header on it is rebuilt.
ResumeOutcome ResumeScratch(const std::string& scratchPath, uint32_t fileSize, CRangeList& ranges);
// What ResumeScratch would find, read only: the lengths of the whole records of a log of a file
// of fileSize bytes at scratchPath; 0 when there is none, or it is not one of such a file.
uint32_t ScratchHeldBytes(const std::string& scratchPath, uint32_t fileSize);
// The message for a failure; nullptr for NoMatch and Resumed.
const char* ResumeFailureText(ResumeResult r);

enum class KnitResult {
    Ok,
    OkWithGaps,  // written, but some byte of the file is in no record
    OpenScratchFailed,
    OpenOutputFailed,
    BadMagic,
    BadVersion,
    ReadError,  // also a header that ends inside its size field
    WriteError,
    InvalidChunk,
};

// Renames a finished file over target, which must be absent, a regular file or a link (a
// rename would put the file in place of a device or FIFO of that name, which a plain open would
// have written into). False with errno on failure.
bool PlaceFileOver(const std::string& finished, const std::string& target);

// Writes the received file from the log, records in log order, into a new file that replaces
// outputPath only once all of it is written, so a failure leaves an older file untouched and a
// link under that name is replaced rather than followed. The output's length is the end of the
// furthest record.
KnitResult KnitScratch(const std::string& scratchPath, const std::string& outputPath);
// The message for a failure; nullptr for Ok and OkWithGaps.
const char* KnitFailureText(KnitResult r);

}  // namespace kv
