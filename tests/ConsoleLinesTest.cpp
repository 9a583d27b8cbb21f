// The console's progress, statistics and summary lines as a person and a script meet them: a
// real `kestrovan /console` on a pseudo-terminal sending to or receiving from one whose output
// goes to files, stdout apart from stderr. The transfer is held to about ten seconds by a rate
// limit, so the side on the pipe reaches a statistics tick.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>

#include "tests/ChildProcess.h"

namespace {

using namespace kvtest;

const auto kSessionLimit = Scaled(120s);
constexpr std::size_t kFileSize = 6 * 1024 * 1024;
const char* const kRate = "/rate:400";  // K/s: 6 MiB take 12 s or more, past the 8 s tick

// A child process whose stdin, stdout and stderr are a pseudo-terminal of 200 columns; the
// test reads everything it writes there.
class PtyProcess {
  public:
    PtyProcess(const std::vector<std::string>& argv, const fs::path& dir) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::string cwd = dir.string();
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 200;
        m_pid = ::forkpty(&m_fd, nullptr, nullptr, &size);
        if (m_pid == 0) {
            if (::chdir(cwd.c_str()) == 0) ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;
    ~PtyProcess() {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0) ::close(m_fd);
    }

    bool Started() const { return m_pid > 0; }
    const std::string& Output() const { return m_output; }

