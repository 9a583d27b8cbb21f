#pragma once
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

// AES-256-GCM through OpenSSL's EVP, which runs it two to three times faster than libsodium on
// processors with wide AES instructions. The bytes are the same AES-256-GCM either way, so when
// this cannot serve a call (no context free, or OpenSSL failing) the caller uses libsodium.
namespace kv::seal {

// OpenSSL sets itself up on first use, which takes a few milliseconds: begun on a thread of its
// own as the engine starts, it is done by the time a key agreement's keys are; the first key
// waits for it otherwise.
void PrepareAesGcm();

class EvpAesGcm {
  public:
    explicit EvpAesGcm(std::span<const uint8_t, 32> key);
    ~EvpAesGcm();
    EvpAesGcm(const EvpAesGcm&) = delete;
    EvpAesGcm& operator=(const EvpAesGcm&) = delete;

    enum class Result { Unserved, Done, Failed };
    // Ciphertext and 16-byte tag of plain under a 12-byte nonce and the associated data ad.
    Result Seal(uint8_t* cipher, uint8_t* tag, std::span<const uint8_t> plain,
                std::span<const uint8_t> ad, const uint8_t* nonce) const;
    // Failed when the tag does not match; plain then holds nothing of the record.
    Result Open(uint8_t* plain, std::span<const uint8_t> cipher, const uint8_t* tag,
                std::span<const uint8_t> ad, const uint8_t* nonce) const;

  private:
    // A context carries one record's state, so each call borrows one; the key schedule is set
    // once per context, and a few serve the threads that seal or open at the same time.
    struct alignas(64) Slot {
        EVP_CIPHER_CTX* seal = nullptr;
        EVP_CIPHER_CTX* open = nullptr;
        mutable std::atomic<bool> busy{false};
    };
    static constexpr size_t SLOTS = 8;
    const Slot* Borrow() const;
    std::array<Slot, SLOTS> m_slots;
};

}  // namespace kv::seal
