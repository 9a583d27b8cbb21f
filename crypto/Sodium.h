#pragma once
#include <openssl/crypto.h>
#include <sodium.h>

#include <string>

namespace kv {

// libsodium initialised, once for the process: it picks its implementations and opens its
// source of randomness. Every user of the library goes through here first.
inline void EnsureSodium() {
    [[maybe_unused]] static const bool ready = sodium_init() >= 0;
}

// "sealed with libsodium 1.0.18 and OpenSSL 3.0.19" (OpenSSL's for AES-256-GCM), for --version.
inline std::string SodiumVersionText() {
    return std::string("sealed with libsodium ") + sodium_version_string() + " and OpenSSL " +
           OpenSSL_version(OPENSSL_VERSION_STRING);
}

}  // namespace kv
