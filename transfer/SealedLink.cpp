#include "transfer/SealedLink.h"

#include <algorithm>

#include "transfer/SealPool.h"

namespace kv {

SealedLink::SealedLink(const kv::seal::SessionKeys& keys, bool sending)
    : m_out(sending ? keys.toReceiver : keys.toSender, keys.cipher),
      m_in(sending ? keys.toSender : keys.toReceiver, keys.cipher),
      m_stream(keys.stream, keys.cipher),
      m_nCheckCode(keys.checkCode) {}

size_t SealedLink::Seal(std::span<uint8_t> out, std::span<const uint8_t> inner, uint32_t session) {
    return m_out.Seal(out, inner, session, m_nNextOut++);
}

namespace {
// The records of size-byte messages that inner and out hold.
size_t Room(std::span<uint8_t> out, std::span<const uint8_t> inner, size_t size) {
    const size_t wire = size + kv::seal::RECORD_OVERHEAD;
    if (size == 0 || wire > kv::seal::MAX_RECORD) return 0;
    return std::min(inner.size() / size, out.size() / wire);
}
}  // namespace

void SealedLink::Batch::operator()(size_t i) const {
    const size_t wire = size + kv::seal::RECORD_OVERHEAD;
    key->Seal(out.subspan(i * wire, wire), inner.subspan(i * size, size), session, first + i);
}

size_t SealedLink::SealBatch(std::span<uint8_t> out, std::span<const uint8_t> inner, size_t size,
                             uint32_t session, CSealPool& pool,
                             const std::function<void(size_t)>& beside) {
    const size_t count = size > 0 ? inner.size() / size : 0;
    if (count == 0 || Room(out, inner, size) < count) return 0;
    Batch batch{&m_out, out, inner, size, session, m_nNextOut.fetch_add(count), &pool, count};
    // First, so that the caller takes it at once while the helpers seal, and the batch waits
    // for it no longer than the sealing takes.
    const size_t first = beside ? 1 : 0;
    auto work = [&](size_t i) {
        if (i < first)
            beside(count);
        else
            batch(i - first);
    };
    pool.Run(count + first, work);
    return count * (size + kv::seal::RECORD_OVERHEAD);
}

void SealedLink::BeginStream(std::span<uint8_t> out, std::span<const uint8_t> inner, size_t size,
                             uint32_t session, CSealPool& pool) {
    m_streamBatch = {
        &m_stream, out, inner, size, session, m_nNextStreamOut, &pool, Room(out, inner, size)};
    // One helper beside the reading thread keeps up with it; more would cost more in wake-ups
    // than they take off it, as the batch goes out on a thread of its own.
    pool.Begin(m_streamBatch, 1);
}

// Only records that fit are ever sealed.
void SealedLink::StreamReady(size_t count) {
    m_streamBatch.pool->Ready(std::min(count, m_streamBatch.room));
}

size_t SealedLink::EndStream(size_t count) {
    Batch& batch = m_streamBatch;
    const bool fit = count > 0 && count <= batch.room;
    batch.pool->Finish(fit ? count : 0);
    if (!fit) return 0;
    m_nNextStreamOut += count;
    return count * (batch.size + kv::seal::RECORD_OVERHEAD);
}

std::optional<std::span<const uint8_t>> SealedLink::Open(std::span<const uint8_t> record,
                                                         std::span<uint8_t> out) {
    const auto opened = m_in.Open(record, out);
    if (!opened) return std::nullopt;
    return Take(*opened);
}

std::optional<std::span<const uint8_t>> SealedLink::Take(
    const kv::seal::RecordKey::Opened& opened) {
    if (!m_window.Fresh(opened.pn)) return std::nullopt;
    m_window.Mark(opened.pn);
    return opened.inner;
}

std::optional<std::span<const uint8_t>> SealedLink::TakeStream(
    const kv::seal::RecordKey::Opened& opened) {
    if (opened.pn < m_nNextStreamIn) return std::nullopt;
    m_nNextStreamIn = opened.pn + 1;
    return opened.inner;
}

}  // namespace kv
