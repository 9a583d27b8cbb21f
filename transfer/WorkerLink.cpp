/*
 * Passes notices to a replaceable sink, called with the mutex held, so once Disconnect returns the
 * old sink is neither running nor called again.
 */
#include "transfer/WorkerLink.h"

namespace kv {

void WorkerLink::Connect(Sink sink) {
    std::lock_guard lock(m_mutex);
    m_sink = std::move(sink);
}

void WorkerLink::Disconnect() {
    std::lock_guard lock(m_mutex);
    m_sink = nullptr;
}

void WorkerLink::Synchronize() const {
    std::lock_guard lock(m_mutex);
}

void WorkerLink::Post(int code, const std::string& text) const {
    std::lock_guard lock(m_mutex);
    if (m_sink) m_sink(code, text);
}

}  // namespace kv
