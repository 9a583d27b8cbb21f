#include "console/SignalBridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

namespace kv {

namespace {

std::atomic<int> g_fdSignalPipe{-1};

void OnSignal(int) {
    int saved = errno;
    int fd = g_fdSignalPipe.load(std::memory_order_relaxed);
    char byte = 1;
    if (fd >= 0) {
        // A full pipe already holds enough unread signals to act on.
        ssize_t written = ::write(fd, &byte, 1);
        (void)written;
    }
    errno = saved;
}

}  // namespace

SignalBridge::SignalBridge(std::function<void(int count)> onSignal)
    : m_onSignal(std::move(onSignal)) {
    int fds[2];
    // Without the pipe the default handlers stay: a signal then ends the program at once.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    m_fdRead = fds[0];
    m_fdWrite = fds[1];
    g_fdSignalPipe.store(m_fdWrite);

    m_notifier = std::make_unique<QSocketNotifier>(m_fdRead, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [this] { OnReadable(); });

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &m_oldInt);
    ::sigaction(SIGTERM, &action, &m_oldTerm);
}

SignalBridge::~SignalBridge() {
    if (m_fdRead < 0) return;
    ::sigaction(SIGINT, &m_oldInt, nullptr);
    ::sigaction(SIGTERM, &m_oldTerm, nullptr);
    g_fdSignalPipe.store(-1);
    m_notifier.reset();
    ::close(m_fdRead);
    ::close(m_fdWrite);
}

void SignalBridge::OnReadable() {
    char bytes[64];
    ssize_t n = ::read(m_fdRead, bytes, sizeof bytes);
    // The callback may run a nested event loop that brings the next signal in before it
    // returns; counting first keeps the numbers in order.
    for (ssize_t i = 0; i < n; ++i) m_onSignal(++m_nCount);
}

}  // namespace kv
