// Any bytes where a sealed session expects a message of the key agreement or a sealed record:
// the sides refuse them without harm, and no record opens that was not sealed with the key.
// Input: the first byte picks the reader (hello, reply, confirm, record under either cipher),
// the rest is the message. A record the fuzzer builds that does open must be one sealed here;
// bytes that start as a MSG_DATA64 are sealed as a data record.
#include <cstdint>
#include <vector>

#include "crypto/Handshake.h"
#include "crypto/Record.h"
#include "crypto/Sodium.h"
#include "protocol/BigFileMessages.h"
#include "protocol/Messages.h"

namespace {

using namespace kv::seal;

std::vector<uint8_t> Request() {
    std::vector<uint8_t> msg(kv::SEND_REQUEST_SIZE);
    msg.resize(kv::BuildSendRequest(msg, 1000, 0, 4000, "f"));
    return msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    kv::EnsureSodium();
    static const std::vector<uint8_t> request = Request();
    const std::span<const uint8_t> msg(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            SenderHandshake sender(request, 1, "");
            if (sender.OnHello(msg) && !sender.Keys()) __builtin_trap();
            if (sender.OnConfirm(msg)) __builtin_trap();  // the tag is not the fuzzer's to know
            break;
        }
        case 1: {
            ReceiverHandshake receiver(request, 1, "", 2);
            if (receiver.OnReply(msg)) __builtin_trap();
            break;
        }
        default: {
            Key key{};
            const RecordKey record(key, data[0] % 4 == 3 && AesAvailable()
                                            ? Cipher::Aes256Gcm
                                            : Cipher::ChaCha20Poly1305);
            static std::vector<uint8_t> out(MAX_RECORD);
            if (record.Open(msg, out) || record.Open(msg, out, 7)) __builtin_trap();
            // The same bytes sealed do open, whole; as a data record too where they are data.
            static std::vector<uint8_t> sealed(MAX_RECORD);
            const bool data = !msg.empty() && msg[0] == kv::MSG_DATA64;
            const size_t n =
                data ? record.SealData(sealed, msg, size) : record.Seal(sealed, msg, 7, size);
            if (n == 0) break;
            const auto opened = record.Open({sealed.data(), n}, out, 7);
            if (!opened || opened->pn != size) __builtin_trap();
            // A data record's header is rebuilt: only the rest is the fuzzer's.
            const size_t rebuilt = data ? kv::HEADER_SIZE : 0;
            if (!std::equal(msg.begin() + rebuilt, msg.end(), opened->inner.begin() + rebuilt,
                            opened->inner.end()))
                __builtin_trap();
            break;
        }
    }
    return 0;
}
