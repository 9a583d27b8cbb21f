#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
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
    // dataFrom: on the receiving side with data records agreed, the sender's session id, which
    // the messages they open to carry.
    SealedLink(const kv::seal::SessionKeys& keys, bool sending,
               std::optional<uint32_t> dataFrom = std::nullopt);

    // Any thread.
    size_t Seal(std::span<uint8_t> out, std::span<const uint8_t> inner, uint32_t session);
    // The sending side, once the receiver took data records: its datagrams, all MSG_DATA64, go
    // in them from then on.
    void SealDataRecords() { m_bDataRecords = true; }
    // How much longer than its message a datagram of the sender thread leaves.
    size_t DatagramOverhead() const {
        return m_bDataRecords ? kv::seal::DATA_RECORD_OVERHEAD : kv::seal::RECORD_OVERHEAD;
    }
    // The sender thread: count messages of size bytes each, laid end to end in inner, sealed
    // on the pool under consecutive numbers, each record size + DatagramOverhead() bytes long
    // and laid end to end in out. Returns the bytes written, or 0 when the records do not fit.
    // beside(count), where given, runs on the pool beside the sealing, as its first piece.
    size_t SealBatch(std::span<uint8_t> out, std::span<const uint8_t> inner, size_t size,
                     uint32_t session, CSealPool& pool,
                     const std::function<void(size_t)>& beside = {});
    // The same for the TCP stream, on its numbers, while the batch is still being laid out in
    // inner: BeginStream before its first message, StreamReady(n) once the first n are in place
    // (the pool seals those at once), EndStream(count) when it is whole, which seals the rest
    // and returns the bytes written, or 0 when the records do not fit.
    void BeginStream(std::span<uint8_t> out, std::span<const uint8_t> inner, size_t size,
                     uint32_t session, CSealPool& pool);
    void StreamReady(size_t count);
    size_t EndStream(size_t count);
    // The engine: the inner message, written to out, or nullopt for a record that does not
    // open or that came before.
    std::optional<std::span<const uint8_t>> Open(std::span<const uint8_t> record,
                                                 std::span<uint8_t> out);
    // The engine, ahead of a record's turn and on any thread: a datagram's record, or the
    // stream's, opened into out, its number not yet taken. In its turn, Take or TakeStream takes
    // the number: the inner message, or nullopt for a record that came before.
    std::optional<kv::seal::RecordKey::Opened> OpenAhead(std::span<const uint8_t> record,
                                                         std::span<uint8_t> out,
                                                         bool stream) const {
        return stream ? m_stream.Open(record, out) : m_in.Open(record, out, m_dataFrom);
    }
    std::optional<std::span<const uint8_t>> Take(const kv::seal::RecordKey::Opened& opened);
    std::optional<std::span<const uint8_t>> TakeStream(const kv::seal::RecordKey::Opened& opened);
    uint32_t CheckCode() const { return m_nCheckCode; }

  private:
    // Records being sealed on the pool; the stream's batch is the sender thread's alone.
    struct Batch {
        const kv::seal::RecordKey* key = nullptr;
        std::span<uint8_t> out;
        std::span<const uint8_t> inner;
        size_t size = 0;
        uint32_t session = 0;
        uint64_t first = 0;
        CSealPool* pool = nullptr;
        size_t room = 0;    // the records that fit in out and inner
        bool data = false;  // data records
        size_t Wire() const;
        void operator()(size_t i) const;
    };

    kv::seal::RecordKey m_out;
    kv::seal::RecordKey m_in;
    kv::seal::RecordKey m_stream;
    std::atomic<uint64_t> m_nNextOut{0};
    std::atomic<uint64_t> m_nNextStreamOut{0};
    std::atomic<bool> m_bDataRecords{false};
    const std::optional<uint32_t> m_dataFrom;
    kv::seal::ReplayWindow m_window;
    uint64_t m_nNextStreamIn = 0;  // stream records come in order: only a later number opens
    Batch m_streamBatch;
    uint32_t m_nCheckCode;
};

}  // namespace kv
