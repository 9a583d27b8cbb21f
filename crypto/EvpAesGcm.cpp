/*
 * Runs AES-256-GCM on a small pool of OpenSSL contexts that are keyed once and then lent out, one
 * per call. PrepareAesGcm starts fetching the cipher in the background, and the constructor waits
 * for that fetch before keying its slots. Seal and Open borrow a slot, set the record's nonce,
 * process the record and give the slot back. Several threads can therefore use one object at once,
 * and a call that finds no free slot returns Unserved instead of waiting.
 */
#include "crypto/EvpAesGcm.h"

#include <openssl/crypto.h>

#include <future>

namespace kv::seal {
namespace {

int Length(size_t n) {
    return static_cast<int>(n);
}

std::shared_future<EVP_CIPHER*> StartFetch() {
    // OpenSSL would tear itself down at exit, under a fetch still under way when the process
    // ends; it is told not to, the process's end frees all it holds anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // The async policy forces a thread of its own; a deferred task would not run until the first
    // get().
    return std::async(std::launch::async,
                      [] { return EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr); })
        .share();
}

// Fetched once for the process and kept to its end.
const std::shared_future<EVP_CIPHER*>& Cipher() {
    static const std::shared_future<EVP_CIPHER*> cipher = StartFetch();
    return cipher;
}

}  // namespace

void PrepareAesGcm() {
    Cipher();
}

EvpAesGcm::EvpAesGcm(std::span<const uint8_t, 32> key) {
    EVP_CIPHER* const cipher = Cipher().get();
    for (Slot& slot : m_slots) {
        slot.seal = EVP_CIPHER_CTX_new();
        slot.open = EVP_CIPHER_CTX_new();
        // If the fetch or the keying fails, the slot stays marked busy for good. With no usable
        // slot at all, Seal and Open return Unserved. The destructor can still free such a slot,
        // because freeing a null context does nothing.
        if (!cipher || !slot.seal || !slot.open ||
            EVP_EncryptInit_ex(slot.seal, cipher, nullptr, key.data(), nullptr) != 1 ||
            EVP_DecryptInit_ex(slot.open, cipher, nullptr, key.data(), nullptr) != 1) {
            slot.busy = true;  // never lent
        }
    }
}

EvpAesGcm::~EvpAesGcm() {
    // Freeing a context wipes its key schedule.
    for (Slot& slot : m_slots) {
        EVP_CIPHER_CTX_free(slot.seal);
        EVP_CIPHER_CTX_free(slot.open);
    }
}

const EvpAesGcm::Slot* EvpAesGcm::Borrow() const {
    // Each thread starts where it last found one free, so threads settle on slots of their own.
    thread_local size_t hint = 0;
    for (size_t i = 0; i < SLOTS; ++i) {
        const Slot& slot = m_slots[(hint + i) % SLOTS];
        // The plain load skips slots in use without writing to their cache line; the exchange is
        // what claims one, as two threads may both have seen it free. Its acquire pairs with the
        // release in Seal and Open, so the borrower sees the context as the last user left it.
        if (!slot.busy.load(std::memory_order_relaxed) &&
            !slot.busy.exchange(true, std::memory_order_acquire)) {
            hint = (hint + i) % SLOTS;
            return &slot;
        }
    }
    return nullptr;
}

EvpAesGcm::Result EvpAesGcm::Seal(uint8_t* cipher, uint8_t* tag, std::span<const uint8_t> plain,
                                  std::span<const uint8_t> ad, const uint8_t* nonce) const {
    const Slot* slot = Borrow();
    if (!slot) return Result::Unserved;
    EVP_CIPHER_CTX* ctx = slot->seal;
    int n = 0;
    // A null cipher and key keep the key schedule and change only the nonce. The update with no
    // output buffer takes in the associated data, which must come before the plaintext.
    const bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
                    EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), Length(ad.size())) == 1 &&
                    EVP_EncryptUpdate(ctx, cipher, &n, plain.data(), Length(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, cipher + plain.size(), &n) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    slot->busy.store(false, std::memory_order_release);
    return ok ? Result::Done : Result::Unserved;
}

EvpAesGcm::Result EvpAesGcm::Open(uint8_t* plain, std::span<const uint8_t> cipher,
                                  const uint8_t* tag, std::span<const uint8_t> ad,
                                  const uint8_t* nonce) const {
    const Slot* slot = Borrow();
    if (!slot) return Result::Unserved;
    EVP_CIPHER_CTX* ctx = slot->open;
    int n = 0;
    // Kept apart from the tag check below: a failure here is OpenSSL's and gives Unserved, while
    // Failed means the record itself did not verify.
    const bool ready =
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), Length(ad.size())) == 1 &&
        EVP_DecryptUpdate(ctx, plain, &n, cipher.data(), Length(cipher.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag)) == 1;
    const bool opened = ready && EVP_DecryptFinal_ex(ctx, plain + cipher.size(), &n) == 1;
    slot->busy.store(false, std::memory_order_release);
    if (!ready) return Result::Unserved;
    if (!opened) {
        // GCM writes plaintext during the update, before the tag is checked, so it has to be wiped
        // on a mismatch.
        OPENSSL_cleanse(plain, cipher.size());
        return Result::Failed;
    }
    return Result::Done;
}

}  // namespace kv::seal
