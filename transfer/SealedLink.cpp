#include "transfer/SealedLink.h"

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

size_t SealedLink::SealBatch(std::span<uint8_t> out, std::span<const uint8_t> inner, size_t size,
                             uint32_t session, bool stream, CSealPool& pool) {
    const size_t count = size > 0 ? inner.size() / size : 0;
    const size_t wire = size + kv::seal::RECORD_OVERHEAD;
    if (count == 0 || wire > kv::seal::MAX_RECORD || count * wire > out.size()) return 0;
    const kv::seal::RecordKey& key = stream ? m_stream : m_out;
    const uint64_t first = (stream ? m_nNextStreamOut : m_nNextOut).fetch_add(count);
    auto seal = [&](size_t i) {
        key.Seal(out.subspan(i * wire, wire), inner.subspan(i * size, size), session, first + i);
    };
    pool.Run(count, seal);
    return count * wire;
}

std::optional<std::span<const uint8_t>> SealedLink::Open(std::span<const uint8_t> record,
                                                         std::span<uint8_t> out) {
    const auto opened = m_in.Open(record, out);
    if (!opened || !m_window.Fresh(opened->pn)) return std::nullopt;
    m_window.Mark(opened->pn);
    return opened->inner;
}

std::optional<std::span<const uint8_t>> SealedLink::OpenStream(std::span<const uint8_t> record,
                                                               std::span<uint8_t> out) {
    const auto opened = m_stream.Open(record, out);
    if (!opened || opened->pn < m_nNextStreamIn) return std::nullopt;
    m_nNextStreamIn = opened->pn + 1;
    return opened->inner;
}

}  // namespace kv
