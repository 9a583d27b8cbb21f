/*
 * Seals messages into authenticated records, opens them again, and tracks which packet numbers a
 * receiver has taken. Seal and SealData write a head in the clear, then pass it to SealIn as
 * associated data, with ciphertext and tag following it; Open picks the layout from the first byte
 * and reverses this through OpenIn. The nonce comes from the packet number alone, so a number must
 * not be used twice under one key. Open does not consult ReplayWindow: its caller asks Fresh and
 * calls Mark.
 */
#include "crypto/Record.h"

#include "protocol/BigFileMessages.h"
#include "protocol/Wire.h"

namespace kv::seal {
namespace {

// The number fills the first eight bytes and the last four stay zero, so distinct packet numbers
// give distinct nonces.
std::array<uint8_t, 12> Nonce(uint64_t pn) {
    std::array<uint8_t, 12> nonce{};
    WireWriter(nonce).U64(0, pn);
    return nonce;
}

}  // namespace

// libsodium detects processor features in sodium_init, so before that has run this answers false.
bool AesAvailable() {
    return crypto_aead_aes256gcm_is_available() != 0;
}

RecordKey::RecordKey(const Key& key, Cipher cipher) : m_cipher(cipher), m_key(key), m_aes{} {
    // With ChaCha20-Poly1305 m_evp stays null, which is why SealIn and OpenIn test m_cipher before
    // using it.
    if (m_cipher != Cipher::Aes256Gcm) return;
    // Expands the key once, so that records sealed or opened by libsodium skip that work. The
    // constructor does not check AesAvailable(); whoever picks Aes256Gcm must.
    crypto_aead_aes256gcm_beforenm(&m_aes, m_key.data());
    m_evp = std::make_unique<EvpAesGcm>(m_key);
}

RecordKey::~RecordKey() {
    sodium_memzero(m_key.data(), m_key.size());
    sodium_memzero(&m_aes, sizeof m_aes);
}

void RecordKey::SealIn(uint8_t* c, uint8_t* tag, std::span<const uint8_t> plain,
                       std::span<const uint8_t> ad, uint64_t pn) const {
    const auto nonce = Nonce(pn);
    if (m_cipher == Cipher::Aes256Gcm) {
        // Any result but Done falls through to libsodium, which writes ciphertext and tag afresh
        // under the same key and nonce.
        if (m_evp->Seal(c, tag, plain, ad, nonce.data()) == EvpAesGcm::Result::Done) return;
        crypto_aead_aes256gcm_encrypt_detached_afternm(c, tag, nullptr, plain.data(), plain.size(),
                                                       ad.data(), ad.size(), nullptr, nonce.data(),
                                                       &m_aes);
    } else {
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(c, tag, nullptr, plain.data(),
                                                           plain.size(), ad.data(), ad.size(),
                                                           nullptr, nonce.data(), m_key.data());
    }
}

bool RecordKey::OpenIn(uint8_t* out, std::span<const uint8_t> c, const uint8_t* tag,
                       std::span<const uint8_t> ad, uint64_t pn) const {
    const auto nonce = Nonce(pn);
    if (m_cipher != Cipher::Aes256Gcm) {
        return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, c.data(), c.size(),
                                                                  tag, ad.data(), ad.size(),
                                                                  nonce.data(), m_key.data()) == 0;
    }
    const auto evp = m_evp->Open(out, c, tag, ad, nonce.data());
    // Only Unserved goes on to libsodium; a tag that fails here is a final refusal.
    if (evp != EvpAesGcm::Result::Unserved) return evp == EvpAesGcm::Result::Done;
    return crypto_aead_aes256gcm_decrypt_detached_afternm(out, nullptr, c.data(), c.size(), tag,
                                                          ad.data(), ad.size(), nonce.data(),
                                                          &m_aes) == 0;
}

size_t RecordKey::Seal(std::span<uint8_t> out, std::span<const uint8_t> inner, uint32_t session,
                       uint64_t pn) const {
    const size_t total = inner.size() + RECORD_OVERHEAD;
    if (total > MAX_RECORD || total > out.size()) return 0;
    WireWriter w(out);
    WriteTypeLength(w, MSG_SEALED, total);
    // The head must be complete before SealIn runs, because the tag covers it.
    StampSeqSession(out, SEQ_UNSEQUENCED, session);
    w.U64(HEADER_SIZE, pn);
    uint8_t* c = out.data() + RECORD_HEAD_SIZE;
    SealIn(c, c + inner.size(), inner, out.first(RECORD_HEAD_SIZE), pn);
    return total;
}

