// The program users start. It links no GUI library, so the console starts without loading
// one; a window is the window program's, which this one becomes when a display is named.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "main/Program.h"

namespace {

#ifdef KV_WINDOW_PROGRAM
// Installed, the window program lies below libexec; in a build tree, beside this one.
std::optional<int> ExecWindow(int /*argc*/, char** argv, kv::CTransferDlg::Settings&) {
    if (!kv::DisplayNamed()) return std::nullopt;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::nullopt;
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    std::string tried;
    for (const char* relative : {KV_WINDOW_FROM_BIN, KV_WINDOW_PROGRAM}) {
        tried = dir + relative;
        ::execv(tried.c_str(), argv);
    }
    std::cerr << "kestrovan: cannot start the window (" << tried << ": " << std::strerror(errno)
              << "); going on in the console\n";
    return std::nullopt;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef KV_WINDOW_PROGRAM
    return kv::RunProgram(argc, argv, ExecWindow);
#else
    return kv::RunProgram(argc, argv, nullptr);
#endif
}
