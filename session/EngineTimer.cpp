#include "session/EngineTimer.h"

namespace kv {

EngineTimer::EngineTimer() {
    connect(&m_qt, &QTimer::timeout, this, &EngineTimer::timeout);
}

EngineTimer::~EngineTimer() {
    if (m_source && m_armed) m_source->Disarm(m_armed);
}

void EngineTimer::setSingleShot(bool once) {
    m_bSingleShot = once;
    m_qt.setSingleShot(once);
}

void EngineTimer::start(int ms) {
    m_nMs = ms;
    if (!m_source) return m_qt.start(ms);
    if (m_armed) m_source->Disarm(m_armed);
    m_armed = m_source->Arm(ms, [this] { Fire(); });
}

void EngineTimer::stop() {
    m_qt.stop();
    if (m_source && m_armed) m_source->Disarm(m_armed);
    m_armed = 0;
}

bool EngineTimer::isActive() const {
    return m_source ? m_armed != 0 : m_qt.isActive();
}

void EngineTimer::UseSource(kv::TimerSource* source) {
    const bool active = isActive();
    stop();
    m_source = source;
    if (active) start(m_nMs);
}

void EngineTimer::Fire() {
    // A repeating timer is armed again first, as the event loop's is, so that its handler may
    // stop it.
    m_armed = m_bSingleShot ? 0 : m_source->Arm(m_nMs, [this] { Fire(); });
    emit timeout();
}

}  // namespace kv
