#pragma once
#include <csignal>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace kv {

// Turns SIGINT and SIGTERM into calls on the thread that built the bridge, from its event
// loop: the handler only writes a byte to a pipe. The callback gets how many signals have
// arrived so far, counting from 1. One bridge at a time; the old handlers come back when it
// is destroyed.
class SignalBridge {
  public:
    explicit SignalBridge(std::function<void(int count)> onSignal);
    ~SignalBridge();
    SignalBridge(const SignalBridge&) = delete;
    SignalBridge& operator=(const SignalBridge&) = delete;

  private:
    void OnReadable();

    std::function<void(int)> m_onSignal;
    int m_nCount = 0;
    int m_fdRead = -1;
    int m_fdWrite = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
};

}  // namespace kv
