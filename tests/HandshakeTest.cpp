// The key agreement of sealed sessions, run between two in-memory sides and an attacker that
// stands between them.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

#include "crypto/Handshake.h"
#include "protocol/Messages.h"

namespace {

using namespace kv::seal;

constexpr uint64_t SENDER_NONCE = 0x1122334455667788;
constexpr uint32_t RECEIVER_SESSION = 0x0BADBEEF;

std::vector<uint8_t> Request(const std::string& name = "file.bin") {
    std::vector<uint8_t> msg(kv::SEND_REQUEST_SIZE);
    msg.resize(kv::BuildSendRequest(msg, 1000, 0, 4000, name));
    kv::StampSeqSession(msg, 0, 0xC0FFEE);
    return msg;
}

struct Outcome {
    std::optional<SessionKeys> receiver;
    std::optional<SessionKeys> sender;
    bool senderConfirmed = false;
};

// One run; tamper may change each message on its way.
Outcome RunHandshake(const std::string& senderCode, const std::string& receiverCode,
                     const std::function<void(std::vector<uint8_t>&)>& tamper = {}) {
    const auto request = Request();
    SenderHandshake sender(request, SENDER_NONCE, senderCode);
    auto seen = request;
    if (tamper) tamper(seen);
    ReceiverHandshake receiver(seen, SENDER_NONCE, receiverCode, RECEIVER_SESSION);
    std::vector<uint8_t> hello(receiver.Hello().begin(), receiver.Hello().end());
    if (tamper) tamper(hello);
    Outcome out;
    const auto reply = sender.OnHello(hello);
    if (!reply) return out;
    out.sender = sender.Keys();
    std::vector<uint8_t> replyBytes(reply->begin(), reply->end());
    if (tamper) tamper(replyBytes);
    out.receiver = receiver.OnReply(replyBytes);
    std::vector<uint8_t> confirm(receiver.Confirm().begin(), receiver.Confirm().end());
    if (tamper) tamper(confirm);
    out.senderConfirmed = sender.OnConfirm(confirm);
    return out;
}

bool SameKeys(const SessionKeys& a, const SessionKeys& b) {
    return a.cipher == b.cipher && a.toReceiver == b.toReceiver && a.toSender == b.toSender &&
           a.stream == b.stream && a.checkCode == b.checkCode;
}

TEST(Handshake, CodesThatMatchGiveBothSidesTheSameKeys) {
    for (const auto& [senderCode, receiverCode] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"482-177-300-915-264", "482 177 300 915 264"}, {"Tulip", "tulip"}}) {
        const Outcome out = RunHandshake(senderCode, receiverCode);
        ASSERT_TRUE(out.receiver && out.sender) << senderCode;
        EXPECT_TRUE(SameKeys(*out.receiver, *out.sender)) << senderCode;
        EXPECT_TRUE(out.senderConfirmed) << senderCode;
        EXPECT_NE(out.sender->toReceiver, out.sender->toSender);
        EXPECT_NE(out.sender->toReceiver, out.sender->stream);
    }
}

TEST(Handshake, CodesThatDifferFailOnBothSides) {
    for (const auto& [senderCode, receiverCode] : std::vector<std::pair<std::string, std::string>>{
             {"482-177-300-915-264", "482-177-300-915-265"}, {"", "tulip"}, {"tulip", ""}}) {
        const Outcome out = RunHandshake(senderCode, receiverCode);
        EXPECT_FALSE(out.receiver) << senderCode << "/" << receiverCode;
        EXPECT_FALSE(out.senderConfirmed) << senderCode << "/" << receiverCode;
    }
}

// Any byte changed on the way, in the request or in any message of the exchange, leaves no
// agreement; a changed byte that no longer parses ends the run just as well.
TEST(Handshake, AChangedByteAnywhereLeavesNoAgreement) {
    const size_t sizes[] = {kv::SEND_REQUEST_SIZE, HELLO_SIZE, REPLY_SIZE, CONFIRM_SIZE};
    for (size_t which = 0; which < 4; ++which) {
        for (size_t at = 0; at < sizes[which]; at += 7) {
            size_t message = 0;
            const Outcome out = RunHandshake("", "", [&](std::vector<uint8_t>& bytes) {
                if (message++ == which) bytes[at] ^= 0x20;
            });
            EXPECT_FALSE(out.receiver && out.senderConfirmed &&
                         SameKeys(*out.receiver, *out.sender))
                << "message " << which << " byte " << at;
        }
    }
}

