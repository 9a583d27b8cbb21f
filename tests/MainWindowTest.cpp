/*
 * Drives the real main window on a live Qt application and checks it against its template, the
 * model it is given and the commands it gives back. The control template supplies the expected
 * place, kind, text and tab order, converted from dialog units to pixels by the desktop layout.
 * Tests pass a model to Render and read the result from the widgets, or send mouse and key input
 * and read the recorder's counts. The fixture builds a new window and recorder for each test, but
 * a test that renders several times does so on one window, so what an earlier render left behind
 * matters.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTest>
#include <memory>

#include "options/Stats.h"
#include "tests/QtApp.h"
#include "tests/WidgetKinds.h"
#include "ui/MainWindow.h"

namespace {

using kv::ControlKind;
using kv::ControlTemplate;
using kv::MainWindow;

// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest owns the object from then on and deletes it; the pointer must not be deleted here.
const auto* const g_qt =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment<QApplication>);

// Counts how often each command of the window was given.
struct Recorder {
    // Tests read this with operator[], which gives 0 for a command that was never given, so a
    // missing command shows up as a wrong count and not as a failed lookup.
    std::map<std::string, int> counts;

    // The names are matched to the members of WindowCommands by position alone, so a member added
    // or moved there needs the same change here. Each function keeps a pointer to this recorder,
    // which must therefore stay where it is for as long as the commands can be called.
    kv::WindowCommands Commands() {
        auto count = [this](const char* name) { return [this, name] { ++counts[name]; }; };
        return {count("sendFile"), count("reset"),    count("exit"),    count("close"),
                count("cancel"),   count("options"),  count("dblclk"),  count("about"),
                count("sound"),    count("restored"), count("newCode"), count("sendFolder")};
    }
};

// Members are constructed in the order they are declared and destroyed in reverse. The recorder
// has to stand before the window, since the window's commands write into it until the window is
// gone.
class MainWindowTest : public ::testing::Test {
  protected:
    Recorder recorder;
    MainWindow window{recorder.Commands()};
    kv::DialogLayout layout = kv::DialogLayout::Desktop();
};

TEST_F(MainWindowTest, ControlsFollowTheTemplate) {
    EXPECT_EQ(window.windowTitle(), "Kestrovan");
    EXPECT_EQ(window.size(), layout.Size(kv::MAIN_TEMPLATE));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);

    std::vector<QWidget*> tabStops;
    for (const ControlTemplate& c : kv::MAIN_TEMPLATE.controls) {
        SCOPED_TRACE(c.id);
        QWidget* widget = window.Control(c.id);
        // This has to be an ASSERT, because the lines below dereference the widget.
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(HasKind(widget, c.kind));
        EXPECT_EQ(TextOf(widget), QString::fromUtf8(c.text));
        QRect expected = layout.Map(c.x, c.y, c.w, c.h);
        // An address box is as high as its edit field; the template's height holds the list.
        if (c.kind == ControlKind::ComboBox) expected.setHeight(widget->sizeHint().height());
        EXPECT_EQ(widget->geometry(), expected);
        EXPECT_TRUE(window.rect().contains(widget->geometry()));
        // Collected in the order of the template, which makes this list the expected tab order
        // further down.
        if (c.style & kv::STYLE_TABSTOP) tabStops.push_back(widget);
    }
    // The tab order is the template's.
    std::vector<QWidget*> chain;
    // Qt's focus chain is a ring, so the walk starts after the window and ends when it comes round
    // to the window again.
    for (QWidget* w = window.nextInFocusChain(); w != &window; w = w->nextInFocusChain()) {
        // The chain also holds widgets inside a control, such as the edit field of the address
        // box, and labels that take no focus. The parent test removes the first and the focus
        // policy the second, leaving what can be compared with the template.
        if (w->parentWidget() == &window && (w->focusPolicy() & Qt::TabFocus)) chain.push_back(w);
    }
    EXPECT_EQ(chain, tabStops);
    EXPECT_TRUE(qobject_cast<QPushButton*>(window.Control(IDC_SEND))->isDefault());
    EXPECT_EQ(qobject_cast<QComboBox*>(window.Control(IDC_ADDRESS))->lineEdit()->maxLength(), 256);
}

TEST_F(MainWindowTest, DialogUnitsComeFromTheDesktopFont) {
    const QFontMetrics metrics(QApplication::font());
    // Mean width of the 52 letters. Adding 26, half of 52, rounds to the nearest pixel: a total of
    // 390 px gives 416 / 52 = 8, where plain division would give 7.
    const int average = (metrics.horizontalAdvance(QStringLiteral(
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) +
                         26) /
                        52;
    EXPECT_EQ(layout.BaseY(), metrics.height());
    // At least the letter average; wider only as far as the template texts need.
    EXPECT_GE(layout.BaseX(), average);
    // The widening for long texts has a ceiling of one and a half times the average, so one very
    // long template text cannot blow up the whole window unnoticed.
    EXPECT_LE(layout.BaseX(), average * 3 / 2);
    // Four horizontal units make one base width and eight vertical units one base height.
    EXPECT_EQ(layout.X(4), layout.BaseX());
    EXPECT_EQ(layout.Y(8), layout.BaseY());
    // The 2 and the 4 added before dividing round to the nearest pixel. With a base width of 7, a
    // width of 6 units is (42 + 2) / 4 = 11 px.
    EXPECT_EQ(layout.Map(2, 4, 6, 12),
              QRect((2 * layout.BaseX() + 2) / 4, layout.BaseY() / 2, (6 * layout.BaseX() + 2) / 4,
                    (12 * layout.BaseY() + 4) / 8));
}

TEST_F(MainWindowTest, TemplateTextsFitTheirControls) {
    for (const ControlTemplate& c : kv::MAIN_TEMPLATE.controls) {
        // Only labels are measured here, against the contents rectangle that their text is drawn
        // in. Other kinds lose room to frames and margins, which Fits works out for each kind.
        if (c.kind != ControlKind::Static) continue;
        QWidget* label = window.Control(c.id);
        EXPECT_LE(label->fontMetrics().horizontalAdvance(QString::fromUtf8(c.text)),
                  label->contentsRect().width())
            << c.text;
    }
}

// Whether text is shown whole, on one line, inside the control.
testing::AssertionResult Fits(QWidget* widget, const QString& text) {
    const int advance = widget->fontMetrics().horizontalAdvance(text);
    // Stays 0 for a widget of a kind not handled below, so that a text of any width fails there
    // and does not pass unmeasured.
    int room = 0;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        // A label can hold a shortened text. That has to be caught first, since the width measured
        // above is that of the full text and says nothing about what the label shows.
        if (label->text() != text)
            return testing::AssertionFailure() << "shown as " << label->text().toStdString();
        room = label->contentsRect().width();
    } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
        QStyleOptionGroupBox option;
        // The style decides how much of the frame the title gets, so it is asked for the
        // rectangle. The option must carry the text under test, because the style can size the
        // title's rectangle by it.
        option.initFrom(box);
        option.text = text;
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        room = box->style()
                   ->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box)
                   .width();
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
        // The margin is taken off once for each side.
        room = button->width() - 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin);
    } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        room = combo->lineEdit()->contentsRect().width() - 4;  // the edit's own side margins
    }
    if (advance <= room) return testing::AssertionSuccess();
    return testing::AssertionFailure() << advance << " px in " << room << " px";
}

TEST_F(MainWindowTest, DynamicTextsFitTheirControlsAtTheirLongest) {
    // The statistics of a 4 GiB file at 100000 K/s, and of 999 hours to go and gone.
    std::string eta, bytes, percent, longEta, unused;
    // 0xFFFFFFFF bytes are one short of 4 GiB, so whole K come to 4194303 and not 4194304, as the
    // string asserted below shows.
    kv::ComputeStats(0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 100000.0f, eta, bytes, percent);
    // This is 3599999 seconds. Times 1000 it is 3599999000, which still fits in 32 bits, where the
    // limit is 4294967295.
    const uint32_t hours999 = 999 * 3600 + 59 * 60 + 59;
    // Half of the total is done, so the time to go equals the time gone and both halves of the
    // line reach their longest together.
    kv::ComputeStats(0, hours999 * 1000, hours999, 2 * hours999, 99999.99f, longEta, unused,
                     unused);
    ASSERT_EQ(bytes, "bytes transferred: 4194303K of 4194303K (100000.00 K/s)");
    ASSERT_EQ(longEta, "eta: 999h 59m 59s, elapsed: 999h 59m 59s");
    // Which text is widest depends on the font, so an id may appear with several candidates. Each
    // is rendered and measured alone.
    const std::pair<int, std::string> texts[] = {
        {IDC_BYTES, bytes},
        {IDC_ETA, longEta},
        {IDC_PERCENT, percent},
        {IDC_STATUS, "Ready.. listening at 255.255.255.255 : 65535"},
        {IDC_STATUS, "Asking for send permission..."},
        {IDC_STATUS, "Warning: connection timeout.."},
        {IDC_STATUS, "Closing comms..."},
        {IDC_PASS, "Receiving chunk request for pass 999"},
        {IDC_PASS, "Pass 999 complete"},
        {IDC_ADDRLABEL, "Send to IP:"},
        {IDC_ADDRLABEL, "From IP:"},
        {IDC_RESET, "Reset NOW"},
        {IDC_EXIT, "Exit NOW"},
        {IDC_ADDRESS, "255.255.255.255:65535"},
    };
    window.show();
    for (const auto& [id, text] : texts) {
        SCOPED_TRACE(text);
        // A new model for each text, so that nothing from the previous round is left in it.
        kv::DialogModel model;
        model.strBytes = id == IDC_BYTES ? text : "";
        model.strEta = id == IDC_ETA ? text : "";
        model.strPercent = id == IDC_PERCENT ? text : "";
        model.strStatus = id == IDC_STATUS ? text : "";
        model.strAddress = id == IDC_ADDRESS ? text : "";
        // Captions live in the controls map, while the address has its own field. The count test
        // comes first because operator[] would add an entry for an id the model does not list.
        if (model.controls.count(id) && id != IDC_ADDRESS) model.controls[id].strCaption = text;
        window.Render(model);
        EXPECT_TRUE(Fits(window.Control(id), QString::fromStdString(text)));
    }
}

TEST_F(MainWindowTest, AStatusTooLongForItsLineKeepsBothEnds) {
    // The 300 letters in the middle make the path too long for the line, while the start and the
    // file name, which the user needs to see, stay recognisable at the ends.
    const std::string path = "/home/someone/" + std::string(300, 'd') + "/holiday-video.mkv";
    kv::DialogModel model;
    model.strStatus = "Receiving file " + path + "...";
    window.Render(model);
    auto* status = qobject_cast<QLabel*>(window.Control(IDC_STATUS));
    EXPECT_TRUE(status->text().startsWith("Receiving file /home/"));
    EXPECT_TRUE(status->text().endsWith("holiday-video.mkv..."));
    EXPECT_LE(status->fontMetrics().horizontalAdvance(status->text()),
              status->contentsRect().width());
    // The tooltip holds the full text that the label had to shorten.
    EXPECT_EQ(status->toolTip().toStdString(), model.strStatus);
    // A text that fits is shown as it is, without a tooltip.
    model.strStatus = "Waiting...";
    // Rendering on the same window shows that the earlier tooltip is taken away and not just left
    // unset.
    window.Render(model);
    EXPECT_EQ(status->text(), "Waiting...");
    EXPECT_TRUE(status->toolTip().isEmpty());
}

TEST_F(MainWindowTest, ControlsOutsideTheGroupBoxDoNotOverlap) {
    QWidget* group = window.Control(IDC_PASS);
    std::vector<QWidget*> outside;
    for (const ControlTemplate& c : kv::MAIN_TEMPLATE.controls) {
        QWidget* widget = window.Control(c.id);
        if (widget == group) continue;
        // Controls lying wholly within the group box are meant to share its area. One that lies
        // only partly inside stays in the comparison with the others.
        if (group->geometry().contains(widget->geometry())) continue;
        // Each control is compared with those gathered before it, so every pair is looked at once.
        for (QWidget* other : outside) {
            // The window stores the template id as a property on the widget, which lets the
            // message name the other control.
            EXPECT_FALSE(widget->geometry().intersects(other->geometry()))
                << c.id << " overlaps " << other->property("kvControlId").toInt();
        }
        outside.push_back(widget);
    }
}

kv::DialogModel Ready() {
    kv::DialogModel m;
    m.strStatus = "Ready.. listening at 10.0.0.2 : 25999";
    m.strBytes = m.strEta = m.strPercent = "";
    // The braces give the caption first and whether the control is enabled second.
    m.controls[IDC_PASS] = {"Stats:", false};
    m.controls[IDC_ADDRLABEL] = {"Send to IP:", true};
    return m;
}

// The figures agree with each other: 976K of 2929K is 33%, and 125 seconds for a third of the file
// leave 250, which is 4m 10s.
kv::DialogModel Receiving() {
    kv::DialogModel m = Ready();
    m.strAddress = "10.0.0.7:25999";
    m.strStatus = "Receiving file big.iso...";
    m.strBytes = "bytes transferred: 976K of 2929K (100.00 K/s)";
    m.strEta = "eta: 0h 4m 10s, elapsed: 0h 2m 5s";
    m.strPercent = "33% complete";
    m.nProgress = 33;
    m.controls[IDC_SEND].bEnabled = false;
    m.controls[IDC_ADDRESS].bEnabled = false;
    m.controls[IDC_ADDRLABEL] = {"From IP:", false};
    m.controls[IDC_PASS] = {"Pass 2...", true};
    return m;
}

// Built on Receiving, so whatever is not set here, such as the disabled Send button, carries over.
kv::DialogModel ClosingMinimised() {
    kv::DialogModel m = Receiving();
    m.strTitle = "33%-Kestrovan";
    m.controls[IDC_RESET].strCaption = "Reset NOW";
    m.controls[IDC_EXIT].bEnabled = false;
    m.controls[IDC_OPTIONS].bEnabled = false;
    return m;
}

TEST_F(MainWindowTest, RenderShowsTheModel) {
    // All four models go to one window in turn, so each render also has to undo what the last one
    // changed. The final default model follows the one with most controls disabled, and has to
    // bring them back to its own state.
    for (const kv::DialogModel& model :
         {Ready(), Receiving(), ClosingMinimised(), kv::DialogModel()}) {
        SCOPED_TRACE(model.strStatus);
        window.Render(model);
        EXPECT_EQ(window.windowTitle().toStdString(), model.strTitle);
        for (const auto& [id, state] : model.controls) {
            SCOPED_TRACE(id);
            EXPECT_EQ(window.Control(id)->isEnabled(), state.bEnabled);
            // The text of the address box is not a caption; it is compared through ReadAddress
            // below.
            if (id != IDC_ADDRESS) {
                EXPECT_EQ(TextOf(window.Control(id)).toStdString(), state.strCaption);
            }
        }
        EXPECT_EQ(TextOf(window.Control(IDC_STATUS)).toStdString(), model.strStatus);
        EXPECT_EQ(TextOf(window.Control(IDC_BYTES)).toStdString(), model.strBytes);
        EXPECT_EQ(TextOf(window.Control(IDC_ETA)).toStdString(), model.strEta);
        EXPECT_EQ(TextOf(window.Control(IDC_PERCENT)).toStdString(), model.strPercent);
        EXPECT_EQ(qobject_cast<QProgressBar*>(window.Control(IDC_PROGRESS))->value(),
                  model.nProgress);
        // None of these models has a history, so no entry can replace the address with a longer
        // one.
        EXPECT_EQ(window.ReadAddress(), model.strAddress);
    }
}

TEST_F(MainWindowTest, AFreshModelShowsTheFirstTextsOfTheTemplate) {
    // The comparison is exact, spelling and punctuation included. A change to a first text of the
    // model or template needs the same change here.
    const std::pair<int, const char*> texts[] = {
        {IDC_EXIT, "Exit"},
        {IDC_SEND, "Send File"},
        {IDC_RESET, "Reset"},
        {IDC_ADDRLABEL, "Send To IP:"},
        {IDC_STATUS, "Static"},
        {IDC_PASS, "pass state"},
        {IDC_BYTES, "bytes transfered:"},
        {IDC_ETA, "eta:,elasped:"},
        {IDC_PERCENT, "100% complete"},
        {IDC_OPTIONS, "Options"},
        {IDC_NEWCODE, "Code"},
    };
    window.Render(kv::DialogModel());
    EXPECT_EQ(window.windowTitle(), "Kestrovan");
    for (const auto& [id, text] : texts) EXPECT_EQ(TextOf(window.Control(id)), text) << id;
    EXPECT_EQ(window.ReadAddress(), "");
}

TEST_F(MainWindowTest, TextsAreShownAsPlainText) {
    kv::DialogModel model;
    // A QLabel left to detect the format itself would take this for rich text, hide the tags and
    // show the name in bold.
    model.strStatus = "Receiving file <b>a&b</b>.txt...";
    window.Render(model);
    auto* status = qobject_cast<QLabel*>(window.Control(IDC_STATUS));
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    EXPECT_EQ(status->text().toStdString(), model.strStatus);
}

TEST_F(MainWindowTest, ProgressAboveOneHundredShowsAFullBar) {
    kv::DialogModel model;
    model.nProgress = 250;
    window.Render(model);
    // QProgressBar ignores a value outside its range and keeps the old one, so the window has to
    // limit the value to 100 before setting it.
    EXPECT_EQ(qobject_cast<QProgressBar*>(window.Control(IDC_PROGRESS))->value(), 100);
}

TEST_F(MainWindowTest, AddressSelectsTheFirstHistoryEntryBeginningWithIt) {
    struct Case {
        std::string address;
        std::string shown;
        int index;
    };
    // "host" begins both the second and the third entry, and the earlier one wins. Letter case is
    // ignored, an address without a match is shown as typed with index -1, and the empty address
    // selects nothing although it begins every entry.
    const Case cases[] = {{"host", "host.example:26000", 1},
                          {"10.0", "10.0.0.5", 0},
                          {"HOST.EX", "host.example:26000", 1},
                          {"192.168.1.9", "192.168.1.9", -1},
                          {"", "", -1}};
    auto* combo = qobject_cast<QComboBox*>(window.Control(IDC_ADDRESS));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        kv::DialogModel model;
        model.history = {"10.0.0.5", "host.example:26000", "host.other"};
        model.strAddress = c.address;
        window.Render(model);
        // The window is the same for all cases, so a count still at 3 means that the history is
        // replaced and not appended at each render.
        EXPECT_EQ(combo->count(), 3);
        EXPECT_EQ(combo->currentIndex(), c.index);
        EXPECT_EQ(window.ReadAddress(), c.shown);
    }
}

TEST_F(MainWindowTest, ARenderThatKeepsTheAddressKeepsWhatTheUserTyped) {
    kv::DialogModel model;
    model.strAddress = "peer";
    window.Render(model);
    auto* combo = qobject_cast<QComboBox*>(window.Control(IDC_ADDRESS));
    // Typed into the widget only; the model still says "peer".
    combo->setEditText("typed.host:4000");
    model.strStatus = "something else";
    model.controls[IDC_RESET].strCaption = "Reset NOW";
    // The status and a caption changed but the address did not, so the edit field must be left
    // alone. Otherwise each status update would wipe out what the user is typing.
    window.Render(model);
    EXPECT_EQ(window.ReadAddress(), "typed.host:4000");
    // A new address in the model does replace the typed text.
    model.strAddress = "pushed";
    window.Render(model);
    EXPECT_EQ(window.ReadAddress(), "pushed");
}

TEST_F(MainWindowTest, DoubleClickReachesTheWindowThroughTextsOnly) {
    struct Case {
        const char* what;
        QPoint at;  // in dialog units
        int doubleClicks;
    };
    const Case cases[] = {
        {"background", {3, 3}, 1},       {"status line", {50, 84}, 1},
        {"label", {10, 10}, 1},          {"statistics text", {40, 33}, 1},
        {"group box frame", {9, 60}, 1}, {"Send File", {190, 12}, 0},
        {"Exit", {190, 80}, 0},          {"address box", {70, 10}, 0},
        {"progress bar", {30, 58}, 0},
    };
    window.show();
    // The clicks are repeated with Send disabled, because Qt can pass a disabled widget's mouse
    // events on to its parent. A double click on the greyed button must still not count as one on
    // the window.
    for (bool sendEnabled : {true, false}) {
        window.Control(IDC_SEND)->setEnabled(sendEnabled);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            recorder.counts.clear();
            const QPoint point(layout.X(c.at.x()), layout.Y(c.at.y()));
            // Finds the widget a real click would reach. childAt gives null where no child lies,
            // and then the window itself is the target.
            QWidget* target = window.childAt(point);
            if (!target) target = &window;
            // QTest sends the event straight to the widget named, so the point must be converted
            // to that widget's own coordinates.
            QTest::mouseDClick(target, Qt::LeftButton, {}, target->mapFrom(&window, point));
            EXPECT_EQ(recorder.counts["dblclk"], c.doubleClicks);
        }
    }
}

TEST_F(MainWindowTest, ButtonsKeysAndCloseBoxGiveTheirCommands) {
    window.show();
    const std::pair<int, const char*> buttons[] = {{IDC_SEND, "sendFile"},
                                                   {IDC_RESET, "reset"},
                                                   {IDC_EXIT, "exit"},
                                                   {IDC_OPTIONS, "options"},
                                                   {IDC_NEWCODE, "newCode"}};
    for (const auto& [id, command] : buttons) {
        QTest::mouseClick(window.Control(id), Qt::LeftButton);
        EXPECT_EQ(recorder.counts[command], 1) << command;
    }
    // The key goes to the window and not to a button, so Escape has to work without a button being
    // pressed.
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_EQ(recorder.counts["cancel"], 1);
    window.close();
    EXPECT_EQ(recorder.counts["close"], 1);
    EXPECT_TRUE(window.isVisible());  // the session decides when the window goes
    // The two button clicks above gave one each. A sum of 2 shows that neither Escape nor closing
    // the window also sent an exit or a file.
    EXPECT_EQ(recorder.counts["exit"] + recorder.counts["sendFile"], 2);
}

TEST_F(MainWindowTest, MenuOffersAboutSoundAndSendFolderWithShortcuts) {
    window.show();
    window.activateWindow();
    // Shortcuts only work in the active window, so without this wait the key presses below could
    // be lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const QList<QAction*> actions = window.actions();
    // An ASSERT, because the loop indexes three actions.
    ASSERT_EQ(actions.size(), 3);
    const char* const texts[] = {"&About Kestrovan...", "crazy sound..", "Send Folder..."};
    const char* const commands[] = {"about", "sound", "sendFolder"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(actions[i]->text(), texts[i]);
        // Triggering the action brings the count to 1 and its shortcut brings it to 2, so both
        // ways are shown to give the same command once.
        actions[i]->trigger();
        EXPECT_EQ(recorder.counts[commands[i]], 1);
        QTest::keySequence(&window, actions[i]->shortcut());
        EXPECT_EQ(recorder.counts[commands[i]], 2);
    }
}

TEST_F(MainWindowTest, RestoringTheWindowReportsIt) {
    window.show();
    window.setWindowState(Qt::WindowMinimized);
    // Minimising alone must not report anything; only the way back does.
    EXPECT_EQ(recorder.counts["restored"], 0);
    window.setWindowState(Qt::WindowNoState);
    EXPECT_EQ(recorder.counts["restored"], 1);
}

}  // namespace
