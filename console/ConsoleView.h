#pragma once
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "options/CommandLine.h"
#include "platform/Clock.h"
#include "session/View.h"

class QSocketNotifier;

namespace kv {

// Where the console reads and writes; tests put pipes, a string stream and a stepped clock here.
struct ConsoleIo {
    std::ostream* pOut;
    int nInputFd;
    // Questions are asked and the progress line is drawn only on a terminal.
    bool bTerminal;
    // The terminal whose width bounds the progress line, or -1 for no bound.
    int nWidthFd;
    ClockFn clock;

    // stderr, stdin, and a terminal when both are one.
    static ConsoleIo Standard();
};

// The view of the console front end: lines on the output for boxes and status changes, a
// progress line redrawn in place on a terminal, questions answered on the terminal or by the
// command line's options.
class ConsoleView : public CView {
  public:
    explicit ConsoleView(const CommandLine& cmd, ConsoleIo io = ConsoleIo::Standard());
    ~ConsoleView() override;

    // The next question, if asked before control returns to the event loop, is answered Yes.
    // A signal that stands for a confirmed Exit sets this just before it calls the Exit command.
    void ConfirmNextQuestion();

    void Render(const DialogModel& model) override;
    std::string ReadAddress() override { return m_strAddress; }
    void ShowWindow() override {}
    bool IsMinimized() override { return false; }
    void MessageBox(const std::string& text, BoxIcon icon) override;
    bool AskYesNo(const std::string& text) override;
    std::optional<std::string> AskOpenFile(const std::string& title) override;
    std::optional<std::string> AskSaveFile(const std::string& initialName) override;
    std::optional<OptionsValues> RunOptions(const OptionsValues& current) override;
    void ShowAbout() override;
    std::optional<std::string> ActivePopupTitle() override;
    void CancelPopup() override;
    void SetClipboard(const std::string& text) override;
    void PlaySound(const std::string&) override {}
    void StatsTick() override;

  private:
    struct Prompt;

    bool Ask(const char* title, const std::string& text, const char* presetYes);
    std::optional<std::string> ReadAnswer(const char* title, const std::string& shown);
    void OnInput();
    void DeliverInput();
    void Finish(Prompt& prompt, std::optional<std::string> answer, const char* end);

    void PrintLine(const std::string& text, const char* suffix = "");
    void EndOpenLine();
    void ShowPrompt();
    void DrawProgressSoon();
    void DrawProgress(uint32_t now);
    bool AppendStats();
    void AppendClean(const std::string& text);
    void Flush();

    CommandLine m_cmd;
    ConsoleIo m_io;
    bool m_bInputIsTty = false;

    // The window's texts as last rendered.
    std::string m_strAddress;
    std::string m_strStatus;
    std::string m_strPass;
    std::string m_strPercent;
    std::string m_strBytes;
    std::string m_strEta;

    bool m_bProgressDirty = false;   // statistics changed since the progress line was drawn
    bool m_bProgressOnLine = false;  // the progress line stands unfinished on the terminal
    bool m_bDrawnOnce = false;
    uint32_t m_dwLastDraw = 0;
    QTimer m_progressTimer;

    Prompt* m_pPrompt = nullptr;  // the innermost open question
    bool m_bPromptOnLine = false;
    std::string m_strInput;  // read but not yet answered
    bool m_bInputEnded = false;
    std::unique_ptr<QSocketNotifier> m_notifier;

    bool m_bConfirmNext = false;
    QObject m_context;  // receiver of queued calls, so none outlives the view

    std::string m_line;  // output buffer, reused so that redraws do not allocate
};

}  // namespace kv
