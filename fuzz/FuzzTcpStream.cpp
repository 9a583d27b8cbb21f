// Any bytes on the TCP data connection, read in any slices: the framer must hand out only whole
// messages of the length they claim, lose or invent no byte, and never stall with room to read.
// Input: a byte that sets the largest read (1 to 256 bytes, times 16), then the stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/Messages.h"
#include "protocol/TcpFramer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t slice = (size_t{data[0]} + 1) * 16;
    const uint8_t* stream = data + 1;
    const size_t length = size - 1;

    kv::TcpFramer framer(8192, kv::MAX_MESSAGE);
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
            if (msg.size() < kv::HEADER_SIZE || msg.size() > kv::MAX_MESSAGE) __builtin_trap();
            if (kv::ReadHeader(msg)->wLength != msg.size()) __builtin_trap();
            if (std::memcmp(msg.data(), stream + taken, msg.size()) != 0) __builtin_trap();
            taken += msg.size();
        }
        if (taken + framer.Held() != fed) __builtin_trap();
        if (result != kv::TcpFramer::Result::NeedMore || fed == length) break;
    }
    return 0;
}