size_t RecordKey::SealData(std::span<uint8_t> out, std::span<const uint8_t> message,
                           uint64_t pn) const {
    if (message.size() < HEADER_SIZE || message[0] != MSG_DATA64) return 0;
    // The message's header is dropped: HEADER_SIZE + 100 bytes become 9 + 100 + 16 = 125.
    const size_t total = message.size() + DATA_RECORD_OVERHEAD;
    if (total > MAX_RECORD || total > out.size()) return 0;
    WireWriter w(out);
    w.U8(0, MSG_SEALED_DATA);
    w.U64(1, pn);
    const auto plain = message.subspan(HEADER_SIZE);
    uint8_t* c = out.data() + DATA_RECORD_HEAD_SIZE;
    SealIn(c, c + plain.size(), plain, out.first(DATA_RECORD_HEAD_SIZE), pn);
    return total;
}

std::optional<RecordKey::Opened> RecordKey::Open(std::span<const uint8_t> record,
                                                 std::span<uint8_t> out,
                                                 std::optional<uint32_t> dataSession) const {
    if (!record.empty() && record[0] == MSG_SEALED_DATA) {
        // This minimum length is what lets the number be read and the sizes below be subtracted
        // without wrapping.
        if (!dataSession || record.size() < DATA_RECORD_HEAD_SIZE + AEAD_TAG_SIZE) return {};
        const size_t total = record.size() - DATA_RECORD_OVERHEAD;
        if (total > out.size()) return std::nullopt;
        const uint64_t pn = *WireReader(record).U64(1);
        const auto c = record.subspan(DATA_RECORD_HEAD_SIZE, total - HEADER_SIZE);
        // Decrypts behind the gap left for the header, which is written only once the tag has
        // checked.
        if (!OpenIn(out.data() + HEADER_SIZE, c, c.data() + c.size(),
                    record.first(DATA_RECORD_HEAD_SIZE), pn))
            return std::nullopt;
        WireWriter w(out);
        WriteTypeLength(w, MSG_DATA64, total);
        StampSeqSession(out, SEQ_UNSEQUENCED, *dataSession);
        return Opened{out.first(total), pn};
    }
    const auto header = ReadHeader(record);
    // The claimed length must match exactly, so trailing bytes are refused. The RECORD_OVERHEAD
    // test comes before the subtraction, which would otherwise wrap.
    if (!header || header->bType != MSG_SEALED || header->wLength != record.size() ||
        record.size() < RECORD_OVERHEAD || record.size() - RECORD_OVERHEAD > out.size()) {
        return std::nullopt;
    }
    const uint64_t pn = *WireReader(record).U64(HEADER_SIZE);
    const auto c = record.subspan(RECORD_HEAD_SIZE, record.size() - RECORD_OVERHEAD);
    if (!OpenIn(out.data(), c, c.data() + c.size(), record.first(RECORD_HEAD_SIZE), pn))
        return std::nullopt;
    return Opened{out.first(c.size()), pn};
}

bool ReplayWindow::Fresh(uint64_t pn) const {
    if (pn >= m_top) return true;
    // With m_top at 5000, number 904 is the oldest still judged by its bit; 903 is refused unseen.
    return m_top - pn <= SIZE && !Bit(pn);
}

// Call only for a number that Fresh accepts: an older one shares its bit with a number 4096 or a
// multiple higher, and would mark that as taken.
void ReplayWindow::Mark(uint64_t pn) {
    if (pn >= m_top) {
        // A jump this long leaves no old bit within the window, so all are cleared at once.
        if (pn - m_top >= SIZE) {
            m_bits.fill(0);
        } else {
            // Skipped numbers reuse bits of ones that left the window. Going from m_top 10 to
            // number 12 clears 10, 11 and 12, so 10 and 11 can still arrive late.
            for (uint64_t n = m_top; n <= pn; ++n)
                m_bits[(n / 64) % WORDS] &= ~(uint64_t{1} << (n % 64));
        }
        m_top = pn + 1;
    }
    m_bits[(pn / 64) % WORDS] |= uint64_t{1} << (pn % 64);
}

}  // namespace kv::seal
