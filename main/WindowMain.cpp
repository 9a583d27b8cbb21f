// The window program, which `kestrovan` starts in its own place when a display is named. It
// still runs the console where the display cannot be reached.
#include <xcb/xcb.h>

#include <QApplication>
#include <cstdlib>

#include "main/Program.h"
#include "ui/QtView.h"

namespace {

// Whether a window can be opened, told before Qt would abort on a missing display.
bool DisplayAvailable() {
    if (kv::Named("QT_QPA_PLATFORM") || kv::Named("WAYLAND_DISPLAY")) return true;
    if (!kv::Named("DISPLAY")) return false;
    xcb_connection_t* c = xcb_connect(std::getenv("DISPLAY"), nullptr);
    bool ok = c && !xcb_connection_has_error(c);
    if (c) xcb_disconnect(c);
    return ok;
}

std::optional<int> RunWindow(int argc, char** argv, kv::CTransferDlg::Settings& settings) {
    if (!DisplayAvailable()) return std::nullopt;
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
    return kv::ExitCode(dlg, cmd);
}

}  // namespace

int main(int argc, char** argv) {
    return kv::RunProgram(argc, argv, RunWindow);
}
