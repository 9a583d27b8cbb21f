// Any bytes on the TCP data connection of a reception: the reassembly in OnTcpDataReceive must
// neither crash, hang nor read outside its buffer, and no notification with bytes waiting may
// leave them all unread while the session goes on (a level-triggered notifier would spin).
// Input: the file size (uint16, little-endian, plus 1), a flags byte (bit 0: the peer's
// session is known; bits 1-2: the stream is written in 1 to 4 slices), then the stream.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "session/TransferDlg.h"

namespace {

constexpr uint32_t kPeerSession = 0x01020304;

class QuietView : public CView {
  public:
    void Render(const DialogModel&) override {}
    std::string ReadAddress() override { return {}; }
    void ShowWindow() override {}
    bool IsMinimized() override { return false; }
    void MessageBox(const std::string&, BoxIcon) override {}
    bool AskYesNo(const std::string&) override { return false; }
    std::optional<std::string> AskOpenFile(const std::string&) override { return std::nullopt; }
    std::optional<std::string> AskSaveFile(const std::string&) override { return std::nullopt; }
    std::optional<OptionsValues> RunOptions(const OptionsValues&) override { return std::nullopt; }
    void ShowAbout() override {}
    std::optional<std::string> ActivePopupTitle() override { return std::nullopt; }
    void CancelPopup() override {}
    void SetClipboard(const std::string&) override {}
    void PlaySound(const std::string&) override {}
};

// One engine for the whole run; each input starts a fresh reception on it.
struct Harness {
    Harness() {
        static int argc = 1;
        static char name[] = "fuzz_tcp_stream";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
        workDir =
            std::filesystem::temp_directory_path() / ("kv_fuzz_tcp_" + std::to_string(::getpid()));
        std::filesystem::create_directories(workDir);
        g_strWorkDir = workDir.string();
    }

    CTransferDlg& Engine() {
        // A failure that shut the session down ends the engine for good.
        if (dlg && dlg->State() == STATE_SHUTDOWN) dlg.reset();
        if (!dlg) {
            dlg = std::make_unique<CTransferDlg>(view, CTransferDlg::Settings{});
            if (!dlg->OnInitDialog()) std::abort();
            // The sender thread must end before the statics it waits on are destroyed at exit;
            // handlers registered now run before those destructors.
            static const bool registered = (std::atexit([] { Get().End(); }), true);
            (void)registered;
        }
        return *dlg;
    }

    void End() {
        if (dlg) dlg->DestroyWindow();
        dlg.reset();
        std::filesystem::remove_all(workDir);
    }

    static Harness& Get() {
        static Harness* h = new Harness;  // never destroyed: End() tears down at exit
        return *h;
    }

    std::unique_ptr<QCoreApplication> app;
    std::filesystem::path workDir;
    QuietView view;
    std::unique_ptr<CTransferDlg> dlg;
};

int Unread(int fd) {
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

bool StillReading(const CTransferDlg& dlg) {
    return dlg.State() == STATE_RECEIVING && dlg.m_sockTcpData.IsOpen();
}

// One notification; traps when bytes were waiting and none was taken while the session goes on.
void Notify(CTransferDlg& dlg) {
    const int fd = dlg.m_sockTcpData.Handle();
    const int before = Unread(fd);
    const uint32_t fill = dlg.m_nTcpFill;
    dlg.OnTcpDataReceive();
    if (before > 0 && StillReading(dlg) && Unread(fd) == before && dlg.m_nTcpFill == fill)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& h = Harness::Get();
    if (size < 3) return 0;
    CTransferDlg& dlg = h.Engine();
    dlg.SetState(STATE_READY);
    dlg.m_strScratchPath = (h.workDir / "stream.kv").string();
    dlg.m_strLocalPath = (h.workDir / "stream.out").string();
    std::filesystem::remove(dlg.m_strScratchPath);
    dlg.m_strPeerHost = "127.0.0.1";
    dlg.m_nFileSize = 1 + (data[0] | uint32_t(data[1]) << 8);
    dlg.m_nPeerSessionId = (data[2] & 1) ? kPeerSession : 0;
    dlg.SetState(STATE_RECEIVING);
    if (dlg.State() != STATE_RECEIVING) std::abort();

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    dlg.m_sockTcpData.Attach(kv::Fd(fds[0]));
    dlg.m_nTcpFill = 0;
    kv::Fd sender(fds[1]);

    const uint8_t* stream = data + 3;
    const size_t length = size - 3;
    const size_t slices = 1 + ((data[2] >> 1) & 3);
    for (size_t s = 0; s < slices && StillReading(dlg); ++s) {
        size_t pos = length * s / slices;
        const size_t end = length * (s + 1) / slices;
        // The socket buffer may fill up; the engine reads between the writes.
        while (pos < end && StillReading(dlg)) {
            const ssize_t n =
                ::send(sender.Get(), stream + pos, end - pos, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) pos += size_t(n);
            Notify(dlg);
        }
    }
    // The sender ends its pass by closing: what is held must then be taken or dropped.
    ::shutdown(sender.Get(), SHUT_WR);
    while (StillReading(dlg)) {
        const uint32_t fill = dlg.m_nTcpFill;
        const int unread = Unread(dlg.m_sockTcpData.Handle());
        dlg.OnTcpDataReceive();
        if (StillReading(dlg) && dlg.m_nTcpFill == fill &&
            Unread(dlg.m_sockTcpData.Handle()) == unread)
            __builtin_trap();  // at the end of the stream every notification must get somewhere
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
