#include "console/ConsoleView.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <iostream>

#include "console/ProgressText.h"
#include "platform/Files.h"
#include "res/Templates.h"

namespace kv {

namespace {

constexpr const char* IDLE_PASS_CAPTION = "Stats:";
constexpr const char* CLEAR_LINE = "\r\033[K";
// A human rate: the line moves smoothly, and the engine is read a few times a second at most.
constexpr int SAMPLE_INTERVAL_MS = 200;
// A longer line is taken as it stands, so endless input without a newline stays bounded.
constexpr size_t MAX_ANSWER = 4096;

bool IsYes(const std::optional<std::string>& answer) {
    if (!answer) return false;
    std::string word;
    for (char c : *answer) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return word == "y" || word == "yes";
}

int TerminalColumns(int fd) {
    winsize ws{};
    if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

}  // namespace

struct ConsoleView::Prompt {
    Prompt(PopupKind popupKind, std::string shown, Prompt* outer)
        : kind(popupKind), strShown(std::move(shown)), pOuter(outer) {}

    PopupKind kind;
    std::string strShown;  // the question as it stands on the terminal while waiting
    Prompt* pOuter;
    QEventLoop loop;
    bool bDone = false;
    std::optional<std::string> answer;  // nothing when cancelled or input ended
    const char* pszEnd = nullptr;       // printed after the question when nothing was typed
};

ConsoleIo ConsoleIo::Standard() {
    bool inPlace = ::isatty(STDERR_FILENO);
    std::ostream* result = ::isatty(STDOUT_FILENO) ? nullptr : &std::cout;
    return {&std::cerr, result,        STDIN_FILENO, ::isatty(STDIN_FILENO) && inPlace,
            inPlace,    STDERR_FILENO, MsClock};
}

ConsoleView::ConsoleView(const CommandLine& cmd, ConsoleIo io)
    : m_cmd(cmd), m_io(std::move(io)), m_bInputIsTty(::isatty(m_io.nInputFd)) {
    DialogModel initial;
    m_strStatus = initial.strStatus;
    m_strPass = initial.Control(IDC_PASS).strCaption;

    m_sampleTimer.setInterval(SAMPLE_INTERVAL_MS);
    QObject::connect(&m_sampleTimer, &QTimer::timeout, &m_context, [this] { Tick(); });
    if (m_io.bTerminal) {
        m_notifier = std::make_unique<QSocketNotifier>(m_io.nInputFd, QSocketNotifier::Read);
        m_notifier->setEnabled(false);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, &m_context,
                         [this] { OnInput(); });
    }
}

ConsoleView::~ConsoleView() {
    EndOpenLine();
    Flush();
}

void ConsoleView::Interrupt() {
    PrintLine("Interrupted: closing the session...");
    m_bConfirmNext = true;
    // Expires unasked: a signal in a state that ends without asking must not answer a later,
    // unrelated question.
    QMetaObject::invokeMethod(
        &m_context, [this] { m_bConfirmNext = false; }, Qt::QueuedConnection);
}

void ConsoleView::Render(const DialogModel& model) {
    m_strAddress = model.strAddress;
    if (model.strStatus != m_strStatus) {
        // A status that goes on from the one shown adds a line of its own.
        const bool more = !m_strStatus.empty() && model.strStatus.starts_with(m_strStatus + " ");
        const size_t from = more ? m_strStatus.size() + 1 : 0;
        m_strStatus = model.strStatus;
        if (!m_strStatus.empty()) PrintLine(m_strStatus.substr(from));
        // A new status comes with a new state: its figures are read once the engine has
        // entered it and said what it has to say.
        QMetaObject::invokeMethod(
            &m_context, [this] { Tick(); }, Qt::QueuedConnection);
    }
    const std::string& pass = model.Control(IDC_PASS).strCaption;
    if (pass != m_strPass) {
        m_strPass = pass;
        if (!m_strPass.empty() && m_strPass != IDLE_PASS_CAPTION) PrintLine(m_strPass);
    }
}

void ConsoleView::MessageBox(const std::string& text, BoxIcon) {
    PrintLine(text);
}

bool ConsoleView::AskYesNo(const std::string& text) {
    return Ask(PopupKind::Question, text, nullptr);
}

bool ConsoleView::AskOffer(const std::string& name, uint64_t size, const std::string& from,
                           const std::string&, const std::string& checkCode) {
    return Ask(PopupKind::Question, OfferQuestion(name, size, from, "", checkCode),
               m_cmd.bAcceptAll ? "/acceptall" : nullptr);
}

void ConsoleView::FilesNamed(const std::vector<std::string>& paths) {
    if (!m_io.pResult) return;
    for (const std::string& path : paths) *m_io.pResult << path << '\n';
    // Once for them all: a write each would cost the engine's thread more than the naming.
    m_io.pResult->flush();
}

bool ConsoleView::AskSetOffer(const std::string& question) {
    return Ask(PopupKind::Question, question, m_cmd.bAcceptAll ? "/acceptall" : nullptr);
}

std::vector<std::string> ConsoleView::AskOpenFiles(const std::string& title) {
    if (!m_io.bTerminal) {
        PrintLine(title, ": no terminal to ask on (give the file with /file:)");
        return {};
    }
    auto path = ReadAnswer(PopupKind::OpenFile, title + ": ");
    if (!path || path->empty()) return {};
    return {*path};
}

std::optional<std::string> ConsoleView::SaveFolder() {
    std::string dir = m_cmd.strSaveDir.empty() ? CurrentDirectory() : m_cmd.strSaveDir;
    return dir.empty() ? "." : dir;
}

std::optional<std::string> ConsoleView::AskSaveFile(const std::string& initialName) {
    namespace fs = std::filesystem;
    // The name comes from the peer: it must not lead out of the save directory.
    if (initialName.empty() || FileTitle(initialName) != initialName) {
        PrintLine("Not saving \"" + initialName + "\": not a plain file name.");
        return std::nullopt;
    }
    const std::string dir = *SaveFolder();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        PrintLine("Not saving: the save directory " + dir + " does not exist.");
        return std::nullopt;
    }
    std::string path = JoinPath(dir, initialName);
    fs::file_status status = fs::symlink_status(path, ec);
    if (fs::exists(status)) {
        if (fs::is_directory(status)) {
            PrintLine("Not saving: " + path + " is a directory.");
            return std::nullopt;
        }
        if (!m_io.bTerminal && !m_cmd.bOverwrite && !m_bConfirmNext) {
            PrintLine("Not saving: " + path + " exists (/overwrite replaces it).");
            return std::nullopt;
        }
        // The overwrite question is part of the Save As dialog, as a window's would be.
        if (!Ask(PopupKind::SaveAs, path + " already exists. Replace it?",
                 m_cmd.bOverwrite ? "/overwrite" : nullptr)) {
            return std::nullopt;
        }
    }
    PrintLine("Saving to " + path);
    m_strSavedPath = path;
    return path;
}

