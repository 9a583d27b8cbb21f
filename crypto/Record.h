#pragma once
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "crypto/EvpAesGcm.h"
#include "protocol/Messages.h"

// Sealed records: every message of a sealed session travels inside one, on UDP as a datagram
// and on TCP as a message of the stream. The record's header is a message header of its own
// (type MSG_SEALED, its whole length, unsequenced, the sender's session id) followed by the
// packet number; both are the associated data, the packet number is the nonce, and the inner
// message, header and all, is the ciphertext.
//
// A data record carries a MSG_DATA64 datagram without the header its receiver rebuilds (the
// type, the length the datagram gives, unsequenced, the sender's session id): its head, the
// associated data, is the type MSG_SEALED_DATA and the packet number, and the message after its
// header is the ciphertext. Every data datagram is 21 bytes shorter for it.
namespace kv::seal {

constexpr uint8_t MSG_SEALED = 63;
constexpr uint8_t MSG_SEALED_DATA = 59;
constexpr size_t KEY_SIZE = 32;
constexpr size_t RECORD_HEAD_SIZE = kv::HEADER_SIZE + 8;
constexpr size_t AEAD_TAG_SIZE = 16;
constexpr size_t RECORD_OVERHEAD = RECORD_HEAD_SIZE + AEAD_TAG_SIZE;
constexpr size_t DATA_RECORD_HEAD_SIZE = 1 + 8;
// How much longer a data record is than its message.
constexpr size_t DATA_RECORD_OVERHEAD = DATA_RECORD_HEAD_SIZE + AEAD_TAG_SIZE - kv::HEADER_SIZE;
constexpr size_t MAX_RECORD = 65535;  // what a wLength can say
using Key = std::array<uint8_t, KEY_SIZE>;

enum class Cipher : uint8_t { ChaCha20Poly1305 = 0, Aes256Gcm = 1 };
// AES-256-GCM where this processor runs it in hardware.
bool AesAvailable();

// One direction's key. Sealing and opening only read it, so threads may share one.
class RecordKey {
  public:
    RecordKey(const Key& key, Cipher cipher);
    ~RecordKey();
    RecordKey(const RecordKey&) = delete;
    RecordKey& operator=(const RecordKey&) = delete;

    // The record of inner under packet number pn, written to out; 0 when out is too small or
    // the record would be longer than MAX_RECORD.
    size_t Seal(std::span<uint8_t> out, std::span<const uint8_t> inner, uint32_t session,
                uint64_t pn) const;
    // The data record of a MSG_DATA64 message, the same way.
    size_t SealData(std::span<uint8_t> out, std::span<const uint8_t> message, uint64_t pn) const;
    // The inner message, written to out, with the record's packet number; nullopt unless the
    // bytes are a whole record that opens. A data record opens only where its sender's session
    // id is given, which its rebuilt header then carries. Any bytes are safe.
    struct Opened {
        std::span<const uint8_t> inner;
        uint64_t pn;
    };
    std::optional<Opened> Open(std::span<const uint8_t> record, std::span<uint8_t> out,
                               std::optional<uint32_t> dataSession = std::nullopt) const;

  private:
    void SealIn(uint8_t* c, uint8_t* tag, std::span<const uint8_t> plain,
                std::span<const uint8_t> ad, uint64_t pn) const;
    // False when the tag does not check; out then holds nothing of the plaintext.
    bool OpenIn(uint8_t* out, std::span<const uint8_t> c, const uint8_t* tag,
                std::span<const uint8_t> ad, uint64_t pn) const;

    Cipher m_cipher;
    Key m_key;
    alignas(16) crypto_aead_aes256gcm_state m_aes;
    std::unique_ptr<EvpAesGcm> m_evp;  // the faster AES-256-GCM, where OpenSSL serves
};

// Which packet numbers were taken, in the manner of a DTLS replay window: a number once taken,
// or older than the window, is refused.
class ReplayWindow {
  public:
    static constexpr uint64_t SIZE = 4096;
    bool Fresh(uint64_t pn) const;
    void Mark(uint64_t pn);

  private:
    bool Bit(uint64_t pn) const { return (m_bits[(pn / 64) % WORDS] >> (pn % 64)) & 1; }
    static constexpr size_t WORDS = SIZE / 64;
    std::array<uint64_t, WORDS> m_bits{};
    uint64_t m_top = 0;  // one above the highest number taken
};

}  // namespace kv::seal
