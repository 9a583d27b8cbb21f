#include "crypto/Record.h"

#include "protocol/Messages.h"
#include "protocol/Wire.h"

namespace kv::seal {
namespace {

std::array<uint8_t, 12> Nonce(uint64_t pn) {
    std::array<uint8_t, 12> nonce{};
    WireWriter(nonce).U64(0, pn);
    return nonce;
}

}  // namespace

bool AesAvailable() {
    return crypto_aead_aes256gcm_is_available() != 0;
}

RecordKey::RecordKey(const Key& key, Cipher cipher) : m_cipher(cipher), m_key(key), m_aes{} {
    if (m_cipher != Cipher::Aes256Gcm) return;
    crypto_aead_aes256gcm_beforenm(&m_aes, m_key.data());
    m_evp = std::make_unique<EvpAesGcm>(m_key);
}

RecordKey::~RecordKey() {
    sodium_memzero(m_key.data(), m_key.size());
    sodium_memzero(&m_aes, sizeof m_aes);
}

size_t RecordKey::Seal(std::span<uint8_t> out, std::span<const uint8_t> inner, uint32_t session,
                       uint64_t pn) const {
    const size_t total = inner.size() + RECORD_OVERHEAD;
    if (total > MAX_RECORD || total > out.size()) return 0;
    WireWriter w(out);
    WriteTypeLength(w, MSG_SEALED, total);
    StampSeqSession(out, SEQ_UNSEQUENCED, session);
    w.U64(HEADER_SIZE, pn);
    const auto nonce = Nonce(pn);
    uint8_t* c = out.data() + RECORD_HEAD_SIZE;
    uint8_t* tag = c + inner.size();
    const std::span<const uint8_t> ad = out.first(RECORD_HEAD_SIZE);
    if (m_cipher == Cipher::Aes256Gcm) {
        if (m_evp->Seal(c, tag, inner, ad, nonce.data()) == EvpAesGcm::Result::Done) return total;
        crypto_aead_aes256gcm_encrypt_detached_afternm(c, tag, nullptr, inner.data(), inner.size(),
                                                       out.data(), RECORD_HEAD_SIZE, nullptr,
                                                       nonce.data(), &m_aes);
    } else {
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(
            c, tag, nullptr, inner.data(), inner.size(), out.data(), RECORD_HEAD_SIZE, nullptr,
            nonce.data(), m_key.data());
    }
    return total;
}

std::optional<RecordKey::Opened> RecordKey::Open(std::span<const uint8_t> record,
                                                 std::span<uint8_t> out) const {
    const auto header = ReadHeader(record);
    if (!header || header->bType != MSG_SEALED || header->wLength != record.size() ||
        record.size() < RECORD_OVERHEAD || record.size() - RECORD_OVERHEAD > out.size()) {
        return std::nullopt;
    }
    const uint64_t pn = *WireReader(record).U64(HEADER_SIZE);
    const size_t length = record.size() - RECORD_OVERHEAD;
    const auto nonce = Nonce(pn);
    const uint8_t* c = record.data() + RECORD_HEAD_SIZE;
    const uint8_t* tag = c + length;
    const auto ad = record.first(RECORD_HEAD_SIZE);
    int failed = 0;
    if (m_cipher == Cipher::Aes256Gcm) {
        const auto evp = m_evp->Open(out.data(), {c, length}, tag, ad, nonce.data());
        failed = evp == EvpAesGcm::Result::Unserved
                     ? crypto_aead_aes256gcm_decrypt_detached_afternm(
                           out.data(), nullptr, c, length, tag, ad.data(), ad.size(), nonce.data(),
                           &m_aes)
                     : evp == EvpAesGcm::Result::Failed;
    } else {
        failed = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            out.data(), nullptr, c, length, tag, ad.data(), ad.size(), nonce.data(), m_key.data());
    }
    if (failed) return std::nullopt;
    return Opened{out.first(length), pn};
}

bool ReplayWindow::Fresh(uint64_t pn) const {
    if (pn >= m_top) return true;
    return m_top - pn <= SIZE && !Bit(pn);
}

void ReplayWindow::Mark(uint64_t pn) {
    if (pn >= m_top) {
        if (pn - m_top >= SIZE) {
            m_bits.fill(0);
        } else {
            for (uint64_t n = m_top; n <= pn; ++n)
                m_bits[(n / 64) % WORDS] &= ~(uint64_t{1} << (n % 64));
        }
        m_top = pn + 1;
    }
    m_bits[(pn / 64) % WORDS] |= uint64_t{1} << (pn % 64);
}

}  // namespace kv::seal
