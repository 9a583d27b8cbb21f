#include "options/CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kv {
namespace {

// The value behind the first occurrence of option, up to the next space; nothing if absent.
std::optional<std::string> ValueOf(const std::string& line, const char* option) {
    auto at = line.find(option);
    if (at == std::string::npos) return std::nullopt;
    at += std::char_traits<char>::length(option);
    auto end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool Has(const std::string& line, const char* option) {
    return line.find(option) != std::string::npos;
}

}  // namespace

std::string JoinArguments(int argc, const char* const* argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    return line;
}

int AtoiLike(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 0x7FFFFFFFLL) value = 0x80000000LL;  // saturate instead of overflowing
    }
    return static_cast<int>(negative ? -value : std::min(value, 0x7FFFFFFFLL));
}

CommandLine ParseCommandLine(const std::string& line) {
    CommandLine cmd;
    if (auto v = ValueOf(line, "/port:")) cmd.nPort = AtoiLike(*v);
    if (auto v = ValueOf(line, "/sendip:")) cmd.strSendIp = *v;
    cmd.bSelect = Has(line, "/select");
    if (auto v = ValueOf(line, "/file:"); v && !cmd.bSelect) cmd.strCmdFile = *v;
    if (auto v = ValueOf(line, "/accept:")) cmd.strAutoAccept = *v;
    cmd.bWantExit = Has(line, "/exit");
    cmd.bClassic = Has(line, "/classic");

    cmd.bConsole = Has(line, "/console");
    if (auto v = ValueOf(line, "/savedir:")) cmd.strSaveDir = *v;
    cmd.bAcceptAll = Has(line, "/acceptall");
    cmd.bOverwrite = Has(line, "/overwrite");
    cmd.bHelp = Has(line, "--help");
    cmd.bVersion = Has(line, "--version");
    return cmd;
}

std::optional<std::string> ApplyOptionArguments(const std::string& line, OptionsValues& options) {
    if (auto v = ValueOf(line, "/packet:")) {
        char* end = nullptr;
        errno = 0;
        long n = std::strtol(v->c_str(), &end, 10);
        if (v->empty() || *end != '\0' || errno != 0 || n < MIN_PACKET_SIZE || n > MAX_PACKET_SIZE)
            return "/packet: needs a whole number of bytes from 256 to 4096, not \"" + *v + "\"";
        options.nPacketSize = static_cast<int>(n);
    }
    if (auto v = ValueOf(line, "/rate:")) {
        if (*v == "full") {
            options.nRateMode = RATE_FULL;
        } else if (*v == "auto") {
            options.nRateMode = RATE_AUTO;
        } else {
            char* end = nullptr;
            errno = 0;
            float k = std::strtof(v->c_str(), &end);
            if (v->empty() || *end != '\0' || errno != 0 || !std::isfinite(k) ||
                k < MIN_LIMIT_KPS || k > MAX_LIMIT_KPS)
                return "/rate: needs full, auto or a rate in K/s from 0.1 to 100000000, not \"" +
                       *v + "\"";
            options.nRateMode = RATE_LIMIT;
            options.fLimitKps = k;
        }
    }
    if (Has(line, "/tcp")) options.bTcpFallback = true;
    return std::nullopt;
}

const char* const HELP_TEXT =
    "Usage: kestrovan [options]\n"
    "Sends and receives files between two copies of Kestrovan over IPv4.\n"
    "\n"
    "  /port:N        control port to try first (default 25999, then a free port)\n"
    "  /sendip:HOST   peer address for Send File (host or host:port)\n"
    "  /file:PATH     send PATH to the /sendip: address at start-up\n"
    "  /select        pick the file to send at start-up\n"
    "  /accept:HOST   accept one request from HOST without asking\n"
    "  /exit          end when the first session ends\n"
    "  /packet:N      data packet size in bytes, 256 to 4096 (default 1024)\n"
    "  /rate:MODE     full, auto (default) or a limit in K/s (0.1 to 100000000)\n"
    "  /tcp           send file data over TCP\n"
    "  /classic       speak only the base protocol, also to another Kestrovan\n"
    "  /console       run in the terminal (also when no display can be opened)\n"
    "  /savedir:DIR   console: where received files go (default: the working directory)\n"
    "  /acceptall     console: accept every offered file without asking\n"
    "  /overwrite     console: replace an existing file of the offered name\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "\n"
    "Values end at the next space. With /exit the exit code is 0 when the file was sent or\n"
    "received, 1 when the session ended otherwise and 2 when start-up failed.\n";

}  // namespace kv
