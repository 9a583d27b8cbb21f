/*
 * Drives kv::ConsoleView without an engine, a keyboard or a real terminal and compares the exact
 * text it prints. The fixture plays the other sides: a dialog model and transfer figures stand for
 * the engine, a pipe for the keyboard, a counter for the clock and two string streams for the
 * outputs. A test changes the figures or the model, then calls Render or Tick, and lets the event
 * loop run where the view puts work off. A question runs the event loop until it is answered, so
 * tests that act during one queue a timer before asking.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "console/ConsoleView.h"
#include "tests/QtApp.h"

namespace {

namespace fs = std::filesystem;

// The variable exists for its initialiser, which registers the environment before main runs the
// tests. GoogleTest owns the object and deletes it. Timers and processEvents in the tests below
// need the application object it is given as type.
const auto* const g_qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment<QCoreApplication>);

// The rate and times in these texts differ from what the tests expect, 100.00 K/s here against
// 1.00 MB/s there, so a progress line copied from the dialog instead of worked out from the
// figures would fail.
kv::DialogModel Transferring() {
    kv::DialogModel model;
    model.strStatus = "Receiving file a.bin...";
    model.controls[IDC_PASS].strCaption = "Pass 1...";
    model.strPercent = "33% complete";
    model.strBytes = "bytes transferred: 976K of 2929K (100.00 K/s)";
    model.strEta = "eta: 0h 4m 10s, elapsed: 0h 2m 5s";
    return model;
}

// Goes back to the first column and erases to the end of the line, which is how a progress line is
// wiped before something else is drawn in its place.
const std::string CLEAR = "\r\x1b[K";

// The streams, figures and clock live here and the view reaches them through pointers and
// callbacks, so a view must not outlive its fixture. The tests keep it in a local variable.
class ConsoleViewTest : public ::testing::Test {
  protected:
    // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
    // allow.
    ConsoleViewTest() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        m_fdIn = fds[0];
        m_fdFeed = fds[1];
        // A writable array, since mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/console_view_test.XXXXXX";
        m_dir = ::mkdtemp(dir);
        m_guard.setSingleShot(true);
        // The answer is read when the timer fires, not when it is connected, so GuardWith can set
        // it later.
        QObject::connect(&m_guard, &QTimer::timeout, [this] { Feed(m_strGuard); });
    }
    ~ConsoleViewTest() override {
        ::close(m_fdIn);
        // Does nothing if the test has already closed its end, so the descriptor is not closed
        // twice.
        CloseFeed();
        fs::remove_all(m_dir);
    }

    // Builds a view on the fixture's streams, pipe and clock. Set m_cmd before the call, as the
    // tests do when options matter.
    std::unique_ptr<kv::ConsoleView> MakeView(bool terminal) {
        // The values are given by position. One argument sets both terminal flags, so no test here
        // covers a console with just one of them.
        kv::ConsoleIo io{
            &m_out, &m_result, m_fdIn, terminal, terminal, -1, [this] { return m_now; }};
        auto view = std::make_unique<kv::ConsoleView>(m_cmd, io);
        // Hands out a copy of the figures as they are at the moment of the call, so a test can
        // change m_figures between readings without building a new view.
        view->SetFigureSource([this] { return m_figures; });
        return view;
    }
    // The engine enters a transfer state and shows its status; the view reads the figures
    // once control is back in the event loop.
    void EnterState(kv::ConsoleView& view, const std::string& status, bool active) {
        // The figures change before Render, so a reading asked for by the new status finds the new
        // state. The events are left to the caller: the case of an engine gone unread depends on
        // their not having run.
        m_figures.bActive = active;
        m_model.strStatus = status;
        view.Render(m_model);
    }
    // Starts a transfer in either direction. The status text says "Receiving" even when sending is
    // true, so a summary that reads "Sent" must take the direction from the figures.
    void StartReceiving(kv::ConsoleView& view, uint32_t size, bool sending = false) {
        // Clears the counts of an earlier transfer, as several tests start more than one.
        m_figures = {};
        m_figures.bActive = true;
        m_figures.bSending = sending;
        m_figures.nFileSize = size;
        m_figures.nPass = 1;
        // A sender has no partial file, which is why its summary ends without a "kept" part.
        if (!sending) m_figures.strKeptPath = m_dir + "/.a.bin.kvpart";
        m_model = Transferring();
        view.Render(m_model);
        // Lets the view take its first reading before the test moves the figures on. On a terminal
        // this also draws the first progress line.
        QCoreApplication::processEvents();
    }
    // The transfer moves on by some bytes in some time, and the view's timer fires.
    void Advance(kv::ConsoleView& view, uint32_t bytes, uint32_t ms) {
        // Time moves before Tick, so the view sees the new bytes and the new time together. A call
        // with 100000 bytes and 200 ms is a pace of 0.50 MB/s.
        m_now += ms;
        m_figures.nBytesDone += bytes;
        m_figures.nBytesMoved += bytes;
        // Milliseconds become microseconds, 200 giving 200000. The product is widened to 64 bits
        // first, since 32 bits would overflow after about 71 minutes.
        m_figures.nDataUs += uint64_t{ms} * 1000;
        view.Tick();
    }
    // Text may be written before a question is asked; it waits in the pipe. The tests write a few
    // bytes at a time, far less than a pipe holds, so the write does not block. A failed assertion
    // returns from this function, not from the test.
    void Feed(const std::string& text) {
        ASSERT_EQ(::write(m_fdFeed, text.data(), text.size()), ssize_t(text.size()));
    }
    // Closing the writing end makes the view read an end of input. The -1 makes a second call
    // harmless.
    void CloseFeed() {
        if (m_fdFeed >= 0) ::close(m_fdFeed);
        m_fdFeed = -1;
    }
    // Ends a question the view should have ended by itself with an answer the test does not
    // expect, so that a broken view fails instead of hanging.
    void GuardWith(const std::string& answer) {
        // The answer must be the opposite of what the test expects, otherwise a view that failed
        // to end the question would pass after the delay.
        m_strGuard = answer;
        m_guard.start(20000);
    }
    // Holds what was printed since the stream was last emptied with m_out.str("").
    std::string Output() const { return m_out.str(); }
    std::string MakeFile(const std::string& name) {
        std::string path = m_dir + "/" + name;
        std::ofstream(path) << "old";
        return path;
    }

    kv::CommandLine m_cmd;
    std::ostringstream m_out;
    // Kept apart from m_out because a script reads just this one: the path of a received file goes
    // here and messages do not.
    std::ostringstream m_result;
    kv::TransferFigures m_figures;
    // Kept between renders, so a test that changes one text leaves the others as the view last saw
    // them.
    kv::DialogModel m_model;
    int m_fdIn = -1;
    int m_fdFeed = -1;
    // Milliseconds, moved by Advance alone, so rates and times in the expected texts do not depend
    // on how fast the test runs.
    uint32_t m_now = 1000;
    std::string m_dir;
    QTimer m_guard;
    std::string m_strGuard;
};

struct TextCase {
    std::string text;
    std::string line;
};

TEST_F(ConsoleViewTest, MessageBoxPrintsTheTextOnOneLine) {
    const TextCase cases[] = {
        {"File received.", "File received.\n"},
        {"Connection closed by remote site! Transfer terminated.",
         "Connection closed by remote site! Transfer terminated.\n"},
        {"line one\nline two", "line one line two\n"},
        {"evil\x1b]0;title\a\r.bin", "evil?]0;title??.bin\n"},
    };
    for (const auto& c : cases) {
        m_out.str("");
        MakeView(false)->MessageBox(c.text, kv::BoxIcon::Information);
        EXPECT_EQ(Output(), c.line) << c.text;
    }
}

// Render gets the whole model each time, so the view has to remember what it printed and compare.
// Defaults, an empty status and the caption "Stats:" print nothing, and neither does a second
// render of the same model.
TEST_F(ConsoleViewTest, StatusAndPassCaptionArePrintedOncePerChange) {
    auto view = MakeView(false);
    kv::DialogModel model;
    view->Render(model);  // the template's texts: nothing pushed yet
    model.strStatus = "";
    view->Render(model);
    model.strStatus = "Ready.. listening at 10.0.0.1 : 25999";
    model.controls[IDC_PASS].strCaption = "Stats:";
    view->Render(model);
    view->Render(model);
    model.strStatus = "Receiving file a.bin...";
    view->Render(model);
    model.controls[IDC_PASS].strCaption = "Pass 1...";
    view->Render(model);
    view->Render(model);
    model.controls[IDC_PASS].strCaption = "Pass 1 complete";
    view->Render(model);
    // A status that goes on from the one shown: only what it adds, on a line of its own.
    model.strStatus = "Receiving file a.bin... Resuming: 1.00 MiB of 2.00 MiB already here";
    view->Render(model);
    // The shorter status does not go on from the longer one, so it is printed again in full.
    model.strStatus = "Receiving file a.bin...";
    view->Render(model);
    EXPECT_EQ(Output(),
              "Ready.. listening at 10.0.0.1 : 25999\n"
              "Receiving file a.bin...\n"
              "Pass 1...\n"
              "Pass 1 complete\n"
              "Resuming: 1.00 MiB of 2.00 MiB already here\n"
              "Receiving file a.bin...\n");
}

// Five steps of 200000 bytes in 200 ms make 1000000 bytes in one second: 976.6 KiB, 33% of
// 3000000, at 1.00 MB/s. The other 2000000 bytes take 2 seconds at that pace. Sizes count in units
// of 1024 and rates in units of 1000.
TEST_F(ConsoleViewTest, StatsTickPrintsTheProgressLineWithoutATerminal) {
    auto view = MakeView(false);
    StartReceiving(*view, 3000000);
    for (int i = 0; i < 5; ++i) Advance(*view, 200000, 200);
    EXPECT_EQ(Output(), "Receiving file a.bin...\nPass 1...\n");  // nothing between ticks
    m_out.str("");
    view->StatsTick();
    EXPECT_EQ(Output(), "  976.6 KiB of 2.86 MiB   33%     1.00 MB/s  eta 0:00:02\n");

    // A terminal has its progress line redrawn by Tick, so the statistics tick must add nothing
    // there.
    auto terminal = MakeView(true);
    StartReceiving(*terminal, 3000000);
    m_out.str("");
    terminal->StatsTick();
    EXPECT_EQ(Output(), "");
}

// Before any bytes have moved there is no pace to divide by, so the time left shows as dashes.
// After 100000 bytes in 200 ms, 2900000 remain at 500000 a second, 5.8 seconds, shown as 6.
TEST_F(ConsoleViewTest, ProgressLineIsRedrawnInPlaceWithTheRateOfTheLastSeconds) {
    auto view = MakeView(true);
    StartReceiving(*view, 3000000);
    EXPECT_EQ(Output(), "Receiving file a.bin...\nPass 1...\n" + CLEAR +
                            "        0 B of 2.86 MiB    0%     0.00 MB/s  eta -:--:--");
    m_out.str("");
    Advance(*view, 100000, 200);
    EXPECT_EQ(Output(), CLEAR + "   97.7 KiB of 2.86 MiB    3%     0.50 MB/s  eta 0:00:06");
    // Faster now: after a few seconds only the new pace counts.
    for (int i = 0; i < 15; ++i) Advance(*view, 50000, 200);
    m_out.str("");
    // The total is now 900000 bytes, 878.9 KiB. The last steps run at 50000 bytes per 200 ms, 0.25
    // MB/s, which leaves 8.4 seconds for 2100000 bytes. An average over all 3.4 seconds would show
    // 0.26, so the fast first step must have dropped out.
    Advance(*view, 50000, 200);
    EXPECT_EQ(Output(), CLEAR + "  878.9 KiB of 2.86 MiB   30%     0.25 MB/s  eta 0:00:08");
}

// A new line wipes the progress line, takes its place and is followed by a fresh copy below it.
// Without the wipe, the remains of the longer progress text would stay behind the new words.
TEST_F(ConsoleViewTest, LinesPrintedDuringTheTransferGoAboveTheProgressLine) {
    auto view = MakeView(true);
    StartReceiving(*view, 3000000);
    Advance(*view, 1000000, 1000);
    m_out.str("");
    m_model.controls[IDC_PASS].strCaption = "Pass 1 complete";
    view->Render(m_model);
    m_figures.nPass = 2;
    m_model.controls[IDC_PASS].strCaption = "Pass 2...";
    view->Render(m_model);
    // The clock and the byte counts stand still between the two renders, so both copies are the
    // same.
    const std::string progress = "  976.6 KiB of 2.86 MiB   33%     1.00 MB/s  eta 0:00:02";
    EXPECT_EQ(Output(), CLEAR + "Pass 1 complete\n" + CLEAR + progress + CLEAR + "Pass 2...\n" +
                            CLEAR + progress);
}

// How a transfer is left. With Boxes the engine shows a new state and the view can read its
// figures. With EngineGoes the source of figures vanishes during the transfer, and with
// EngineGoesUnread it vanishes after the new state is shown but before the event loop runs. With
// SendFileClosed the figures are back at their defaults when the view reads them.
enum class After { Boxes, EngineGoes, EngineGoesUnread, SendFileClosed };

struct SummaryCase {
    const char* name;
    bool bSending;
    std::vector<std::string> boxes;  // shown after the transfer state is left
    bool bComplete;                  // what the engine says of the file
    After after;
    // Compared with the end of the output, since the lines of the boxes may come before it.
    std::string summary;
    bool bPath;  // the received file's path goes to the script's output
};

// The summary has to be right even when the engine's last reading is late, empty or gone, so the
// view must fall back on figures it read earlier. It is checked with and without a terminal.
TEST_F(ConsoleViewTest, EndOfTransferPrintsOneSummaryLineAndThePathForAScript) {
    const std::string received = "File received.";
    // Fifteen steps of 200000 bytes in 200 ms make 3000000 bytes, 2.86 MiB, in 3 seconds. The case
    // with a third pass spells its text out instead.
    const std::string took = " after 0:00:03.00, 1.00 MB/s average, 2 passes";
    const std::string kept = "; kept " + m_dir + "/.a.bin.kvpart (2.86 MiB) to resume\n";
    const SummaryCase cases[] = {
        {"received",
         false,
         {received},
         true,
         After::Boxes,
         "Received 2.86 MiB in 0:00:03.00, 1.00 MB/s average, 2 passes\n",
         true},
        {"sent",
         true,
         {"File send complete. efficiency: %97"},
         true,
         After::Boxes,
         "Sent 2.86 MiB in 0:00:03.00, 1.00 MB/s average, 2 passes\n",
         false},
        {"closed by the peer",
         false,
         {"Connection closed by remote site! Transfer terminated."},
         false,
         After::Boxes,
         "Stopped at 2.86 MiB of 2.86 MiB" + took + kept,
         false},
        // The engine's word counts, not a box's text.
        {"a completion box alone",
         false,
         {received},
         false,
         After::Boxes,
         "Stopped at 2.86 MiB of 2.86 MiB" + took + kept,
         false},
        {"engine gone",
         false,
         {},
         false,
         After::EngineGoes,
         "Stopped at 2.86 MiB of 2.86 MiB" + took + kept,
         false},
        // It left the transfer and went before the reading its new state asked for.
        {"engine gone unread",
         false,
         {},
         false,
         After::EngineGoesUnread,
         "Stopped at 2.86 MiB of 2.86 MiB after 0:00:03.00, 1.00 MB/s average, 3 passes" + kept,
         false},
        // A shutdown closes the file being sent: the engine's reading is no longer of it.
        {"send file closed",
         true,
         {"Could not open send file!"},
         false,
         After::SendFileClosed,
         "Stopped at 2.86 MiB of 2.86 MiB" + took + "\n",
         false},
    };
    for (bool terminal : {false, true}) {
        for (const auto& c : cases) {
            m_out.str("");
            m_result.str("");
            // Keeps AskSaveFile from asking a question, which would wait for input when the view
            // has a terminal.
            m_cmd.bOverwrite = true;
            m_cmd.strSaveDir = m_dir;
            auto view = MakeView(terminal);
            // The path printed for a script comes from this answer; the figures set in this test
            // hold just the path of the partial file.
            if (!c.bSending) view->AskSaveFile("a.bin");
            StartReceiving(*view, 3000000, c.bSending);
            // The transfer started with pass 1, so the "2 passes" of the summary must come from a
            // reading made during the steps below.
            m_figures.nPass = 2;
            for (int i = 0; i < 15; ++i) Advance(*view, 200000, 200);
            m_out.str("");
            if (c.after == After::EngineGoesUnread) {
                // No Tick follows this change, yet the summary must say 3 passes. The view
                // therefore has to read the figures once more before it lets go of their source.
                m_figures.nPass = 3;
                EnterState(*view, "Waiting...", false);
            }
            if (c.after == After::EngineGoes || c.after == After::EngineGoesUnread) {
                // An empty function stands for an engine that no longer exists; the view must not
                // call it.
                view->SetFigureSource({});
            } else {
                m_figures.bComplete = c.bComplete;
                // Sizes and counts are lost with this, so a summary built from the new reading
                // would not show 2.86 MiB.
                if (c.after == After::SendFileClosed) m_figures = {};
                EnterState(*view, "Closing comms...", false);
                for (const auto& box : c.boxes) view->MessageBox(box, kv::BoxIcon::Information);
                // The boxes are shown before the view gets its turn in the event loop, so a box
                // that says "File received." comes ahead of the engine's own word.
                QCoreApplication::processEvents();
            }
            std::string out = Output();
            EXPECT_TRUE(out.ends_with(c.summary)) << c.name << terminal << "\n" << out;
            EXPECT_EQ(m_result.str(), c.bPath ? m_dir + "/a.bin\n" : "") << c.name;
            // Printed once; the progress line is not drawn again.
            m_out.str("");
            view->Tick();
            view->StatsTick();
            QCoreApplication::processEvents();
            EXPECT_EQ(Output(), "") << c.name;
        }
    }
}

struct AnswerCase {
    std::string input;
    bool bCloseInput;
    bool bYes;
};

// Blanks around the answer and its case do not matter, but the word must be y or yes in full:
// "yesterday" counts as No, and so does an empty line. An answer cut off by the end of input still
// counts, while an end without text means No.
TEST_F(ConsoleViewTest, TerminalQuestionIsAnsweredFromInput) {
    const AnswerCase cases[] = {
        {"y\n", false, true},  {"yes\n", false, true}, {" Y \r\n", false, true},
        {"n\n", false, false}, {"\n", false, false},   {"yesterday\n", false, false},
        {"y", true, true},     {"", true, false},
    };
    for (const auto& c : cases) {
        m_out.str("");
        auto view = MakeView(true);
        // Written before the question, because AskYesNo does not return until it has an answer.
        Feed(c.input);
        if (c.bCloseInput) CloseFeed();
        EXPECT_EQ(view->AskYesNo("Are you sure you want to exit?"), c.bYes) << c.input;
        // Searching backwards from position 0 can match just at the start, so this checks how the
        // output begins.
        EXPECT_EQ(Output().rfind("Are you sure you want to exit? [y/N] ", 0), 0u) << Output();
        EXPECT_EQ(view->ActivePopup(), kv::PopupKind::None);
        if (c.bCloseInput) {
            // An ended input answers every later question No at once.
            EXPECT_FALSE(view->AskYesNo("Are you sure you want to exit?"));
            ::close(m_fdIn);
            // The old pipe stays at its end for good, so the next row needs a new one. The view of
            // this row asks nothing more and is destroyed before that row begins.
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            m_fdIn = fds[0];
            m_fdFeed = fds[1];
        }
    }
}

// Both lines may arrive in a single read, so the view has to keep what follows the first line
// break for the next question.
TEST_F(ConsoleViewTest, LinesTypedAheadAnswerLaterQuestionsInOrder) {
    auto view = MakeView(true);
    Feed("n\ny\n");
    EXPECT_FALSE(view->AskYesNo("first?"));
    EXPECT_TRUE(view->AskYesNo("second?"));
}

// The timer fires inside the event loop of the outer question, and both answers arrive together.
// The inner question must take "y" and leave "n" to the outer one; the other way round both checks
// would fail.
TEST_F(ConsoleViewTest, NestedQuestionTakesInputFirstThenTheOuterOne) {
    auto view = MakeView(true);
    std::optional<bool> inner;
    kv::PopupKind kindInside = kv::PopupKind::None;
    QTimer::singleShot(0, [&] {
        Feed("y\nn\n");
        kindInside = view->ActivePopup();
        inner = view->AskYesNo("inner?");
    });
    EXPECT_FALSE(view->AskYesNo("outer?"));
    EXPECT_EQ(inner, true);
    EXPECT_EQ(kindInside, kv::PopupKind::Question);
}

struct NoTerminalCase {
    bool bAcceptAll;
    bool bOffer;           // asked as a peer's offer, not as a question of that text
    std::string question;  // when not an offer
    bool bYes;
    std::string line;
};

// Without a terminal nobody can answer, so the question is printed with its answer and the reason
// for it, and no input is awaited. The offer and the plain question have the same text here, so
// what decides is which method was called.
TEST_F(ConsoleViewTest, WithoutATerminalOnlyTheOptionsSayYes) {
    const std::string incoming =
        "Incoming file:\nDo you want to receive: a.bin (5 bytes), from 127.0.0.1 ?";
    const std::string incomingLine =
        "Incoming file: Do you want to receive: a.bin (5 bytes), from 127.0.0.1 ? [y/N] ";
    const NoTerminalCase cases[] = {
        {false, true, "", false, incomingLine + "no (no terminal)\n"},
        {true, true, "", true, incomingLine + "yes (/acceptall)\n"},
        // /acceptall answers offers, not whatever question reads like one.
        {true, false, incoming, false, incomingLine + "no (no terminal)\n"},
        {true, false, "Are you sure you want to exit?", false,
         "Are you sure you want to exit? [y/N] no (no terminal)\n"},
    };
    for (const auto& c : cases) {
        m_out.str("");
        m_cmd.bAcceptAll = c.bAcceptAll;
        auto view = MakeView(false);
        bool yes =
            c.bOffer ? view->AskOffer("a.bin", 5, "127.0.0.1", "", "") : view->AskYesNo(c.question);
        EXPECT_EQ(yes, c.bYes) << c.line;
        EXPECT_EQ(Output(), c.line);
    }
}

// An interrupt has already said that the session should end, so the question that follows is
// answered Yes and its text is not printed. The guard would answer "n", which makes a view that
// still asks fail.
TEST_F(ConsoleViewTest, InterruptSaysSoAndAnswersTheExitQuestionUnasked) {
    for (bool terminal : {false, true}) {
        m_out.str("");
        auto view = MakeView(terminal);
        GuardWith("n\n");
        view->Interrupt();
        EXPECT_TRUE(view->AskYesNo("Are you sure you want to exit?")) << terminal;
        // Stopped so that its text cannot land in the pipe during a later question.
        m_guard.stop();
        EXPECT_EQ(Output(), "Interrupted: closing the session...\n") << terminal;
    }
    // Only the next question, and only before the event loop runs again.
    auto view = MakeView(false);
    view->Interrupt();
    EXPECT_TRUE(view->AskYesNo("Are you sure you want to exit?"));
    // The first question has used up the interrupt, so this one gets the usual No of a console
    // without a terminal.
    EXPECT_FALSE(view->AskYesNo("Are you sure you want to exit?"));
    view->Interrupt();
    // One turn of the event loop ends the effect. An interrupt that led to no question must not
    // answer some unrelated one later.
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->AskYesNo("Are you sure you want to exit?"));
}

TEST_F(ConsoleViewTest, CancelPopupEndsTheQuestionAsNo) {
    auto view = MakeView(true);
    GuardWith("y\n");
    kv::PopupKind kind = kv::PopupKind::None;
    // Runs once the question below has entered its event loop, the one moment when there is a
    // popup to cancel.
    QTimer::singleShot(0, [&] {
        kind = view->ActivePopup();
        view->CancelPopup();
        // Queued like a posted command: the question is still open here.
        EXPECT_EQ(view->ActivePopup(), kv::PopupKind::Question);
    });
    EXPECT_FALSE(view->AskYesNo("Are you sure you want to cancel the current operation?"));
    EXPECT_EQ(kind, kv::PopupKind::Question);
    EXPECT_EQ(view->ActivePopup(), kv::PopupKind::None);
    EXPECT_TRUE(Output().ends_with("[y/N] (cancelled)\n")) << Output();

    // A cancel with no question open does nothing, now or later.
    view->CancelPopup();
    // Gives a cancel queued by mistake the chance to run now. If it were kept instead, it would
    // end the next question as No.
    QCoreApplication::processEvents();
    Feed("y\n");
    EXPECT_TRUE(view->AskYesNo("again?"));
}

// A message that arrives in the middle ends the line of the question first, then the question is
// printed again below it. The answer is written behind the second copy, so the output reads as a
// complete exchange.
TEST_F(ConsoleViewTest, LinesPrintedDuringAQuestionKeepTheQuestionShown) {
    auto view = MakeView(true);
    QTimer::singleShot(0, [&] {
        view->MessageBox("Connection closed by remote site! Transfer terminated.",
                         kv::BoxIcon::None);
        Feed("n\n");
    });
    EXPECT_FALSE(view->AskYesNo("Receive?"));
    EXPECT_EQ(Output(),
              "Receive? [y/N] \n"
              "Connection closed by remote site! Transfer terminated.\n"
              "Receive? [y/N] n\n");
}

struct SaveCase {
    bool bExists;
    bool bOverwrite;
    bool bTerminal;
    std::string input;
    bool bSaved;
};

// A new file needs no question, and neither does an existing one with the overwrite option.
// Otherwise an existing file is replaced only after a Yes on a terminal, and without a terminal it
// is left alone.
TEST_F(ConsoleViewTest, AskSaveFileJoinsTheSaveDirectoryAndGuardsExistingFiles) {
    const SaveCase cases[] = {
        {false, false, false, "", true},   {false, false, true, "", true},
        {true, true, false, "", true},     {true, true, true, "", true},
        {true, false, false, "", false},   {true, false, true, "y\n", true},
        {true, false, true, "n\n", false},
    };
    m_cmd.strSaveDir = m_dir;
    for (const auto& c : cases) {
        std::string path = m_dir + "/a.bin";
        // Takes away the file an earlier row made, so bExists alone decides; removing a file that
        // is not there is no error.
        fs::remove(path);
        if (c.bExists) MakeFile("a.bin");
        m_cmd.bOverwrite = c.bOverwrite;
        m_out.str("");
        auto view = MakeView(c.bTerminal);
        Feed(c.input);
        auto saved = view->AskSaveFile("a.bin");
        EXPECT_EQ(saved, c.bSaved ? std::optional(path) : std::nullopt)
            << c.bExists << c.bOverwrite << c.bTerminal << c.input;
        // The path is shown in refused rows as well, so the user can tell which file was meant.
        EXPECT_NE(Output().find(path), std::string::npos) << Output();
    }
}

// The working directory belongs to the whole process, so it is put back before the check. The
// result must be a full path, valid after the directory changes again.
TEST_F(ConsoleViewTest, AskSaveFileDefaultsToTheWorkingDirectory) {
    auto cwd = fs::current_path();
    fs::current_path(m_dir);
    auto saved = MakeView(false)->AskSaveFile("b.bin");
    fs::current_path(cwd);
    EXPECT_EQ(saved, m_dir + "/b.bin");
}

// The name comes from the other side, so it must be a plain name inside the save directory: a
// path, "..", an empty name and the name of a directory are refused, and so is a save directory
// that does not exist.
TEST_F(ConsoleViewTest, AskSaveFileRefusesNamesAndPlacesItCannotUse) {
    fs::create_directory(m_dir + "/sub");
    const std::pair<std::string, std::string> cases[] = {
        {"../escape", m_dir}, {"..", m_dir},  {"a/b", m_dir},
        {"", m_dir},          {"sub", m_dir}, {"a.bin", m_dir + "/missing"},
    };
    // With overwriting allowed, a refusal below cannot come from the check for existing files.
    m_cmd.bOverwrite = true;
    for (const auto& [name, dir] : cases) {
        m_cmd.strSaveDir = dir;
        m_out.str("");
        EXPECT_EQ(MakeView(false)->AskSaveFile(name), std::nullopt) << name << " in " << dir;
        EXPECT_TRUE(Output().starts_with("Not saving")) << Output();
    }
}

// The question reports SaveAs instead of Question, because the caller asked for a place to save.
// Cancelling it gives no path, as a No would, although the guard would have said Yes.
TEST_F(ConsoleViewTest, OverwriteQuestionIsTheSaveAsPopupAndCanBeCancelled) {
    MakeFile("a.bin");
    m_cmd.strSaveDir = m_dir;
    auto view = MakeView(true);
    GuardWith("y\n");
    kv::PopupKind kind = kv::PopupKind::None;
    QTimer::singleShot(0, [&] {
        kind = view->ActivePopup();
        view->CancelPopup();
    });
    EXPECT_EQ(view->AskSaveFile("a.bin"), std::nullopt);
    EXPECT_EQ(kind, kv::PopupKind::SaveAs);
}

// The whole line is one path, blanks included, and an empty line chooses nothing. Without a
// terminal the list is empty at once; nothing is written to the pipe for that call.
TEST_F(ConsoleViewTest, AskOpenFilesReadsAPathOnATerminal) {
    using Paths = std::vector<std::string>;
    const std::pair<std::string, Paths> cases[] = {
        {"/data/my file.bin\n", {"/data/my file.bin"}},
        {"\n", {}},
    };
    for (const auto& [input, paths] : cases) {
        auto view = MakeView(true);
        Feed(input);
        EXPECT_EQ(view->AskOpenFiles("Select file to send"), paths) << input;
    }
    EXPECT_TRUE(MakeView(false)->AskOpenFiles("Select file to send").empty());
}

// RunOptions returns no values, which leaves the options unchanged. The clipboard text is printed
// so that it can be copied by hand, and the sound adds nothing to the output. The libsodium
// version comes from the header this test is compiled with.
TEST_F(ConsoleViewTest, WindowOnlyCommandsSayWhatTheConsoleDoesInstead) {
    auto view = MakeView(false);
    EXPECT_EQ(view->RunOptions(OptionsValues{}), std::nullopt);
    view->ShowAbout();
    view->SetClipboard("10.0.0.1:25999");
    view->PlaySound("/nonexistent.wx");
    EXPECT_FALSE(view->IsMinimized());
    EXPECT_EQ(Output(),
              "Options are given on the command line: /packet:N, /rate:full|auto|K, /tcp.\n"
              "Kestrovan Version 1.0\n"
              "Sealed with libsodium " SODIUM_VERSION_STRING
              "\n"
              "10.0.0.1:25999\n");
}

// The console has no address field to type in, so the address is the one from the last rendered
// model.
TEST_F(ConsoleViewTest, ReadAddressGivesTheRenderedAddress) {
    auto view = MakeView(false);
    kv::DialogModel model;
    model.strAddress = "10.0.0.2:2000";
    view->Render(model);
    EXPECT_EQ(view->ReadAddress(), "10.0.0.2:2000");
}

}  // namespace