// A man in the middle runs one exchange with each side. Without a code each side agrees with
// it, and the check codes the two people compare differ; with a code the attacker, who must
// guess it, fails with both.
TEST(Handshake, AManInTheMiddleShowsAsDifferentCheckCodesOrFailsWithACode) {
    const auto request = Request();
    for (const std::string code : {"", "482-177-300-915-264"}) {
        SenderHandshake sender(request, SENDER_NONCE, code);
        ReceiverHandshake receiver(request, SENDER_NONCE, code, RECEIVER_SESSION);
        // Toward the sender the attacker plays a receiver; toward the receiver, a sender.
        ReceiverHandshake fakeReceiver(request, SENDER_NONCE, "", RECEIVER_SESSION);
        SenderHandshake fakeSender(request, SENDER_NONCE, "");
        const auto reply = sender.OnHello(fakeReceiver.Hello());
        ASSERT_TRUE(reply);
        const auto towardSender = fakeReceiver.OnReply(*reply);
        const bool senderConfirmed = sender.OnConfirm(fakeReceiver.Confirm());
        const auto fakeReply = fakeSender.OnHello(receiver.Hello());
        ASSERT_TRUE(fakeReply);
        const auto atReceiver = receiver.OnReply(*fakeReply);
        if (code.empty()) {
            ASSERT_TRUE(towardSender && senderConfirmed && atReceiver);
            EXPECT_NE(sender.Keys()->checkCode, atReceiver->checkCode);
            EXPECT_NE(sender.Keys()->toReceiver, atReceiver->toReceiver);
        } else {
            EXPECT_FALSE(senderConfirmed);
            EXPECT_FALSE(atReceiver);
        }
    }
}

TEST(Handshake, InvalidSharesAndMalformedMessagesAreRefused) {
    const auto request = Request();
    ReceiverHandshake receiver(request, SENDER_NONCE, "", RECEIVER_SESSION);
    std::vector<uint8_t> hello(receiver.Hello().begin(), receiver.Hello().end());
    // The neutral element as the share, a share that is no point, a cut and a long hello.
    auto identity = hello;
    std::fill(identity.end() - 32, identity.end(), 0);
    auto invalid = hello;
    invalid.end()[-32] ^= 1;  // an odd encoding is no point
    auto cut = hello;
    cut.pop_back();
    auto longer = hello;
    longer.push_back(0);
    for (const auto& bad : {identity, invalid, cut, longer}) {
        SenderHandshake sender(request, SENDER_NONCE, "");
        EXPECT_FALSE(sender.OnHello(bad));
        EXPECT_FALSE(sender.Keys());
        EXPECT_FALSE(sender.OnConfirm(receiver.Confirm()));
    }
    // A second hello is not answered: the first one holds.
    SenderHandshake sender(request, SENDER_NONCE, "");
    ASSERT_TRUE(sender.OnHello(hello));
    ReceiverHandshake other(request, SENDER_NONCE, "", RECEIVER_SESSION);
    EXPECT_FALSE(sender.OnHello(other.Hello()));
    // A reply whose share is the neutral element is refused by the receiver.
    std::vector<uint8_t> reply(sender.Reply().begin(), sender.Reply().end());
    std::fill(reply.begin() + 12, reply.begin() + 44, 0);
    EXPECT_FALSE(receiver.OnReply(reply));
}

TEST(Handshake, CodesReadAloud) {
    EXPECT_EQ(FormatCheckCode(381402), "381 402");
    EXPECT_EQ(FormatCheckCode(7), "000 007");
    EXPECT_EQ(NormalizeCode(" 482-177 300\tAbC "), "482177300abc");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string code = NewCode();
        EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{3}(-[0-9]{3}){4}"))) << code;
        seen.insert(code);
    }
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
