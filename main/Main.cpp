#include <QCoreApplication>
#include <QTimer>
#include <cstdlib>
#include <iostream>

#include "console/ConsoleView.h"
#include "console/SignalBridge.h"
#include "crypto/Handshake.h"
#include "crypto/Sodium.h"
#include "options/CommandLine.h"
#include "platform/Files.h"
#include "res/Version.h"
#include "session/TransferDlg.h"

#ifdef KV_HAVE_GUI
#include <xcb/xcb.h>

#include <QApplication>

#include "ui/QtView.h"
#endif

namespace {

constexpr int EXIT_STARTUP_FAILED = 2;
constexpr int CLOSING_AFTER_SIGNAL_MS = 5000;

#ifdef KV_HAVE_GUI
// Whether a window can be opened, told before Qt would abort on a missing display.
bool DisplayAvailable() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) return true;
    if (std::getenv("WAYLAND_DISPLAY")) return true;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    xcb_connection_t* c = xcb_connect(display, nullptr);
    bool ok = c && !xcb_connection_has_error(c);
    if (c) xcb_disconnect(c);
    return ok;
}
#endif

int ExitCode(const kv::CTransferDlg& dlg, const kv::CommandLine& cmd) {
    if (dlg.StartUpFailed()) return EXIT_STARTUP_FAILED;
    if (!cmd.bWantExit) return 0;
    return dlg.FileTransferred() ? 0 : 1;
}

int RunConsole(int argc, char** argv, kv::CTransferDlg::Settings settings) {
    QCoreApplication app(argc, argv);
    // No address box to ask in: a file named on its own goes as /file: would.
    if (settings.cmd.cmdFiles.empty() && !settings.cmd.strOpenFile.empty())
        settings.cmd.cmdFiles.push_back(settings.cmd.strOpenFile);
    kv::ConsoleView view(settings.cmd);
    kv::CommandLine cmd = settings.cmd;
    kv::CTransferDlg dlg(view, std::move(settings));
    // A closing whose peer is gone would last 50 unacknowledged sends; a service manager's
    // stop must not wait for that, so a closing still going on after a while ends as "Exit NOW".
    QTimer exitNow;
    exitNow.setSingleShot(true);
    QObject::connect(&exitNow, &QTimer::timeout, [&] {
        if (dlg.State() == STATE_CLOSING) dlg.OnOK();
    });
    // The first signal closes the session politely, as a confirmed Exit; the next one leaves
    // at once, telling the peer of a transfer that it is over.
    kv::SignalBridge bridge([&](int count) {
        if (count == 1) {
            view.Interrupt();
            dlg.OnOK();
            exitNow.start(CLOSING_AFTER_SIGNAL_MS);
        } else {
            dlg.OnCancel();
        }
    });
    dlg.DoModal();
    return ExitCode(dlg, cmd);
}

#ifdef KV_HAVE_GUI
int RunWindow(int argc, char** argv, kv::CTransferDlg::Settings settings) {
    QApplication app(argc, argv);
    // The window exists before the engine it reports to.
    kv::CTransferDlg* engine = nullptr;
    auto to = [&engine](void (kv::CTransferDlg::*command)()) {
        return [&engine, command] {
            if (engine) (engine->*command)();
        };
    };
    kv::WindowCommands commands;
    commands.sendFile = to(&kv::CTransferDlg::OnSendFile);
    commands.reset = to(&kv::CTransferDlg::OnReset);
    commands.exit = to(&kv::CTransferDlg::OnOK);
    commands.close = to(&kv::CTransferDlg::OnClose);
    commands.cancel = to(&kv::CTransferDlg::OnEscape);
    commands.options = to(&kv::CTransferDlg::OnOptions);
    commands.newCode = to(&kv::CTransferDlg::OnNewCode);
    commands.sendFolder = to(&kv::CTransferDlg::OnSendFolder);
    commands.doubleClick = to(&kv::CTransferDlg::OnLButtonDblClk);
    commands.about = [&engine] {
        if (engine) engine->OnSysCommand(kv::ID_SYS_ABOUT);
    };
    commands.sound = [&engine] {
        if (engine) engine->OnSysCommand(kv::ID_SYS_SOUND);
    };
    commands.restored = [&engine] {
        if (engine) engine->OnSize(kv::SIZE_RESTORED);
    };
    kv::MainWindow window(commands);
    kv::QtView view(window);
    kv::CommandLine cmd = settings.cmd;
    kv::CTransferDlg dlg(view, std::move(settings));
    engine = &dlg;
    dlg.DoModal();
    engine = nullptr;
    return ExitCode(dlg, cmd);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    kv::ParsedArguments parsed = kv::ParseArguments(kv::ArgumentsOf(argc, argv));
    if (parsed.strError) {
        std::cerr << "kestrovan: " << *parsed.strError << "; see kestrovan --help\n";
        return EXIT_STARTUP_FAILED;
    }
    if (parsed.cmd.bHelp) {
        std::cout << kv::HELP_TEXT;
        return 0;
    }
    if (parsed.cmd.bVersion) {
        std::cout << "kestrovan " KV_VERSION "\n" << kv::SodiumVersionText() << "\n";
        return 0;
    }
    if (parsed.cmd.bNewCode) {
        std::cout << kv::seal::NewCode() << "\n";
        return 0;
    }
    kv::CTransferDlg::Settings settings{parsed.cmd, parsed.options};
    const std::string& saveDir = settings.cmd.strSaveDir;
    if (!saveDir.empty()) {
        if (std::string why = kv::UnwritableFolderReason(saveDir); !why.empty()) {
            std::cerr << "kestrovan: /savedir: cannot save into \"" << saveDir << "\": " << why
                      << "\n";
            return EXIT_STARTUP_FAILED;
        }
    }
    kv::g_strWorkDir = kv::CurrentDirectory();
    if (kv::g_strWorkDir.empty()) {
        std::cerr << "Could not get working directory!\n";
        return EXIT_STARTUP_FAILED;
    }
#ifdef KV_HAVE_GUI
    if (!settings.cmd.bConsole && DisplayAvailable())
        return RunWindow(argc, argv, std::move(settings));
#endif
    return RunConsole(argc, argv, std::move(settings));
}