std::optional<OptionsValues> ConsoleView::RunOptions(const OptionsValues&) {
    PrintLine("Options are given on the command line: /packet:N, /rate:full|auto|K, /tcp.");
    return std::nullopt;
}

void ConsoleView::ShowAbout() {
    PrintLine(ABOUT_VERSION_TEXT);
    PrintLine(ABOUT_SODIUM_TEXT);
}

PopupKind ConsoleView::ActivePopup() {
    return m_pPrompt ? m_pPrompt->kind : PopupKind::None;
}

void ConsoleView::CancelPopup() {
    if (!m_pPrompt) return;
    Prompt* prompt = m_pPrompt;
    // Bound to the question's own loop: a cancel still queued when it closes is dropped.
    QMetaObject::invokeMethod(
        &prompt->loop, [this, prompt] { Finish(*prompt, std::nullopt, "(cancelled)"); },
        Qt::QueuedConnection);
}

void ConsoleView::SetClipboard(const std::string& text) {
    PrintLine(text);
}

void ConsoleView::Notice(const std::string& text) {
    PrintLine(text);
}

void ConsoleView::StatsTick() {
    if (m_io.bInPlace) return;
    Follow();
    if (m_bWatching) PrintLine(ComposeProgress());
}

void ConsoleView::SetFigureSource(std::function<TransferFigures()> source) {
    // A last reading while the engine is still there: it may leave before the reading its new
    // state asked for, and the summary would miss what it did since the one before.
    if (!source && m_bWatching) Follow();
    m_figureSource = std::move(source);
    // The engine goes while a transfer runs: it ends where the last reading left it.
    if (!m_figureSource && m_bWatching) EndWatch();
}

