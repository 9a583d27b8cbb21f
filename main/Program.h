#pragma once
// What the console program and the window program share: the command line, the answers that
// need no session, and the session in the console.

#include <optional>

#include "session/TransferDlg.h"

namespace kv {

// Runs the session in a window, or gives nullopt when no window can be opened here (the
// settings are then left as they were, for the console).
using WindowStart = std::optional<int> (*)(int argc, char** argv, CTransferDlg::Settings& settings);

// Whether the environment variable is set to something.
bool Named(const char* variable);

// Whether the environment names a display at all; cheap, as nothing is connected to.
bool DisplayNamed();

// Reads the command line, answers --help, --version and --new-code, checks the save folder,
// then runs the session: in a window when startWindow (if any) opens one, else in the console.
int RunProgram(int argc, char** argv, WindowStart startWindow);

// The exit code of a session that has ended.
int ExitCode(const CTransferDlg& dlg, const CommandLine& cmd);

}  // namespace kv
