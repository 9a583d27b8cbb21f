#pragma once
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "crypto/EvpAesGcm.h"

// Sealed records: every message of a sealed session travels inside one, on UDP as a datagram
// and on TCP as a message of the stream. The record's header is a message header of its own
// (type MSG_SEALED, its whole length, unsequenced, the sender's session id) followed by the
// packet number; both are the associated data, the packet number is the nonce, and the inner
// message, header and all, is the ciphertext.
namespace kv::seal {

constexpr uint8_t MSG_SEALED = 63;
constexpr size_t KEY_SIZE = 32;
constexpr size_t RECORD_HEAD_SIZE = 11 + 8;
constexpr size_t AEAD_TAG_SIZE = 16;
constexpr size_t RECORD_OVERHEAD = RECORD_HEAD_SIZE + AEAD_TAG_SIZE;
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
    // The inner message, written to out, with the record's packet number; nullopt unless the
    // bytes are a whole record that opens. Any bytes are safe.
    struct Opened {
        std::span<const uint8_t> inner;
        uint64_t pn;
    };
    std::optional<Opened> Open(std::span<const uint8_t> record, std::span<uint8_t> out) const;

  private:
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
