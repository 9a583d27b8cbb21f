// Any bytes on the TCP data connection, read in any slices: the framer must hand out only whole
// messages of the length they claim, lose or invent no byte, and never stall with room to read.
// Input: a byte whose low seven bits set the largest read (1 to 128 bytes, times 16) and whose
// top bit lets messages be as long as a wLength can say, then the stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/Messages.h"
#include "protocol/TcpFramer.h"
#include "transfer/Modes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t slice = (size_t{data[0] & 0x7Fu} + 1) * 16;
    const bool big = (data[0] & 0x80u) != 0;
    const size_t maxMessage = big ? kv::MAX_STREAM_PACKET_SIZE : kv::MAX_MESSAGE;
    const uint8_t* stream = data + 1;
    const size_t length = size - 1;

    kv::TcpFramer framer(big ? 2 * maxMessage : 8192, kv::MAX_MESSAGE);
    framer.SetMaxMessage(maxMessage);
    size_t fed = 0;
    size_t taken = 0;
    for (;;) {
        std::span<uint8_t> space = framer.Space();
        if (space.empty()) __builtin_trap();  // room is always there once messages are taken
        const size_t n = std::min({slice, space.size(), length - fed});
        std::memcpy(space.data(), stream + fed, n);
        framer.Filled(n);
        fed += n;
        std::span<const uint8_t> msg;
        kv::TcpFramer::Result result;
        while ((result = framer.Next(msg)) == kv::TcpFramer::Result::Message) {
            if (msg.size() < kv::HEADER_SIZE || msg.size() > maxMessage) __builtin_trap();
            if (kv::ReadHeader(msg)->wLength != msg.size()) __builtin_trap();
            if (std::memcmp(msg.data(), stream + taken, msg.size()) != 0) __builtin_trap();
            taken += msg.size();
        }
        if (taken + framer.Held() != fed) __builtin_trap();
        if (result != kv::TcpFramer::Result::NeedMore || fed == length) break;
    }
    return 0;
}
