#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// With a code, the request names no file: it carries NEUTRAL_NAME and no modification time, and
// the sender tells both in a sealed message once the keys stand (FEATURE_SEALED_NAME), so that
// someone on the path learns only the size.
namespace kv {

constexpr const char* NEUTRAL_NAME = "sealed-file";

// 46, sequenced, sender -> receiver: header, u64 nMtimeNs, then the name (1 to 255 bytes, no
// NUL), what the request would have carried in the clear.
constexpr uint8_t MSG_FILE_NAME = 46;
constexpr size_t FILE_NAME_HEAD_SIZE = 19;

struct SealedName {
    uint64_t nMtimeNs;
    std::string strName;
};

size_t BuildFileName(std::span<uint8_t> buf, const SealedName& name);
std::optional<SealedName> ReadFileName(std::span<const uint8_t> msg);

}  // namespace kv
