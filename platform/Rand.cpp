#include "platform/Rand.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace kv {

void FillRandom(void* buf, size_t n) {
    auto* at = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const ssize_t got = ::getrandom(at, n, 0);
        if (got < 0 && errno == EINTR) continue;
        // Without the kernel's generator no value here is safe to use: stop rather than hand
        // out guessable ones.
        if (got < 0) std::abort();
        at += got;
        n -= static_cast<size_t>(got);
    }
}

}  // namespace kv
