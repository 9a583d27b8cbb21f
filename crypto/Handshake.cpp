/*
 * Runs both ends of the key agreement that turns a shared code into session keys.
 * ReceiverHandshake builds its hello on construction; SenderHandshake::OnHello answers it and
 * derives the sender's keys; OnReply checks that answer, fills the confirm message and derives the
 * same keys; OnConfirm checks the receiver's tag. Each side keeps its own copy of the request,
 * because those bytes go into the key. If the code, the request or a bound message byte differs
 * between the sides, the tags do not match.
 */
#include "crypto/Handshake.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "crypto/Sodium.h"
#include "platform/Format.h"
#include "protocol/Messages.h"
#include "protocol/Wire.h"

namespace kv::seal {
namespace {

constexpr std::string_view CHANNEL = "KvSeal1";
constexpr std::string_view KEYS_LABEL = "KvSealKeys";
constexpr char KDF_CONTEXT[crypto_kdf_CONTEXTBYTES] = {'K', 'v', 'S', 'e', 'a', 'l', '0', '1'};
enum SubKey : uint64_t { TO_RECEIVER = 1, TO_SENDER = 2, STREAM = 3, CHECK_CODE = 4 };
// Where the fields of the three messages lie.
constexpr size_t HELLO_NONCE = HEADER_SIZE;
constexpr size_t HELLO_AES = HELLO_NONCE + NONCE_SIZE;
constexpr size_t HELLO_Y = HELLO_AES + 1;
constexpr size_t REPLY_CIPHER = HEADER_SIZE;
constexpr size_t REPLY_Y = REPLY_CIPHER + 1;
constexpr size_t REPLY_TAG = REPLY_Y + cpace::POINT_SIZE;
constexpr size_t CONFIRM_TAG = HEADER_SIZE;

using Bytes = std::span<const uint8_t>;

Bytes AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void WriteHeader(std::span<uint8_t> msg, uint8_t type, size_t size, uint32_t session) {
    WireWriter w(msg);
    WriteTypeLength(w, type, size);
    StampSeqSession(msg.first(size), SEQ_UNSEQUENCED, session);
}

// The header of one of our unsequenced messages of exactly this size and type.
std::optional<MessageHeader> ReadOwnHeader(Bytes msg, uint8_t type, size_t size) {
    // The exact size check is what lets callers index the message at fixed offsets afterwards.
    auto header = ReadHeader(msg);
    if (!header || msg.size() != size || header->bType != type || header->wLength != size ||
        header->nSeq != SEQ_UNSEQUENCED) {
        return std::nullopt;
    }
    return header;
}

// Both sides must place the same values in the same order. They fill the 32 bytes exactly: 8 for
// the sender's nonce, 16 for the receiver's, then 4 for each session id.
std::array<uint8_t, 32> Sid(uint64_t senderNonce, Bytes receiverNonce, uint32_t senderSession,
                            uint32_t receiverSession) {
    std::array<uint8_t, 32> sid{};
    WireWriter w(sid);
    w.U64(0, senderNonce);
    w.Bytes(8, receiverNonce);
    w.U32(24, senderSession);
    w.U32(28, receiverSession);
    return sid;
}

// The code is the secret here, so sides with different codes get different generators and end up
// with different keys.
cpace::Point Generator(const std::string& code, Bytes sid) {
    return cpace::CalculateGenerator(AsBytes(code), AsBytes(CHANNEL), sid);
}

// The request, then the hello up to its share.
std::vector<uint8_t> ReceiverData(Bytes request, Bytes hello) {
    std::vector<uint8_t> ad(request.begin(), request.end());
    ad.insert(ad.end(), hello.begin(), hello.begin() + HELLO_Y);
    return ad;
}

// Hashes the session key under a label and derives one subkey per purpose, told apart by the
// SubKey number. Both sides must use the same numbers, or a key one side seals with is not the one
// the other opens with.
SessionKeys DeriveKeys(const cpace::Isk& isk, Cipher cipher) {
    std::vector<uint8_t> input(KEYS_LABEL.begin(), KEYS_LABEL.end());
    input.insert(input.end(), isk.begin(), isk.end());
    std::array<uint8_t, 64> hash;
    crypto_hash_sha512(hash.data(), input.data(), input.size());
    SessionKeys keys{};
    keys.cipher = cipher;
    crypto_kdf_derive_from_key(keys.toReceiver.data(), KEY_SIZE, TO_RECEIVER, KDF_CONTEXT,
                               hash.data());
    crypto_kdf_derive_from_key(keys.toSender.data(), KEY_SIZE, TO_SENDER, KDF_CONTEXT, hash.data());
    crypto_kdf_derive_from_key(keys.stream.data(), KEY_SIZE, STREAM, KDF_CONTEXT, hash.data());
    std::array<uint8_t, crypto_kdf_BYTES_MIN> check;
    crypto_kdf_derive_from_key(check.data(), check.size(), CHECK_CODE, KDF_CONTEXT, hash.data());
    // Keeps the last six decimal digits of the first 8 bytes: 12,345,678,901 gives 678,901, which
    // FormatCheckCode shows as "678 901". A small value keeps its zeros, so 42 reads "000 042".
    keys.checkCode = static_cast<uint32_t>(*WireReader(check).U64(0) % 1'000'000);
    sodium_memzero(hash.data(), hash.size());
    return keys;
}

}  // namespace

std::string FormatCheckCode(uint32_t code) {
    return Format("%03u %03u", code / 1000 % 1000, code % 1000);
}

std::string NormalizeCode(std::string_view code) {
    std::string out;
    for (const char c : code) {
        if (c == ' ' || c == '-' || c == '\t') continue;
        // The cast matters because tolower is undefined for negative values, which a non-ASCII
        // char can have. "AB-12 c" becomes "ab12c".
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

std::string NewCode() {
    EnsureSodium();
    std::string code;
    for (int group = 0; group < 5; ++group) {
        if (group) code += '-';
        // Padding to three digits keeps each group the same length, so 7 gives "007".
        // NormalizeCode later drops the dashes, leaving 15 digits.
        code += Format("%03u", randombytes_uniform(1000));
    }
    return code;
}

ReceiverHandshake::ReceiverHandshake(Bytes request, uint64_t senderNonce, std::string_view code,
                                     uint32_t session)
    : m_requestSize(std::min(request.size(), m_request.size())), m_code(NormalizeCode(code)) {
    EnsureSodium();
    std::copy_n(request.begin(), m_requestSize, m_request.begin());
    std::array<uint8_t, NONCE_SIZE> nonce;
    randombytes_buf(nonce.data(), nonce.size());
    const uint32_t senderSession = ReadHeader(request) ? ReadHeader(request)->nSession : 0;
    // The order is fixed: the session id needs the fresh nonce, the generator needs the session
    // id, and the share needs the generator. The hello carries the nonce and this side's session
    // id, from which the sender rebuilds the same value.
    m_sid = Sid(senderNonce, nonce, senderSession, session);
    m_y = cpace::SampleScalar();
    m_ya = cpace::ScalarMult(m_y, Generator(m_code, m_sid));
    WriteHeader(m_hello, MSG_SEAL_HELLO, HELLO_SIZE, session);
    WireWriter w(m_hello);
    w.Bytes(HELLO_NONCE, nonce);
    w.U8(HELLO_AES, AesAvailable() ? 1 : 0);
    w.Bytes(HELLO_Y, m_ya);
}

std::optional<SessionKeys> ReceiverHandshake::OnReply(Bytes reply) {
    const auto header = ReadOwnHeader(reply, MSG_SEAL_REPLY, REPLY_SIZE);
    const Bytes request(m_request.data(), m_requestSize);
    if (!header || header->nSession != ReadHeader(request)->nSession) return std::nullopt;
    const uint8_t cipher = reply[REPLY_CIPHER];
    // Refuses a cipher number other than 0 or 1, and refuses 1 when this side's hello did not
    // offer AES-GCM.
    if (cipher > 1 || (cipher == 1 && m_hello[HELLO_AES] == 0)) return std::nullopt;
    cpace::Point yb;
    std::copy_n(reply.begin() + REPLY_Y, yb.size(), yb.begin());
    const auto k = cpace::ScalarMultVfy(m_y, yb);
    if (!k) return std::nullopt;
    const auto ada = ReceiverData(request, Hello());
    // The reply's header and its cipher byte, up to the share. They enter the key, so a cipher
    // choice altered on the way makes the sender's tag fail.
    const Bytes adb = reply.first(REPLY_Y);
    const auto isk = cpace::IntermediateSessionKey(m_sid, *k, m_ya, ada, yb, adb);
    const auto expected = cpace::ConfirmationTag(m_sid, isk, yb, adb);
    const auto own = cpace::ConfirmationTag(m_sid, isk, m_ya, ada);
    // Filled before the sender's tag is compared, so after a wrong code Confirm() still returns a
    // message, whose tag OnConfirm then finds not to match.
    WriteHeader(m_confirm, MSG_SEAL_CONFIRM, CONFIRM_SIZE, ReadHeader(Hello())->nSession);
    WireWriter(m_confirm).Bytes(CONFIRM_TAG, own);
    m_confirmSize = CONFIRM_SIZE;
    // sodium_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a tag was right.
    if (sodium_memcmp(expected.data(), reply.data() + REPLY_TAG, TAG_SIZE) != 0)
        return std::nullopt;
    return DeriveKeys(isk, static_cast<Cipher>(cipher));
}

SenderHandshake::SenderHandshake(Bytes request, uint64_t nonce, std::string_view code)
    : m_requestSize(std::min(request.size(), m_request.size())),
      m_nonce(nonce),
      m_code(NormalizeCode(code)) {
    EnsureSodium();
    std::copy_n(request.begin(), m_requestSize, m_request.begin());
}

std::optional<Bytes> SenderHandshake::OnHello(Bytes hello) {
    const auto header = ReadOwnHeader(hello, MSG_SEAL_HELLO, HELLO_SIZE);
    // One object answers one hello. Once m_keys is set a further hello gets nullopt, and Reply()
    // still returns the first answer, which belongs to the stored keys and expected tag.
    if (!header || hello[HELLO_AES] > 1 || m_keys) return std::nullopt;
    const Bytes request(m_request.data(), m_requestSize);
    const uint32_t session = ReadHeader(request)->nSession;
    const auto sid =
        Sid(m_nonce, hello.subspan(HELLO_NONCE, NONCE_SIZE), session, header->nSession);
    cpace::Point ya;
    std::copy_n(hello.begin() + HELLO_Y, ya.size(), ya.begin());
    const cpace::Scalar y = cpace::SampleScalar();
    // Checked before any member changes, so a hello with an unusable share leaves the object ready
    // for another.
    const auto k = cpace::ScalarMultVfy(y, ya);
    if (!k) return std::nullopt;
    const cpace::Point yb = cpace::ScalarMult(y, Generator(m_code, sid));
    // AES-GCM needs both sides to run it; otherwise ChaCha20-Poly1305 is used.
    const Cipher cipher =
        hello[HELLO_AES] == 1 && AesAvailable() ? Cipher::Aes256Gcm : Cipher::ChaCha20Poly1305;
    WriteHeader(m_reply, MSG_SEAL_REPLY, REPLY_SIZE, session);
    WireWriter w(m_reply);
    w.U8(REPLY_CIPHER, static_cast<uint8_t>(cipher));
    w.Bytes(REPLY_Y, yb);
    const auto ada = ReceiverData(request, hello);
    // Read back from the reply, so the header and cipher byte must already be written. The tag
    // comes last because it depends on them and on yb.
    const Bytes adb(m_reply.data(), REPLY_Y);
    const auto isk = cpace::IntermediateSessionKey(sid, *k, ya, ada, yb, adb);
    w.Bytes(REPLY_TAG, cpace::ConfirmationTag(sid, isk, yb, adb));
    // The tag the receiver must send, made over its own share and data, so the sender's tag sent
    // back to it would not pass.
    m_expected = cpace::ConfirmationTag(sid, isk, ya, ada);
    m_keys = DeriveKeys(isk, cipher);
    m_receiverSession = header->nSession;
    return Reply();
}

bool SenderHandshake::OnConfirm(Bytes confirm) const {
    const auto header = ReadOwnHeader(confirm, MSG_SEAL_CONFIRM, CONFIRM_SIZE);
    // m_expected holds no computed tag until a hello is answered, hence the test of m_keys before
    // the comparison. The session id must be the one that came in the answered hello.
    return header && m_keys && header->nSession == m_receiverSession &&
           sodium_memcmp(m_expected.data(), confirm.data() + CONFIRM_TAG, TAG_SIZE) == 0;
}

}  // namespace kv::seal
