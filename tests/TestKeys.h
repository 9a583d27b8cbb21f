#pragma once
#include <cstdint>

#include "crypto/Handshake.h"
#include "crypto/Record.h"
#include "crypto/Sodium.h"

// Session keys that tell their directions apart by seed, on the cipher this processor runs.
inline kv::seal::SessionKeys TestKeys(uint8_t seed) {
    using namespace kv::seal;
    kv::EnsureSodium();
    SessionKeys keys{AesAvailable() ? Cipher::Aes256Gcm : Cipher::ChaCha20Poly1305, {}, {}, {}, 7};
    keys.toReceiver.fill(seed);
    keys.toSender.fill(static_cast<uint8_t>(seed + 1));
    keys.stream.fill(static_cast<uint8_t>(seed + 2));
    return keys;
}
