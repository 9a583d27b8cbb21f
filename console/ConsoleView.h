#pragma once
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "console/RateWindow.h"
#include "options/CommandLine.h"
#include "platform/Clock.h"
#include "session/View.h"

class QSocketNotifier;

namespace kv {

// Where the console reads and writes; tests put pipes, string streams and a stepped clock here.
struct ConsoleIo {
    std::ostream* pOut;     // what a person reads: lines, questions, progress
    std::ostream* pResult;  // what a script reads: the path of each file received; or null
    int nInputFd;
    // Questions are asked only on a terminal.
    bool bTerminal;
    // The output is a terminal: the progress line is redrawn in place.
    bool bInPlace;
    // The terminal whose width bounds the progress line, or -1 for no bound.
    int nWidthFd;
    ClockFn clock;

    // stderr for a person and stdout for a script (unless stdout is a terminal), stdin.
    static ConsoleIo Standard();
};

// The view of the console front end: lines on the output for boxes and status changes, a
// progress line redrawn in place on a terminal (a statistics line each tick otherwise) and a
// summary line when a transfer ends, questions answered on the terminal or by the command
// line's options.
class ConsoleView : public CView {
  public:
    explicit ConsoleView(const CommandLine& cmd, ConsoleIo io = ConsoleIo::Standard());
    ~ConsoleView() override;

    // A signal that stands for a confirmed Exit: says so, and the next question, if asked
    // before control returns to the event loop, is taken as answered Yes without being shown.
    // Called just before the Exit command.
    void Interrupt();

    void Render(const DialogModel& model) override;
    std::string ReadAddress() override { return m_strAddress; }
    void ShowWindow() override {}
    bool IsMinimized() override { return false; }
    void MessageBox(const std::string& text, BoxIcon icon) override;
    bool AskYesNo(const std::string& text) override;
    // Answered Yes at once with /acceptall.
    // The resume goes unsaid here: the status line says it once the reception begins.
    bool AskOffer(const std::string& name, uint64_t size, const std::string& from,
                  const std::string& resume, const std::string& checkCode) override;
    bool AskSetOffer(const std::string& question) override;
    void FilesNamed(const std::vector<std::string>& paths) override;
    std::vector<std::string> AskOpenFiles(const std::string& title) override;
    std::optional<std::string> AskSaveFile(const std::string& initialName) override;
    std::optional<std::string> SaveFolder() override;
    std::optional<OptionsValues> RunOptions(const OptionsValues& current) override;
    void ShowAbout() override;
    PopupKind ActivePopup() override;
    void CancelPopup() override;
    void SetClipboard(const std::string& text) override;
    void PlaySound(const std::string&) override {}
    void StatsTick() override;
    void Notice(const std::string& text) override;
    void SetFigureSource(std::function<TransferFigures()> source) override;

    // Reads the figures and redraws the progress line; the view's own timer calls it while a
    // transfer runs.
    void Tick();

  private:
    struct Prompt;

    bool Ask(PopupKind kind, const std::string& text, const char* presetYes);
    std::optional<std::string> ReadAnswer(PopupKind kind, const std::string& shown);
    void OnInput();
    void DeliverInput();
    void Finish(Prompt& prompt, std::optional<std::string> answer, const char* end);

    void Follow();
    void StartWatch(const TransferFigures& figures, uint32_t now);
    void EndWatch();

    void PrintLine(const std::string& text, const char* suffix = "");
    void EndOpenLine();
    void ShowPrompt();
    void DrawProgress();
    std::string ComposeProgress() const;
    void AppendClean(const std::string& text);
    void Flush();

    CommandLine m_cmd;
    ConsoleIo m_io;
    bool m_bInputIsTty = false;

    // The window's texts as last rendered.
    std::string m_strAddress;
    std::string m_strStatus;
    std::string m_strPass;

    // The transfer being watched, read from the engine at a human rate.
    std::function<TransferFigures()> m_figureSource;
    bool m_bWatching = false;
    bool m_bSending = false;
    TransferFigures m_last;  // the latest reading
    uint64_t m_nMoved = 0;   // since the start of the watch
    RateWindow m_rate;
    std::string m_strSavedPath;
    QTimer m_sampleTimer;
    bool m_bProgressOnLine = false;  // the progress line stands unfinished on the terminal

    Prompt* m_pPrompt = nullptr;  // the innermost open question
    bool m_bPromptOnLine = false;
    std::string m_strInput;  // read but not yet answered
    bool m_bInputEnded = false;
    std::unique_ptr<QSocketNotifier> m_notifier;

    bool m_bConfirmNext = false;
    QObject m_context;  // receiver of queued calls, so none outlives the view

    std::string m_line;  // output buffer, reused
};

}  // namespace kv
