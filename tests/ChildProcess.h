#pragma once
// Child processes for the tests that run the real program: started with no terminal, their
// output captured in a file, every wait bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kvtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kTimeScale = 4;  // sanitizer builds run the program several times slower
#else
constexpr int kTimeScale = 1;
#endif

inline std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
    return d * kTimeScale;
}

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A free UDP port from the system. It may be taken again before the program binds it; the
// program then falls back to another free port, which the tests read from its status line.
inline int FreeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// One child process with stdin from /dev/null (so the program sees no terminal) and stdout
// and stderr captured in a file, or stderr in a file of its own.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& log,
            const fs::path& errLog = {})
        : m_log(log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (errLog.empty()) {
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errLog.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        if (Running()) {
            Signal(SIGKILL);
            Wait(10s);
        }
    }

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    bool Running() {
        int status = 0;
        if (m_pid > 0 && !m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = status;
        return m_pid > 0 && !m_status;
    }
    std::string Log() const { return ReadText(m_log); }
    void Signal(int sig) {
        if (Running()) ::kill(m_pid, sig);
    }

    // The exit code, or nullopt when the process ended by a signal or did not end in time (it
    // is killed then).
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Running()) {
            if (Clock::now() > deadline) {
                int status = 0;
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                m_status = status;
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (!m_status || !WIFEXITED(*m_status)) return std::nullopt;
        return WEXITSTATUS(*m_status);
    }

    // Waits for the process to end and reads, before it is reaped, the bytes all its threads
    // caused to be written to storage (write_bytes of /proc/<pid>/io); nullopt when it did not
    // end in time or the figure cannot be read. Wait gives its exit code afterwards.
    std::optional<uint64_t> WaitWrittenBytes(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            siginfo_t info{};
            if (m_pid <= 0 || m_status ||
                ::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
                return std::nullopt;
            if (info.si_pid == m_pid) break;
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        std::ifstream io("/proc/" + std::to_string(m_pid) + "/io");
        for (std::string key; io >> key;) {
            uint64_t value = 0;
            if (!(io >> value)) break;
            if (key == "write_bytes:") return value;
        }
        return std::nullopt;
    }

  private:
    fs::path m_log;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace kvtest