    // Reads the terminal until done() holds or the process ends; false on the time limit.
    bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            if (!Read(20) && Ended()) return done();
            if (Clock::now() > deadline) return false;
        }
        return true;
    }
    // The exit code, or nullopt when it ended by a signal or not in time.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        ReadUntil([] { return false; }, limit);
        while (Read(0)) {
        }
        if (!Ended()) return std::nullopt;
        return WIFEXITED(*m_status) ? std::optional(WEXITSTATUS(*m_status)) : std::nullopt;
    }

  private:
    bool Read(int timeoutMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (m_fd < 0 || ::poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n <= 0) return false;  // EIO once the child has gone
        m_output.append(buf, static_cast<size_t>(n));
        return true;
    }
    bool Ended() {
        int status = 0;
        if (!m_status && m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = status;
        return m_pid <= 0 || m_status.has_value();
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_output;
    std::optional<int> m_status;
};

int ListeningPort(const std::string& output) {
    static const std::regex ready(R"(Ready\.\. listening at \S+ : (\d+)\r?\n)");
    std::smatch m;
    return std::regex_search(output, m, ready) ? std::stoi(m[1]) : 0;
}

std::size_t Count(const std::string& text, const std::regex& re) {
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

const std::string kSize = R"([0-9.]+ (B|KiB|MiB) of 6\.00 MiB +([0-9]+)% +([0-9]+\.[0-9]{2}) MB/s)";

// The highest and the lowest percentage the progress lines show.
std::pair<int, int> PercentRange(const std::string& out, const std::regex& progress) {
    int high = -1;
    int low = 101;
    for (std::sregex_iterator it(out.begin(), out.end(), progress), end; it != end; ++it) {
        high = std::max(high, std::stoi((*it)[2]));
        low = std::min(low, std::stoi((*it)[2]));
    }
    return {high, low};
}
const std::string kEta = R"(  eta [-0-9]+:[-0-9]{2}:[-0-9]{2})";
const std::string kTook =
    R"( 6\.00 MiB in [0-9]+:[0-9]{2}:[0-9]{2}\.[0-9]{2}, [0-9]+\.[0-9]{2} MB/s average, [0-9]+ pass(es)?)";

// Redrawn in place: each progress line is wiped, never ended, and other lines take its place.
void ExpectTerminalLines(const std::string& out, const std::string& word) {
    const std::regex progress("\x1b\\[K +" + kSize + kEta);
    EXPECT_GE(Count(out, progress), 10u) << out;
    bool moving = false;
    for (std::sregex_iterator it(out.begin(), out.end(), progress), end; it != end; ++it)
        moving = moving || std::stod((*it)[3]) > 0.0;
    EXPECT_TRUE(moving) << "no progress line shows a rate:\n" << out;
    // On both sides the line follows what the receiver holds, up to the whole file.
    EXPECT_GE(PercentRange(out, progress).first, 90) << out;
    EXPECT_EQ(Count(out, std::regex("MB/s" + kEta + "\r?\n")), 0u) << "a frozen copy:\n" << out;
    EXPECT_NE(out.find("Pass 1...\r\n"), std::string::npos) << out;
    EXPECT_EQ(Count(out, std::regex("\x1b\\[K" + word + kTook + "\r\n")), 1u) << out;
}

// On a file: plain lines, one per statistics tick, and the summary.
void ExpectPipeLines(const std::string& err, const std::string& word) {
    EXPECT_EQ(err.find_first_of("\r\x1b"), std::string::npos) << err;
    const std::regex progress("\n +" + kSize + kEta + "\n");
    EXPECT_GE(Count(err, progress), 1u) << err;
    // The first tick comes 8 s into the transfer, when both sides know of data held (a base
    // sender starts slowly, at the pace of a receiver not yet heard from).
    EXPECT_GE(PercentRange(err, progress).second, 1) << err;
    EXPECT_EQ(Count(err, std::regex("\n" + word + kTook + "\n")), 1u) << err;
}

// Two copies in the fast lane, or two that speak only the base protocol, whose receiver reports
// what it holds only every 8 s.
class ConsoleLines : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kv-console-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = fs::canonical(pattern);
        fs::create_directories(m_root / "send");
        fs::create_directories(m_root / "recv");
        std::mt19937 gen(7);
        std::string bytes(kFileSize, '\0');
        for (auto& c : bytes) c = static_cast<char>(gen());
        std::ofstream(File(), std::ios::binary) << bytes;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    fs::path File() const { return m_root / "send" / "payload.bin"; }
    fs::path Received() const { return m_root / "recv" / "payload.bin"; }
    std::vector<std::string> ReceiverArgs() const {
        return Classic({KESTROVAN_BIN, "/console", "/port:" + std::to_string(FreeUdpPort()),
                        "/exit", "/acceptall"});
    }
    std::vector<std::string> SenderArgs(int port) const {
        return Classic({KESTROVAN_BIN, "/console", "/port:" + std::to_string(FreeUdpPort()),
                        "/sendip:127.0.0.1:" + std::to_string(port), "/file:" + File().string(),
                        "/exit", kRate});
    }
    static std::vector<std::string> Classic(std::vector<std::string> args) {
        if (GetParam()) args.push_back("/classic");
        return args;
    }
    void ExpectReceived() {
        EXPECT_EQ(ReadText(Received()), ReadText(File())) << "contents differ";
    }

    fs::path m_root;
};

TEST_P(ConsoleLines, ReceiverOnATerminalSenderOnAPipe) {
    PtyProcess receiver(ReceiverArgs(), m_root / "recv");
    ASSERT_TRUE(receiver.Started());
    int port = 0;
    receiver.ReadUntil([&] { return (port = ListeningPort(receiver.Output())) != 0; },
                       kSessionLimit);
    ASSERT_NE(port, 0) << receiver.Output();
    Process sender(SenderArgs(port), m_root / "send", m_root / "sender.out", m_root / "sender.err");
    EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
    EXPECT_EQ(sender.Wait(kSessionLimit), 0);
    ExpectTerminalLines(receiver.Output(), "Received");
    ExpectPipeLines(ReadText(m_root / "sender.err"), "Sent");
    EXPECT_EQ(ReadText(m_root / "sender.out"), "");
    ExpectReceived();
}

TEST_P(ConsoleLines, ReceiverOnAPipeSenderOnATerminal) {
    Process receiver(ReceiverArgs(), m_root / "recv", m_root / "receiver.out",
                     m_root / "receiver.err");
    int port = 0;
    WaitUntil([&] { return (port = ListeningPort(ReadText(m_root / "receiver.err"))) != 0; },
              kSessionLimit);
    ASSERT_NE(port, 0) << ReadText(m_root / "receiver.err");
    PtyProcess sender(SenderArgs(port), m_root / "send");
    ASSERT_TRUE(sender.Started());
    EXPECT_EQ(sender.Wait(kSessionLimit), 0);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
    ExpectTerminalLines(sender.Output(), "Sent");
    // The pass begins while the progress line stands: it goes above it, wiped first.
    EXPECT_NE(sender.Output().find("\x1b[KPass 1...\r\n"), std::string::npos);
    std::string err = ReadText(m_root / "receiver.err");
    ExpectPipeLines(err, "Received");
    // A script reads only the path of the file it received.
    EXPECT_EQ(ReadText(m_root / "receiver.out"), Received().string() + "\n") << err;
    ExpectReceived();
}

INSTANTIATE_TEST_SUITE_P(Peers, ConsoleLines, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Classic" : "FastLane";
                         });

}  // namespace
