/*
 * Turns the program's arguments into settings, or into the first complaint about them.
 * ParseArguments takes them in order: Find looks each up in OPTIONS, and Apply reads the value and
 * stores it in the command line or the dialog's option values, both carried in one result. An
 * error ends the scan and leaves what earlier arguments set in place, so a caller must look at
 * strError before using the rest. Rules that involve several options run after the scan, which
 * makes them independent of argument order.
 */
#include "options/CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string_view>

namespace kv {
namespace {

// Flag: an option that only sets its member of the command line.
enum class Opt { Port, SendIp, File, Accept, Code, Timeout, Packet, Rate, Tcp, SaveDir, Flag };

// A name ending in ':' takes the rest of its argument as the value; any other name must be
// the whole argument, so that "/exitfoo" is refused rather than read as /exit.
struct OptionName {
    std::string_view text;
    Opt opt;
    // Set in the rows marked Opt::Flag and null in the others; Apply goes through it for Flag
    // only, so a new Flag row without it would dereference a null member pointer.
    bool CommandLine::*flag = nullptr;
};

// Row order carries no priority, because no name ending in ':' is the beginning of another row's
// name; a new value option must keep that true, or Find's first match decides. A row's position is
// also its index in ParseArguments' seen array.
constexpr OptionName OPTIONS[] = {
    {"/port:", Opt::Port},
    {"/sendip:", Opt::SendIp},
    {"/select", Opt::Flag, &CommandLine::bSelect},
    {"/file:", Opt::File},
    {"/accept:", Opt::Accept},
    {"/exit", Opt::Flag, &CommandLine::bWantExit},
    {"/classic", Opt::Flag, &CommandLine::bClassic},
    {"/code:", Opt::Code},
    {"/sealed", Opt::Flag, &CommandLine::bSealed},
    {"--new-code", Opt::Flag, &CommandLine::bNewCode},
    {"/timeout:", Opt::Timeout},
    {"/packet:", Opt::Packet},
    {"/rate:", Opt::Rate},
    {"/tcp", Opt::Tcp},
    {"/console", Opt::Flag, &CommandLine::bConsole},
    {"/savedir:", Opt::SaveDir},
    {"/acceptall", Opt::Flag, &CommandLine::bAcceptAll},
    {"/overwrite", Opt::Flag, &CommandLine::bOverwrite},
    {"--help", Opt::Flag, &CommandLine::bHelp},
    {"-h", Opt::Flag, &CommandLine::bHelp},
    {"--version", Opt::Flag, &CommandLine::bVersion},
    {"-V", Opt::Flag, &CommandLine::bVersion},
};

// The result points into OPTIONS itself, because ParseArguments subtracts the table's start from
// it to get the row's index. A value option without its colon, such as "/port", fits no row and
// yields null.
const OptionName* Find(const std::string& arg) {
    for (const OptionName& o : OPTIONS) {
        bool takesValue = o.text.back() == ':';
        if (takesValue ? arg.starts_with(o.text) : arg == o.text) return &o;
    }
    return nullptr;
}

// Decimal digits only, within [min, max].
std::optional<int> WholeNumber(const std::string& text, int min, int max) {
    // With an unsigned target from_chars refuses a minus sign, and it neither skips blanks nor
    // takes a plus, so "-5", "+5" and " 5" all fail. Leading zeros pass: "0080" gives 80.
    unsigned long n = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, n);
    // The pointer must reach the end, which refuses "80x", where parsing stops after 80. The
    // bounds are compared as unsigned, so min and max must not be negative.
    if (text.empty() || ec != std::errc() || ptr != end || n < static_cast<unsigned long>(min) ||
        n > static_cast<unsigned long>(max))
        return std::nullopt;
    return static_cast<int>(n);
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Applies one option; the message when its value is bad.
std::optional<std::string> Apply(const OptionName& option, const std::string& value,
                                 ParsedArguments& out) {
    CommandLine& cmd = out.cmd;
    OptionsValues& options = out.options;
    switch (option.opt) {
        case Opt::Port:
            if (auto n = WholeNumber(value, 1, 65535)) {
                cmd.nPort = *n;
                return std::nullopt;
            }
            return "/port: needs a port number from 1 to 65535, not " + Quoted(value);
        case Opt::SendIp: {
            // An IPv6 address, with colons of its own, is left to Send File to refuse with its
            // reason.
            const auto colon = value.find(':');
            // Without a colon, npos + 1 wraps to 0 and the second search finds nothing either, so
            // a bare host is not taken for IPv6. "host:80" has one colon and gets its port
            // checked; "::1" has a second and skips the check.
            const bool ipv6 = value.starts_with('[') || value.find(':', colon + 1) != value.npos;
            if (colon != value.npos && !ipv6 && !WholeNumber(value.substr(colon + 1), 1, 65535))
                return "/sendip: needs a port number from 1 to 65535 after the colon, not " +
                       Quoted(value.substr(colon + 1));
            cmd.strSendIp = value;
            break;
        }
        case Opt::File:
            if (!value.empty()) cmd.cmdFiles.push_back(value);
            break;
        case Opt::Accept:
            cmd.strAutoAccept = value;
            break;
        case Opt::Code:
            // An empty value also gives npos here, so a stored code has at least one character
            // other than a space, hyphen or tab. ParseArguments relies on this when it takes a
            // non-empty strCode to mean that a code was given.
            if (value.find_first_not_of(" -\t") == std::string::npos)
                return "/code: needs a code, not " + Quoted(value);
            cmd.strCode = value;
            break;
        case Opt::Timeout:
            if (auto n = WholeNumber(value, MIN_TIMEOUT_S, MAX_TIMEOUT_S)) {
                cmd.nTimeoutS = *n;
                return std::nullopt;
            }
            return "/timeout: needs a number of seconds from " + std::to_string(MIN_TIMEOUT_S) +
                   " to " + std::to_string(MAX_TIMEOUT_S) + ", not " + Quoted(value);
        case Opt::Packet:
            if (auto n = WholeNumber(value, MIN_PACKET_SIZE, MAX_PACKET_SIZE)) {
                options.nPacketSize = *n;
                return std::nullopt;
            }
            return "/packet: needs a whole number of bytes from " +
                   std::to_string(MIN_PACKET_SIZE) + " to " + std::to_string(MAX_PACKET_SIZE) +
                   ", not " + Quoted(value);
        case Opt::Rate:
            if (value == "full") {
                options.nRateMode = RATE_FULL;
            } else if (value == "auto") {
                options.nRateMode = RATE_AUTO;
            } else {
                char* end = nullptr;
                // strtof sets errno on overflow but does not clear it on success, so an old value
                // left there would refuse a good rate.
                errno = 0;
                float k = std::strtof(value.c_str(), &end);
                // The *end test catches trailing text such as the k of "8k". The isfinite test is
                // needed for "nan", which strtof accepts and neither range comparison would
                // reject.
                if (value.empty() || *end != '\0' || errno != 0 || !std::isfinite(k) ||
                    k < MIN_LIMIT_KPS || k > MAX_LIMIT_KPS)
                    return "/rate: needs full, auto or a rate in K/s from 0.1 to 100000000, not " +
                           Quoted(value);
                options.nRateMode = RATE_LIMIT;
                options.fLimitKps = k;
            }
            break;
        case Opt::Tcp:
            options.bTcpFallback = true;
            break;
        case Opt::SaveDir:
            cmd.strSaveDir = value;
            break;
        case Opt::Flag:
            cmd.*option.flag = true;
            break;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> ArgumentsOf(int argc, const char* const* argv) {
    if (argc < 1) return {};
    return {argv + 1, argv + argc};
}

ParsedArguments ParseArguments(const std::vector<std::string>& args) {
    ParsedArguments out;
    bool seen[std::size(OPTIONS)] = {};
    for (const std::string& arg : args) {
        const OptionName* option = Find(arg);
        if (!option) {
            std::error_code ec;
            // Reached only after Find failed, so an argument that fits an option is never taken as
            // a file. The error_code overloads keep a failing lookup from throwing. A second file,
            // a directory or an empty argument falls through to the error.
            if (out.cmd.strOpenFile.empty() && !arg.empty() && std::filesystem::exists(arg, ec) &&
                !std::filesystem::is_directory(arg, ec)) {
                out.cmd.strOpenFile = arg;
                continue;
            }
            out.strError = "unknown argument " + Quoted(arg);
            return out;
        }
        bool& once = seen[option - OPTIONS];
        // A repeat is dropped before Apply sees it, so its value is not even checked: "/port:80"
        // followed by "/port:x" gives port 80 and no error.
        if (once && option->opt != Opt::File) continue;
        once = true;
        if (auto error = Apply(*option, arg.substr(option->text.size()), out)) {
            out.strError = std::move(error);
            return out;
        }
    }
    // Done after the loop so that /select drops the named files whether it comes before or after
    // them.
    if (out.cmd.bSelect) {
        out.cmd.cmdFiles.clear();
        out.cmd.strOpenFile.clear();
    }
    if (out.cmd.bClassic && (out.cmd.bSealed || !out.cmd.strCode.empty()))
        out.strError = "/classic cannot seal: it does not go with /code: or /sealed";
    return out;
}

int AtoiLike(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Holding the value at 2^31 keeps the next multiplication by 10 well inside long long,
        // however many digits follow; each further digit passes the limit again and is held there
        // too.
        if (value > 0x7FFFFFFFLL) value = 0x80000000LL;  // saturate instead of overflowing
    }
    // 2^31 negated is exactly the lowest int, while the positive side needs one less:
    // "-99999999999" gives -2147483648 and "99999999999" gives 2147483647.
    return static_cast<int>(negative ? -value : std::min(value, 0x7FFFFFFFLL));
}

static_assert(MIN_PACKET_SIZE == 256 && MAX_PACKET_SIZE == 4096 && DEFAULT_PACKET_SIZE == 1024,
              "the help quotes the packet sizes");
const char* const HELP_TEXT =
    "Usage: kestrovan [options] [FILE]\n"
    "Sends and receives files between two copies of Kestrovan over IPv4.\n"
    "\n"
    "  /port:N        control port to try first, 1 to 65535 (default 25999, then a free port)\n"
    "  /sendip:HOST   peer address for Send File (host or host:port)\n"
    "  /file:PATH     send PATH, a file or a folder, to the /sendip: address at start-up;\n"
    "                 given again, all go in one session to another Kestrovan in the fast\n"
    "                 lane, and one after another to a base peer (a folder needs another\n"
    "                 Kestrovan in the fast lane)\n"
    "  /select        pick the file to send at start-up\n"
    "  /accept:HOST   accept one request from HOST without asking\n"
    "  /exit          end when the first session ends (after several /file:, the last)\n"
    "  /timeout:S     end a session whose peer has sent nothing for S seconds, 15 to 86400\n"
    "                 (an offer must be answered within S seconds too)\n"
    "  /packet:N      data packet size in bytes, 256 to 4096 (default 1024)\n"
    "  /rate:MODE     full, auto (default) or a limit in K/s (0.1 to 100000000)\n"
    "  /tcp           send file data over TCP\n"
    "  /classic       speak only the base protocol, also to another Kestrovan\n"
    "  /code:CODE     seal with a shared code: only a peer that knows it is taken or sent to\n"
    "  /sealed        take and send files only in sealed sessions\n"
    "  --new-code     print a fresh random code for /code: and end\n"
    "  /console       run in the terminal (also when no display can be opened)\n"
    "  /savedir:DIR   console: where received files go (default: the working directory)\n"
    "  /acceptall     console: accept every offered file without asking\n"
    "  /overwrite     console: replace an existing file of the offered name\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version\n"
    "\n"
    "Each option is one argument; a value is the rest of its argument, spaces included (quote\n"
    "it for the shell). The first of repeated options counts (but every /file:). A FILE named\n"
    "on its own is put up to be sent: at once to a /sendip: address, else the window asks for\n"
    "the address. Any other argument is refused.\n"
    "With /exit the exit code is 0 when every file was sent, or the file received, 1 when a\n"
    "session ended otherwise (also on /timeout:) and 2 when the command line was wrong or\n"
    "start-up failed.\n";

}  // namespace kv
