#pragma once
#include <functional>
#include <mutex>
#include <string>

enum WorkerNotify : int { NOTIFY_PASS_DONE = 0, NOTIFY_FATAL = 1, NOTIFY_ERROR = 2 };

namespace kv {

// The sender thread's only way to reach the GUI thread. The dialog connects a sink that queues
// the call onto its own thread and disconnects it at teardown, after which posts go nowhere.
class WorkerLink {
  public:
    using Sink = std::function<void(int code, const std::string& text)>;
    void Connect(Sink sink);
    void Disconnect();
    void Post(int code, const std::string& text) const;
    // Orders the caller after every notice posted so far: a notice is made under the link's
    // lock, so its receiver takes the lock too before it reads one.
    void Synchronize() const;

  private:
    mutable std::mutex m_mutex;
    Sink m_sink;
};

}  // namespace kv
