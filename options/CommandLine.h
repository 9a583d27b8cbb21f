#pragma once
#include <optional>
#include <string>
#include <vector>

#include "options/OptionsValues.h"

namespace kv {

// What the command line asks for. Each argument is one option: a flag is the whole argument,
// and a value option's value is the rest of its argument, spaces included. The first
// occurrence of an option counts, except for /file:, which may name several files. One
// argument that is no option may name a file to send.
struct CommandLine {
    int nPort = 0;                      // /port:N, 1 to 65535; 0 means none
    std::string strSendIp;              // /sendip:V
    bool bSelect = false;               // /select
    std::vector<std::string> cmdFiles;  // each /file:P in order (all dropped by /select)
    // A file named on its own, as a desktop's "open with" gives it: put up to be sent to the
    // address the user gives (dropped by /select).
    std::string strOpenFile;
    std::string strAutoAccept;  // /accept:A, as given
    bool bWantExit = false;     // /exit
    int nTimeoutS = 0;          // /timeout:S; 0 means the peer is waited for as long as it takes
    bool bClassic = false;      // /classic: speak only the base protocol, even to our own kind
    std::string strCode;        // /code:CODE: the shared code a sealed session must prove
    bool bSealed = false;       // /sealed: take and make sealed sessions only
    bool bNewCode = false;      // --new-code: print a fresh code and end

    // Front-end options.
    bool bConsole = false;    // /console
    std::string strSaveDir;   // /savedir:DIR
    bool bAcceptAll = false;  // /acceptall
    bool bOverwrite = false;  // /overwrite
    bool bHelp = false;       // --help, -h
    bool bVersion = false;    // --version, -V
};

// A healthy peer sends at least its rate report every 8 s during a transfer; a shorter limit
// would end transfers that are going well.
constexpr int MIN_TIMEOUT_S = 15;
constexpr int MAX_TIMEOUT_S = 86400;

struct ParsedArguments {
    CommandLine cmd;
    OptionsValues options;  // the initial values given by /packet:, /rate: and /tcp
    // The first argument that is wrong, said in a few words that name it; nothing when all
    // are good.
    std::optional<std::string> strError;
};

// argv[1..]: the program's own path is no option, whatever folder it lies in.
std::vector<std::string> ArgumentsOf(int argc, const char* const* argv);

ParsedArguments ParseArguments(const std::vector<std::string>& args);

// C's atoi: leading blanks and a sign, digits up to the first non-digit, no digits give 0.
int AtoiLike(const std::string& text);

extern const char* const HELP_TEXT;

}  // namespace kv