void ConsoleView::Tick() {
    Follow();
    if (m_bWatching && m_io.bInPlace && !m_pPrompt) DrawProgress();
}

// Takes a reading of the figures; starts watching a transfer that began, ends one that ended.
void ConsoleView::Follow() {
    if (!m_figureSource) return;
    TransferFigures figures = m_figureSource();
    uint32_t now = m_io.clock();
    if (!m_bWatching) {
        if (figures.bActive) StartWatch(figures, now);
        return;
    }
    // A shutdown closes the file being sent: the last reading of the transfer stands.
    if (!figures.bActive && figures.bSending != m_bSending) {
        figures = m_last;
        figures.bActive = false;
    }
    m_nMoved += static_cast<uint32_t>(figures.nBytesMoved - m_last.nBytesMoved);
    m_last = figures;
    m_rate.Add(now, m_nMoved);
    if (!figures.bActive) EndWatch();
}

void ConsoleView::StartWatch(const TransferFigures& figures, uint32_t now) {
    m_bWatching = true;
    m_bSending = figures.bSending;
    m_last = figures;
    m_nMoved = 0;
    m_rate.Clear();
    m_rate.Add(now, 0);
    m_sampleTimer.start();
}

void ConsoleView::EndWatch() {
    m_bWatching = false;
    m_sampleTimer.stop();
    TransferSummary summary;
    summary.bComplete = m_last.bComplete;
    summary.bSending = m_bSending;
    summary.nBytesDone = m_last.nBytesDone;
    summary.nFileSize = m_last.nFileSize;
    summary.nBytesResumed = m_last.nBytesResumed;
    summary.nDataUs = m_last.nDataUs;
    summary.nPasses = m_last.nPass;
    summary.strKeptPath = m_last.strKeptPath;
    summary.nFiles = m_last.nFiles;
    summary.nFilesSkipped = m_last.nFilesSkipped;
    PrintLine(SummaryLine(summary));
    if (m_last.bComplete && !m_bSending && m_io.pResult && !m_strSavedPath.empty()) {
        *m_io.pResult << m_strSavedPath << '\n';
        m_io.pResult->flush();
    }
    m_strSavedPath.clear();
}

bool ConsoleView::Ask(PopupKind kind, const std::string& text, const char* presetYes) {
    if (m_bConfirmNext) {
        m_bConfirmNext = false;
        return true;
    }
    if (presetYes) {
        PrintLine(text, (std::string(" [y/N] yes (") + presetYes + ")").c_str());
        return true;
    }
    if (!m_io.bTerminal) {
        PrintLine(text, " [y/N] no (no terminal)");
        return false;
    }
    return IsYes(ReadAnswer(kind, text + " [y/N] "));
}

// Waits for one line of input in a nested loop, so sockets, timers and worker notifications go
// on being handled while the user thinks. Questions may nest; input goes to the innermost.
std::optional<std::string> ConsoleView::ReadAnswer(PopupKind kind, const std::string& shown) {
    Prompt prompt(kind, shown, m_pPrompt);
    EndOpenLine();
    m_pPrompt = &prompt;
    ShowPrompt();
    // Ctrl-D ends one answer on a terminal; a closed pipe or file stays ended.
    if (m_bInputIsTty) m_bInputEnded = false;
    m_notifier->setEnabled(!m_bInputEnded);
    DeliverInput();
    if (!prompt.bDone) prompt.loop.exec();

    if (m_bPromptOnLine) {
        // A terminal echoed the typed answer with its newline; otherwise say what was taken.
        m_bPromptOnLine = false;
        if (prompt.pszEnd) {
            m_line.assign(prompt.pszEnd);
        } else {
            AppendClean(prompt.answer.value_or(""));
        }
        m_line += '\n';
        Flush();
    }
    m_pPrompt = prompt.pOuter;
    if (m_pPrompt) {
        ShowPrompt();
        DeliverInput();
    } else {
        m_notifier->setEnabled(false);
        if (m_bWatching && m_io.bInPlace) DrawProgress();
    }
    return prompt.answer;
}

