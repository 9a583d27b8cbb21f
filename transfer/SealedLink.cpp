#include "transfer/SealedLink.h"

SealedLink::SealedLink(const kv::seal::SessionKeys& keys, bool sending)
    : m_out(sending ? keys.toReceiver : keys.toSender, keys.cipher),
      m_in(sending ? keys.toSender : keys.toReceiver, keys.cipher),
      m_stream(keys.stream, keys.cipher),
      m_nCheckCode(keys.checkCode) {}

size_t SealedLink::Seal(std::span<uint8_t> out, std::span<const uint8_t> inner, uint32_t session) {
    return m_out.Seal(out, inner, session, m_nNextOut++);
}

size_t SealedLink::SealStream(std::span<uint8_t> out, std::span<const uint8_t> inner,
                              uint32_t session) {
    return m_stream.Seal(out, inner, session, m_nNextStreamOut++);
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
