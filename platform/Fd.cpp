/*
 * Keeps each descriptor with one owner: Release gives it up unclosed, Close marks it gone with -1.
 */
#include "platform/Fd.h"

#include <unistd.h>

namespace kv {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        Close();
        m_fd = o.Release();
    }
    return *this;
}

int Fd::Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void Fd::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

}  // namespace kv
