#include "platform/Event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kv {
namespace {

// Events change rarely (a few times per pass), so one lock and one condition for all of them
// keeps wait-for-any simple and correct. They are never destroyed: a sender thread left running
// at exit may still be waiting on them.
std::mutex& Lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::condition_variable& Changed() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

}  // namespace

void CEvent::Set() {
    {
        std::lock_guard lock(Lock());
        m_bSet = true;
    }
    Changed().notify_all();
}

void CEvent::Reset() {
    std::lock_guard lock(Lock());
    m_bSet = false;
}

bool CEvent::IsSet() const {
    std::lock_guard lock(Lock());
    return m_bSet;
}

bool CEvent::Wait(int timeoutMs) {
    return WaitAny({this}, timeoutMs) == 0;
}

int WaitAny(std::initializer_list<CEvent*> events, int timeoutMs) {
    std::unique_lock lock(Lock());
    auto firstSet = [&] {
        int i = 0;
        for (CEvent* e : events) {
            if (e->m_bSet) return i;
            ++i;
        }
        return -1;
    };
    int index = -1;
    auto ready = [&] { return (index = firstSet()) >= 0; };
    if (timeoutMs < 0) {
        Changed().wait(lock, ready);
        return index;
    }
    Changed().wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    return index;
}

}  // namespace kv