void ConsoleView::OnInput() {
    char buf[512];
    ssize_t n = ::read(m_io.nInputFd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0) {
        m_strInput.append(buf, static_cast<size_t>(n));
    } else {
        // End of input or a read error: a notifier left on would fire for ever.
        m_bInputEnded = true;
        m_notifier->setEnabled(false);
    }
    DeliverInput();
}

void ConsoleView::DeliverInput() {
    if (!m_pPrompt || m_pPrompt->bDone) return;
    size_t newline = m_strInput.find('\n');
    bool lastLine = m_bInputEnded && !m_strInput.empty();
    if (newline != std::string::npos || lastLine || m_strInput.size() >= MAX_ANSWER) {
        size_t length = std::min(newline, MAX_ANSWER);
        std::string line = m_strInput.substr(0, length);
        m_strInput.erase(0, length == newline ? length + 1 : length);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        m_bPromptOnLine = m_bPromptOnLine && !m_bInputIsTty;
        Finish(*m_pPrompt, std::move(line), nullptr);
    } else if (m_bInputEnded) {
        Finish(*m_pPrompt, std::nullopt, "(no input)");
    }
}

void ConsoleView::Finish(Prompt& prompt, std::optional<std::string> answer, const char* end) {
    if (prompt.bDone) return;
    prompt.bDone = true;
    prompt.answer = std::move(answer);
    prompt.pszEnd = end;
    prompt.loop.quit();
}

void ConsoleView::PrintLine(const std::string& text, const char* suffix) {
    EndOpenLine();
    m_line.clear();
    AppendClean(text);
    m_line += suffix;
    m_line += '\n';
    Flush();
    if (m_pPrompt) {
        ShowPrompt();
    } else if (m_bWatching && m_io.bInPlace) {
        DrawProgress();
    }
}

// Makes room on the terminal line before another line is printed: the progress line is wiped
// (it is drawn again below), a question is ended.
void ConsoleView::EndOpenLine() {
    if (m_bProgressOnLine) {
        *m_io.pOut << CLEAR_LINE;
        m_bProgressOnLine = false;
    }
    if (m_bPromptOnLine) {
        *m_io.pOut << '\n';
        m_bPromptOnLine = false;
    }
}

void ConsoleView::ShowPrompt() {
    m_line.clear();
    AppendClean(m_pPrompt->strShown);
    Flush();
    m_bPromptOnLine = true;
}

void ConsoleView::DrawProgress() {
    m_line.assign(CLEAR_LINE);
    m_line += ComposeProgress();
    // A wrapped line could no longer be redrawn in place.
    size_t prefix = std::char_traits<char>::length(CLEAR_LINE);
    int columns = TerminalColumns(m_io.nWidthFd);
    if (columns > 1 && m_line.size() - prefix > static_cast<size_t>(columns - 1)) {
        m_line.resize(prefix + static_cast<size_t>(columns - 1));
    }
    Flush();
    m_bProgressOnLine = true;
}

std::string ConsoleView::ComposeProgress() const {
    return ProgressLine(m_last.nBytesDone, m_last.nFileSize, m_rate.BytesPerSecond()) +
           FilesProgress(m_last.nFilesDone, m_last.nFiles);
}

// Texts can carry a peer's file name: control characters would steer the terminal.
void ConsoleView::AppendClean(const std::string& text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            m_line += ' ';
        } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
            m_line += '?';
        } else {
            m_line += c;
        }
    }
}

void ConsoleView::Flush() {
    m_io.pOut->write(m_line.data(), static_cast<std::streamsize>(m_line.size()));
    m_line.clear();
    m_io.pOut->flush();
}

}  // namespace kv
