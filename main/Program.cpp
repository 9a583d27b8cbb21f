#include "main/Program.h"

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

namespace kv {

namespace {

constexpr int EXIT_STARTUP_FAILED = 2;
constexpr int CLOSING_AFTER_SIGNAL_MS = 5000;

int RunConsole(int argc, char** argv, CTransferDlg::Settings settings) {
    QCoreApplication app(argc, argv);
    // No address box to ask in: a file named on its own goes as /file: would.
    if (settings.cmd.cmdFiles.empty() && !settings.cmd.strOpenFile.empty())
        settings.cmd.cmdFiles.push_back(settings.cmd.strOpenFile);
    ConsoleView view(settings.cmd);
    CommandLine cmd = settings.cmd;
    CTransferDlg dlg(view, std::move(settings));
    // A closing whose peer is gone would last 50 unacknowledged sends; a service manager's
    // stop must not wait for that, so a closing still going on after a while ends as "Exit NOW".
    QTimer exitNow;
    exitNow.setSingleShot(true);
    QObject::connect(&exitNow, &QTimer::timeout, [&] {
        if (dlg.State() == STATE_CLOSING) dlg.OnOK();
    });
    // The first signal closes the session politely, as a confirmed Exit; the next one leaves
    // at once, telling the peer of a transfer that it is over.
    SignalBridge bridge([&](int count) {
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

}  // namespace

bool Named(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

bool DisplayNamed() {
    return Named("QT_QPA_PLATFORM") || Named("WAYLAND_DISPLAY") || Named("DISPLAY");
}

int ExitCode(const CTransferDlg& dlg, const CommandLine& cmd) {
    if (dlg.StartUpFailed()) return EXIT_STARTUP_FAILED;
    if (!cmd.bWantExit) return 0;
    return dlg.FileTransferred() ? 0 : 1;
}

int RunProgram(int argc, char** argv, WindowStart startWindow) {
    ParsedArguments parsed = ParseArguments(ArgumentsOf(argc, argv));
    if (parsed.strError) {
        std::cerr << "kestrovan: " << *parsed.strError << "; see kestrovan --help\n";
        return EXIT_STARTUP_FAILED;
    }
    if (parsed.cmd.bHelp) {
        std::cout << HELP_TEXT;
        return 0;
    }
    if (parsed.cmd.bVersion) {
        std::cout << "kestrovan " KV_VERSION "\n" << SodiumVersionText() << "\n";
        return 0;
    }
    if (parsed.cmd.bNewCode) {
        std::cout << seal::NewCode() << "\n";
        return 0;
    }
    CTransferDlg::Settings settings{parsed.cmd, parsed.options};
    const std::string& saveDir = settings.cmd.strSaveDir;
    if (!saveDir.empty()) {
        if (std::string why = UnwritableFolderReason(saveDir); !why.empty()) {
            std::cerr << "kestrovan: /savedir: cannot save into \"" << saveDir << "\": " << why
                      << "\n";
            return EXIT_STARTUP_FAILED;
        }
    }
    g_strWorkDir = CurrentDirectory();
    if (g_strWorkDir.empty()) {
        std::cerr << "Could not get working directory!\n";
        return EXIT_STARTUP_FAILED;
    }
    if (startWindow && !settings.cmd.bConsole) {
        if (std::optional<int> code = startWindow(argc, argv, settings)) return *code;
    }
    return RunConsole(argc, argv, std::move(settings));
}

}  // namespace kv
