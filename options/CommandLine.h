#pragma once
#include <optional>
#include <string>

#include "options/OptionsValues.h"

// What the command line asks for. Every option is found as a plain, case-sensitive substring of
// the arguments joined by single spaces; the first occurrence counts; a value runs to the next
// space or the end.
struct CommandLine {
    int nPort = 0;              // /port:N read like atoi; 0 means none
    std::string strSendIp;      // /sendip:V
    bool bSelect = false;       // /select
    std::string strCmdFile;     // /file:P (dropped by /select)
    std::string strAutoAccept;  // /accept:A, as given
    bool bWantExit = false;     // /exit
    bool bClassic = false;      // /classic: speak only the base protocol, even to our own kind

    // Front-end options.
    bool bConsole = false;    // /console
    std::string strSaveDir;   // /savedir:DIR
    bool bAcceptAll = false;  // /acceptall
    bool bOverwrite = false;  // /overwrite
    bool bHelp = false;       // --help
    bool bVersion = false;    // --version
};

namespace kv {

// Joins argv[1..] with single spaces; the program's own path is left out, since a folder named
// like an option would otherwise switch it on.
std::string JoinArguments(int argc, const char* const* argv);

CommandLine ParseCommandLine(const std::string& line);

// /packet:N, /rate:full|auto|K and /tcp applied to the options' initial values; the text of the
// first bad value, or nothing.
std::optional<std::string> ApplyOptionArguments(const std::string& line, OptionsValues& options);

// C's atoi: leading blanks and a sign, digits up to the first non-digit, no digits give 0.
int AtoiLike(const std::string& text);

extern const char* const HELP_TEXT;

}  // namespace kv
