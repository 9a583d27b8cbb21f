/*
 * Hashes a file on a worker thread and hands the result back through an atomic flag. Start opens
 * the file and gives the descriptor and a stream to Run, which loops in HashRest and then
 * publishes the result. Start, Poll, Wait and Cancel all join the worker, so they belong to the
 * owning thread.
 */
#include "transfer/FileDigest.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <memory>

#include "platform/Fd.h"
#include "platform/Files.h"
#include "protocol/Wire.h"

namespace kv {

void WriteDigest(std::span<uint8_t, DIGEST_SIZE> out, const Digest& d) {
    WireWriter w(out);
    w.U64(0, d.nLow);
    w.U64(8, d.nHigh);
}

Digest ReadDigest(std::span<const uint8_t, DIGEST_SIZE> in) {
    const WireReader r(in);
    // The fixed 16-byte span holds both reads, bytes 0-7 and 8-15, so neither result is tested.
    return {*r.U64(0), *r.U64(8)};
}

CDigestStream::CDigestStream() : m_pState(XXH3_createState()) {
    Reset();
}

CDigestStream::~CDigestStream() {
    XXH3_freeState(m_pState);
}

void CDigestStream::Reset() {
    XXH3_128bits_reset(m_pState);
    m_nBytes = 0;
}

void CDigestStream::Update(std::span<const uint8_t> bytes) {
    XXH3_128bits_update(m_pState, bytes.data(), bytes.size());
    m_nBytes += bytes.size();
}

Digest CDigestStream::Value() const {
    const XXH128_hash_t h = XXH3_128bits_digest(m_pState);
    return {h.low64, h.high64};
}

CFileDigest::~CFileDigest() {
    Cancel();
}

bool CFileDigest::Start(const std::string& path, std::unique_ptr<CDigestStream> from) {
    // Joining the old worker first leaves the fields free to reset and m_thread free to assign;
    // assigning over a joinable thread would terminate the program.
    Cancel();
    if (!from) from = std::make_unique<CDigestStream>();
    // Cancel has just set this flag; left set, it would stop the new run at once.
    m_bCancel = false;
    m_bEnded = false;
    m_nDone = from->Bytes();
    m_result = {};
    m_bStarted = true;
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd < 0) {
        // No thread starts on this path, so m_onEnded is not called.
        m_result = {Status::Failed, {}, 0, errno};
        m_bEnded = true;
        return false;
    }
    m_thread = std::thread(&CFileDigest::Run, this, fd, std::move(from));
    return true;
}

bool HashRest(int fd, CDigestStream& stream, std::span<uint8_t> block,
              const std::atomic<bool>* stop, std::atomic<uint64_t>* done) {
    while (!stop || !stop->load(std::memory_order_relaxed)) {
        // The stream's count is the file offset, so a short read needs no special care: after
        // 65536 and then 100 bytes, the next read starts at 65636.
        const long got = ReadAt(fd, block.data(), block.size(), stream.Bytes());
        if (got < 0) return false;
        if (got == 0) break;
        stream.Update(block.first(size_t(got)));
        if (done) done->store(stream.Bytes(), std::memory_order_relaxed);
    }
    return true;
}

void CFileDigest::Run(int fd, std::unique_ptr<CDigestStream> from) {
    const Fd file(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto block = std::make_unique<uint8_t[]>(BLOCK_SIZE);
    CDigestStream& stream = *from;
    Result result{Status::Done, {}, 0, 0};
    if (!HashRest(fd, stream, std::span(block.get(), BLOCK_SIZE), &m_bCancel, &m_nDone)) {
        result.status = Status::Failed;
        result.nErrno = errno;
    } else if (m_bCancel.load(std::memory_order_relaxed)) {
        // HashRest returns true for a stop as for the file's end, so the flag decides; a cancel
        // arriving after the last block still counts.
        result.status = Status::Cancelled;
    }
    result.nBytes = stream.Bytes();
    if (result.status == Status::Done) result.digest = stream.Value();
    m_result = result;
    m_bEnded.store(true, std::memory_order_release);
    // This runs on the very thread that Poll and Wait join, so the callback must leave calling
    // them to another thread.
    if (m_onEnded) m_onEnded();
}

void CFileDigest::Join() {
    if (m_thread.joinable()) m_thread.join();
}

std::optional<CFileDigest::Result> CFileDigest::Poll() {
    if (!m_bStarted || !m_bEnded.load(std::memory_order_acquire)) return std::nullopt;
    Join();
    return m_result;
}

CFileDigest::Result CFileDigest::Wait() {
    Join();
    // Before any Start this is a default Result, whose status is Running.
    return m_bStarted ? m_result : Result{};
}

void CFileDigest::Cancel() {
    m_bCancel = true;
    Join();
}

}  // namespace kv
