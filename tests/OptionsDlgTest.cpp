/*
 * Drives a real transfer options dialog with simulated clicks and keys, then checks its controls,
 * its members and the values it hands back. Values go in through Load before the dialog is shown,
 * travel to the controls, and come back through Values or the public members once a button has
 * read the controls. A refused entry raises a message box that would block the test, so a timer in
 * the fixture answers it and keeps its text for comparison. Tests that run through several cases
 * build a fresh dialog for each one but share that timer's list, so they clear it before a click
 * whose messages they compare.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>

#include "tests/QtApp.h"
#include "tests/WidgetKinds.h"
#include "transfer/SendJob.h"
#include "ui/OptionsDlg.h"

namespace {

using kv::ControlKind;
using kv::ControlTemplate;

// Registered during static initialisation, since googletest wants its environments before the
// tests are run, and widgets need a QApplication to exist. Googletest owns the object, so it must
// not be deleted here.
const auto* const g_qt =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment<QApplication>);

// Answers every message box as soon as its loop runs, keeping its text.
class BoxCloser {
  public:
    // A message box runs its own event loop inside the simulated click, so the test cannot reach
    // it until it closes. The timer fires within that loop, and the click returns with the box
    // already answered.
    BoxCloser() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts.push_back(box->text().toStdString());
                box->accept();
            }
        });
        // An interval of zero fires on each pass of the event loop, and the timer repeats, so a
        // second box in the same click is answered too.
        m_timer.start(0);
    }
    std::vector<std::string> texts;

  private:
    QTimer m_timer;
};

class OptionsDlgTest : public ::testing::Test {
  protected:
    // Loads before showing, so the dialog comes up with these values already in place.
    void Open(const OptionsValues& values) {
        dialog.Load(values);
        dialog.show();
    }
    // The cast gives null for a control of another class, so pass only the ids of line edits.
    QLineEdit* Edit(int id) { return qobject_cast<QLineEdit*>(dialog.Control(id)); }
    // QAbstractButton is the common base of push buttons and check boxes, so one helper serves
    // both.
    QAbstractButton* Button(int id) { return qobject_cast<QAbstractButton*>(dialog.Control(id)); }

    // Declared before the dialog, so it is built first and destroyed last.
    BoxCloser boxes;
    kv::COptionsDlg dialog;
};

// Neither Load nor show is called here, so title, size and positions must already be right after
// construction.
TEST_F(OptionsDlgTest, ControlsFollowTheTemplate) {
    const kv::DialogLayout layout = kv::DialogLayout::Desktop();
    EXPECT_EQ(dialog.windowTitle(), "Transfer options");
    EXPECT_EQ(dialog.size(), layout.Size(kv::OPTIONS_TEMPLATE));
    const QList<QWidget*> children = dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    // The loop below looks only for what the template lists; the count is what catches an extra
    // widget.
    ASSERT_EQ(children.size(), std::ssize(kv::OPTIONS_TEMPLATE.controls));
    for (const ControlTemplate& c : kv::OPTIONS_TEMPLATE.controls) {
        SCOPED_TRACE(c.text);
        // Controls without an id are found by their text.
        QWidget* widget = dialog.Control(c.id);
        // Controls with IDC_STATIC share that id, so the lookup by id cannot tell them apart. If
        // two had the same text, the last one found would be used.
        for (QWidget* child : children) {
            if (c.id == kv::IDC_STATIC && TextOf(child) == QString::fromUtf8(c.text))
                widget = child;
        }
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(HasKind(widget, c.kind));
        EXPECT_EQ(TextOf(widget), QString::fromUtf8(c.text));
        EXPECT_EQ(widget->geometry(), layout.Map(c.x, c.y, c.w, c.h));
    }
    EXPECT_TRUE(qobject_cast<QPushButton*>(dialog.Control(kv::IDC_OPT_OK))->isDefault());
    EXPECT_FALSE(dialog.Control(kv::IDC_MULTI_SERVER)->isEnabled());
}

TEST_F(OptionsDlgTest, TemplateTextsFitTheirControls) {
    for (QWidget* child : dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (auto* label = qobject_cast<QLabel*>(child)) {
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()),
                      label->contentsRect().width())
                << label->text().toStdString();
        } else if (auto* box = qobject_cast<QCheckBox*>(child)) {
            // The size hint also covers the indicator and its gap, which the width of the text
            // alone would miss.
            EXPECT_LE(box->sizeHint().width(), box->width()) << box->text().toStdString();
        }
    }
}

TEST_F(OptionsDlgTest, InitShowsTheValuesAndDisablesTheLimitUnlessLimited) {
    struct Case {
        int nRateMode;
        float fLimitKps;
        const char* shown;
        bool limitEnabled;
    };
    // The texts have the short form of %g: 8.0f loses its fraction, and 1e8f turns to an exponent.
    const Case cases[] = {{RATE_FULL, 8.0f, "8", false},
                          {RATE_AUTO, 0.1f, "0.1", false},
                          {RATE_LIMIT, 1e8f, "1e+08", true},
                          {RATE_LIMIT, 12.5f, "12.5", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nRateMode);
        kv::COptionsDlg dlg;
        // The two true flags are the ones whose boxes must show checked below.
        dlg.Load({2048, c.nRateMode, c.fLimitKps, true, false, true});
        dlg.show();
        // Waits for activation, because keyboard focus settles only in an active window and is
        // checked at the end.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
        EXPECT_EQ(qobject_cast<QLineEdit*>(dlg.Control(kv::IDC_PACKET_SIZE))->text(), "2048");
        EXPECT_EQ(qobject_cast<QLineEdit*>(dlg.Control(kv::IDC_LIMIT_KPS))->text(), c.shown);
        // Indexed by the rate mode, which needs RATE_FULL, RATE_AUTO and RATE_LIMIT to be 0, 1 and
        // 2 in that order.
        const int checked[] = {kv::IDC_RATE_FULL, kv::IDC_RATE_AUTO, kv::IDC_RATE_LIMIT};
        EXPECT_TRUE(qobject_cast<QPushButton*>(dlg.Control(checked[c.nRateMode]))->isChecked());
        EXPECT_EQ(dlg.Control(kv::IDC_LIMIT_KPS)->isEnabled(), c.limitEnabled);
        EXPECT_EQ(dlg.Control(kv::IDC_LIMIT_LABEL)->isEnabled(), c.limitEnabled);
        EXPECT_TRUE(qobject_cast<QCheckBox*>(dlg.Control(kv::IDC_WANT_EXIT))->isChecked());
        EXPECT_TRUE(qobject_cast<QCheckBox*>(dlg.Control(kv::IDC_TCP_FALLBACK))->isChecked());
        EXPECT_EQ(dlg.focusWidget(), dlg.Control(kv::IDC_PACKET_SIZE));
    }
}

TEST_F(OptionsDlgTest, OkRefusesAFailedFieldWithItsMessage) {
    struct Case {
        const char* packet;
        const char* speed;
        int rateMode;
        const char* message;
        int field;
    };
    // One field fails in each case, so exactly one message is expected.
    const Case cases[] = {
        {"100", "8", RATE_AUTO, kv::PACKET_SIZE_MESSAGE, kv::IDC_PACKET_SIZE},
        {"5000", "8", RATE_LIMIT, kv::PACKET_SIZE_MESSAGE, kv::IDC_PACKET_SIZE},
        {"", "8", RATE_AUTO, kv::NOT_INTEGER_MESSAGE, kv::IDC_PACKET_SIZE},
        // The speed field is validated while disabled.
        {"1024", "", RATE_AUTO, kv::NOT_NUMBER_MESSAGE, kv::IDC_LIMIT_KPS},
        {"1024", "0.05", RATE_LIMIT, kv::LIMIT_MESSAGE, kv::IDC_LIMIT_KPS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        kv::COptionsDlg dlg;
        dlg.Load({1024, c.rateMode, 8.0f, false, false, false});
        dlg.show();
        qobject_cast<QLineEdit*>(dlg.Control(kv::IDC_PACKET_SIZE))->setText(c.packet);
        qobject_cast<QLineEdit*>(dlg.Control(kv::IDC_LIMIT_KPS))->setText(c.speed);
        boxes.texts.clear();
        QTest::mouseClick(dlg.Control(kv::IDC_OPT_OK), Qt::LeftButton);
        EXPECT_EQ(boxes.texts, std::vector<std::string>{c.message});
        EXPECT_TRUE(dlg.isVisible());
        // A disabled control cannot take focus. The empty speed under RATE_AUTO therefore skips
        // this check, while 0.05 under RATE_LIMIT makes it.
        if (dlg.Control(c.field)->isEnabled()) {
            EXPECT_EQ(dlg.focusWidget(), dlg.Control(c.field));
        }
    }
}

TEST_F(OptionsDlgTest, OkStoresEveryField) {
    Open({1024, RATE_AUTO, 8.0f, false, false, false});
    Edit(kv::IDC_PACKET_SIZE)->setText("1500");
    QTest::mouseClick(Button(kv::IDC_RATE_LIMIT), Qt::LeftButton);
    // Set after the rate click, which itself reads the controls, so 0.1 can reach the values only
    // through OK.
    Edit(kv::IDC_LIMIT_KPS)->setText("0.1");
    QTest::mouseClick(Button(kv::IDC_WANT_EXIT), Qt::LeftButton);
    QTest::mouseClick(Button(kv::IDC_TCP_FALLBACK), Qt::LeftButton);
    QTest::mouseClick(Button(kv::IDC_MULTI_SERVER), Qt::LeftButton);  // disabled: no effect
    QTest::mouseClick(Button(kv::IDC_OPT_OK), Qt::LeftButton);
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());
    const OptionsValues v = dialog.Values();
    EXPECT_EQ(v.nPacketSize, 1500);
    EXPECT_EQ(v.nRateMode, RATE_LIMIT);
    EXPECT_EQ(v.fLimitKps, 0.1f);
    EXPECT_TRUE(v.bWantExit);
    EXPECT_FALSE(v.bMultiServer);
    EXPECT_TRUE(v.bTcpFallback);
}

// These floats are the nearest ones to short decimals, so a text such as 0.1 or 1e+08 parses back
// to exactly the same float and strict equality holds.
TEST_F(OptionsDlgTest, ShownLimitReadsBackUnchanged) {
    for (float limit : {0.1f, 8.0f, 1e8f, 123.456f}) {
        kv::COptionsDlg dlg;
        dlg.Load({1024, RATE_LIMIT, limit, false, false, false});
        dlg.show();
        QTest::mouseClick(dlg.Control(kv::IDC_OPT_OK), Qt::LeftButton);
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.m_fLimitKps, limit);
    }
}

TEST_F(OptionsDlgTest, RateButtonsSwitchTheLimitFieldAndReadTheControls) {
    Open({1024, RATE_AUTO, 8.0f, false, false, false});
    Edit(kv::IDC_PACKET_SIZE)->setText("2000");
    QTest::mouseClick(Button(kv::IDC_RATE_LIMIT), Qt::LeftButton);
    EXPECT_TRUE(Edit(kv::IDC_LIMIT_KPS)->isEnabled());
    EXPECT_TRUE(dialog.Control(kv::IDC_LIMIT_LABEL)->isEnabled());
    EXPECT_EQ(dialog.m_nRateMode, RATE_LIMIT);
    // The rate click has stored the typed size although OK was never pressed.
    EXPECT_EQ(dialog.m_nPacketSize, 2000);
    QTest::mouseClick(Button(kv::IDC_RATE_FULL), Qt::LeftButton);
    EXPECT_FALSE(Edit(kv::IDC_LIMIT_KPS)->isEnabled());
    EXPECT_EQ(dialog.m_nRateMode, RATE_FULL);
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(OptionsDlgTest, ArrowsStepThePacketSize) {
    struct Case {
        const char* typed;
        bool upper;
        const char* shown;
        std::vector<std::string> messages;
    };
    // A step is 256, so 1000 goes up to 1256 and 1024 down to 768. At 4096 and 256 the value stays
    // put without a message. A refused 100 is still stored and becomes 356, while an empty field
    // leaves the loaded 1024, which becomes 1280.
    const Case cases[] = {
        {"4096", true, "4096", {}},
        {"256", false, "256", {}},
        {"1000", true, "1256", {}},
        {"1024", false, "768", {}},
        // Out of range: the message, then the stored number is stepped.
        {"100", true, "356", {kv::PACKET_SIZE_MESSAGE}},
        // No number: the message, then the old value is stepped.
        {"", true, "1280", {kv::NOT_INTEGER_MESSAGE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        kv::COptionsDlg dlg;
        dlg.Load({1024, RATE_AUTO, 8.0f, false, false, false});
        dlg.show();
        qobject_cast<QLineEdit*>(dlg.Control(kv::IDC_PACKET_SIZE))->setText(c.typed);
        boxes.texts.clear();
        QWidget* spin = dlg.Control(kv::IDC_PACKET_SPIN);
        // Aims at the middle of the upper or the lower half, well away from the line between the
        // two arrows.
        const int y = c.upper ? spin->height() / 4 : spin->height() * 3 / 4;
        QTest::mouseClick(spin, Qt::LeftButton, {}, QPoint(spin->width() / 2, y));
        EXPECT_EQ(qobject_cast<QLineEdit*>(dlg.Control(kv::IDC_PACKET_SIZE))->text(), c.shown);
        EXPECT_EQ(boxes.texts, c.messages);
    }
}

// Starting at 1024, Up gives 1280, and two Downs pass through 1024 to 768.
TEST_F(OptionsDlgTest, ArrowKeysStepLikeTheArrows) {
    Open({1024, RATE_AUTO, 8.0f, false, false, false});
    QWidget* spin = dialog.Control(kv::IDC_PACKET_SPIN);
    QTest::keyClick(spin, Qt::Key_Up);
    EXPECT_EQ(Edit(kv::IDC_PACKET_SIZE)->text(), "1280");
    QTest::keyClick(spin, Qt::Key_Down);
    QTest::keyClick(spin, Qt::Key_Down);
    EXPECT_EQ(Edit(kv::IDC_PACKET_SIZE)->text(), "768");
}

// No rate button is clicked before Cancel, since such a click would already read the typed 512
// into the dialog's member.
TEST_F(OptionsDlgTest, CancelChangesNothing) {
    const OptionsValues before{2048, RATE_FULL, 16.0f, false, false, false};
    Open(before);
    Edit(kv::IDC_PACKET_SIZE)->setText("512");
    QTest::mouseClick(Button(kv::IDC_WANT_EXIT), Qt::LeftButton);
    QTest::mouseClick(Button(kv::IDC_TCP_FALLBACK), Qt::LeftButton);
    QTest::mouseClick(Button(kv::IDC_OPT_CANCEL), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    const OptionsValues after = dialog.Values();
    EXPECT_EQ(after.nPacketSize, before.nPacketSize);
    EXPECT_EQ(after.nRateMode, before.nRateMode);
    EXPECT_EQ(after.fLimitKps, before.fLimitKps);
    EXPECT_FALSE(after.bWantExit);
    EXPECT_FALSE(after.bTcpFallback);
}

// A mode of -1 matches no button, and reading the controls on OK must keep it at -1 rather than
// settle on one of the real modes.
TEST_F(OptionsDlgTest, NoRateModeChecksNoButton) {
    Open({1024, -1, 8.0f, false, false, false});
    for (int id : {kv::IDC_RATE_FULL, kv::IDC_RATE_AUTO, kv::IDC_RATE_LIMIT}) {
        EXPECT_FALSE(Button(id)->isChecked());
    }
    QTest::mouseClick(Button(kv::IDC_OPT_OK), Qt::LeftButton);
    EXPECT_EQ(dialog.m_nRateMode, -1);
}

}  // namespace
