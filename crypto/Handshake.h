#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/Cpace.h"
#include "crypto/Record.h"
#include "protocol/Messages.h"

// The key agreement of a sealed session, run after the request and before the receiving user
// is asked. The receiving side speaks first in CPace; every message is unsequenced and plain:
//   hello   (receiver): header, nonce (16), whether it runs AES-GCM (1), Ya (32)
//   reply   (sender):   header, the cipher chosen (1), Yb (32), the sender's tag (64)
//   confirm (receiver): header, the receiver's tag (64)
// The generator holds the code, both nonces and both session ids; the request's bytes and the
// headers of all three messages are the associated data, so the session key binds the whole
// exchange. From the key come one record key per direction, one for the TCP data stream and
// the check code two people can compare.
namespace kv::seal {

constexpr uint8_t MSG_SEAL_HELLO = 60;
constexpr uint8_t MSG_SEAL_REPLY = 61;
constexpr uint8_t MSG_SEAL_CONFIRM = 62;
constexpr size_t NONCE_SIZE = 16;
constexpr size_t TAG_SIZE = 64;
constexpr size_t HELLO_SIZE = 11 + NONCE_SIZE + 1 + cpace::POINT_SIZE;  // 60
constexpr size_t REPLY_SIZE = 11 + 1 + cpace::POINT_SIZE + TAG_SIZE;    // 108
constexpr size_t CONFIRM_SIZE = 11 + TAG_SIZE;                          // 75

struct SessionKeys {
    Cipher cipher;
    Key toReceiver;      // datagrams of the sending side
    Key toSender;        // datagrams of the receiving side
    Key stream;          // the TCP data stream, sender to receiver
    uint32_t checkCode;  // 0 to 999999
};

// "381 402"
std::string FormatCheckCode(uint32_t code);
// The code as the key agreement uses it: without spaces and dashes, ASCII letters in lower case.
std::string NormalizeCode(std::string_view code);
// A fresh code of 50 bits: five groups of three digits, "482-177-300-915-264".
std::string NewCode();

using Message = std::array<uint8_t, REPLY_SIZE>;  // room for the longest

class ReceiverHandshake {
  public:
    // request: the bytes of the request as they came; session: this side's id.
    ReceiverHandshake(std::span<const uint8_t> request, uint64_t senderNonce, std::string_view code,
                      uint32_t session);
    std::span<const uint8_t> Hello() const { return {m_hello.data(), HELLO_SIZE}; }
    // The keys once the sender's tag checks; nullopt for a wrong code, a forgery or bytes that
    // are no reply. Confirm() then holds this side's answer, unless the bytes were no reply.
    std::optional<SessionKeys> OnReply(std::span<const uint8_t> reply);
    std::span<const uint8_t> Confirm() const { return {m_confirm.data(), m_confirmSize}; }

  private:
    std::array<uint8_t, SEND_REQUEST_SIZE> m_request;
    size_t m_requestSize;
    std::string m_code;
    cpace::Scalar m_y;
    cpace::Point m_ya;
    std::array<uint8_t, 32> m_sid;
    Message m_hello{};
    Message m_confirm{};
    size_t m_confirmSize = 0;
};

class SenderHandshake {
  public:
    // request: the bytes of the request as it left (sequence number and session id stamped).
    SenderHandshake(std::span<const uint8_t> request, uint64_t nonce, std::string_view code);
    // The reply to a hello, or nullopt for bytes that are no valid hello.
    std::optional<std::span<const uint8_t>> OnHello(std::span<const uint8_t> hello);
    // True once a hello was answered and the receiver's tag checks.
    bool OnConfirm(std::span<const uint8_t> confirm) const;
    // After a hello was answered.
    const std::optional<SessionKeys>& Keys() const { return m_keys; }
    std::span<const uint8_t> Reply() const { return {m_reply.data(), REPLY_SIZE}; }

  private:
    std::array<uint8_t, SEND_REQUEST_SIZE> m_request;
    size_t m_requestSize;
    uint64_t m_nonce;
    std::string m_code;
    Message m_reply{};
    std::array<uint8_t, TAG_SIZE> m_expected{};
    uint32_t m_receiverSession = 0;
    std::optional<SessionKeys> m_keys;
};

}  // namespace kv::seal
