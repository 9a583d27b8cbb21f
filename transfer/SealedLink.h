#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/Handshake.h"
#include "crypto/Record.h"

namespace kv {

class CSealPool;

// The keys of a sealed session on one side, shared by the engine and the sender thread. Every
// message to the peer leaves through Seal, every datagram of the peer comes in through Open;
// the TCP data stream, sender to receiver, has a key and numbers of its own, so that its
// records, read late in bulk, never fall behind the datagrams' replay window.
class SealedLink {
  public:
    SealedLink(const kv::seal::SessionKeys& keys, bool sending);

    // Any thread.
    size_t Seal(std::span<uint8_t> out, std::span<const uint8_t> inner, uint32_t session);
    // The sender thread: count messages of size bytes each, laid end to end in inner, sealed
    // on the pool under consecutive numbers, each record size + RECORD_OVERHEAD bytes long and
    // laid end to end in out; onto the TCP stream's numbers where stream. Returns the bytes
    // written, or 0 when the records do not fit.
    size_t SealBatch(std::span<uint8_t> out, std::span<const uint8_t> inner, size_t size,
                     uint32_t session, bool stream, CSealPool& pool);
    // The engine: the inner message, written to out, or nullopt for a record that does not
    // open or that came before.
    std::optional<std::span<const uint8_t>> Open(std::span<const uint8_t> record,
                                                 std::span<uint8_t> out);
    std::optional<std::span<const uint8_t>> OpenStream(std::span<const uint8_t> record,
                                                       std::span<uint8_t> out);
    uint32_t CheckCode() const { return m_nCheckCode; }

  private:
    kv::seal::RecordKey m_out;
    kv::seal::RecordKey m_in;
    kv::seal::RecordKey m_stream;
    std::atomic<uint64_t> m_nNextOut{0};
    std::atomic<uint64_t> m_nNextStreamOut{0};
    kv::seal::ReplayWindow m_window;
    uint64_t m_nNextStreamIn = 0;  // stream records come in order: only a later number opens
    uint32_t m_nCheckCode;
};

}  // namespace kv
