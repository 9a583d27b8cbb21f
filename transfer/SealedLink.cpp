#include "transfer/SealedLink.h"

#include <algorithm>

#include "transfer/SealPool.h"

namespace kv {

SealedLink::SealedLink(const kv::seal::SessionKeys& keys, bool sending,
                       std::optional<uint32_t> dataFrom)
    : m_out(sending ? keys.toReceiver : keys.toSender, keys.cipher),
      m_in(sending ? keys.toSender : keys.toReceiver, keys.cipher),
      m_stream(keys.stream, keys.cipher),
      m_dataFrom(dataFrom),
      m_nCheckCode(keys.checkCode) {}

size_t SealedLink::Seal(std::span<uint8_t> out, std::span<const uint8_t> inner, uint32_t session) {
    return m_out.Seal(out, inner, session, m_nNextOut++);
}

namespace {
// The records of size-byte messages, each wire bytes sealed, that inner and out hold.
size_t Room(std::span<uint8_t> out, std::span<const uint8_t> inner, size_t size, size_t wire) {
    if (size == 0 || wire > kv::seal::MAX_RECORD) return 0;
    return std::min(inner.size() / size, out.size() / wire);
}
}  // namespace

size_t SealedLink::Batch::Wire() const {
    return size + (data ? kv::seal::DATA_RECORD_OVERHEAD : kv::seal::RECORD_OVERHEAD);
}

void SealedLink::Batch::operator()(size_t i) const {
    const size_t wire = Wire();
    const auto record = out.subspan(i * wire, wire);
    const auto message = inner.subspan(i * size, size);
    if (data) {
        key->SealData(record, message, first + i);
    } else {
        key->Seal(record, message, session, first + i);
    }
}

size_t SealedLink::SealBatch(std::span<uint8_t> out, std::span<const uint8_t> inner, size_t size,
                             uint32_t session, CSealPool& pool,
                             const std::function<void(size_t)>& beside) {
    const size_t count = size > 0 ? inner.size() / size : 0;
    Batch batch{&m_out, out, inner, size, session, 0, &pool, count, m_bDataRecords};
    if (count == 0 || Room(out, inner, size, batch.Wire()) < count) return 0;
    batch.first = m_nNextOut.fetch_add(count);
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
    return count * batch.Wire();
}

void SealedLink::BeginStream(std::span<uint8_t> out, std::span<const uint8_t> inner, size_t size,
                             uint32_t session, CSealPool& pool) {
    m_streamBatch = {&m_stream, out,
                     inner,     size,
                     session,   m_nNextStreamOut,
                     &pool,     Room(out, inner, size, size + kv::seal::RECORD_OVERHEAD)};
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
    const auto opened = m_in.Open(record, out, m_dataFrom);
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
