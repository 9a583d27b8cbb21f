#pragma once
#include <initializer_list>

namespace kv {

// A manual-reset event: stays set until reset, and wakes every waiter.
class CEvent {
  public:
    explicit CEvent(bool initiallySet = false) : m_bSet(initiallySet) {}
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // Returns true when the event is set, false after timeoutMs (negative: no time-out).
    bool Wait(int timeoutMs = -1);

  private:
    friend int WaitAny(std::initializer_list<CEvent*> events, int timeoutMs);
    bool m_bSet;
};

// Waits until one of the events is set and returns its index; where several are set, the
// first in the list wins. Returns -1 after timeoutMs (negative: no time-out).
int WaitAny(std::initializer_list<CEvent*> events, int timeoutMs = -1);

}  // namespace kv
