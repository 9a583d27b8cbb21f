// The Qt view's popups: what each says it is while open, and that a cancel closes it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/QtApp.h"
#include "ui/MainWindow.h"
#include "ui/QtView.h"

namespace {

// The environment's SetUp runs before the first test, so the application exists by the time a
// fixture builds its widgets, as Qt requires. Googletest takes ownership of the pointer.
const auto* const g_qt =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment<QApplication>);

class QtViewTest : public ::testing::Test {
  protected:
    // Declared before view, which is built on it: members are made in this order and destroyed in
    // reverse.
    kv::MainWindow window{kv::WindowCommands{}};
    kv::QtView view{window};

    // Runs `open` and, once its popup is up, reads the kind and cancels it.
    kv::PopupKind KindWhileOpen(const std::function<void()>& open) {
        kv::PopupKind kind = kv::PopupKind::None;
        // Queued before open() because that call blocks in the popup's own event loop, where the
        // timer then fires. The kind is read ahead of the cancel, which closes the popup and lets
        // open() return.
        QTimer::singleShot(0, [&] {
            kind = view.ActivePopup();
            view.CancelPopup();
        });
        open();
        return kind;
    }
};

TEST_F(QtViewTest, EachPopupSaysWhatItIs) {
    // Openers that return something also check what a cancel gives the caller: false, an empty
    // list or no value.
    const std::pair<kv::PopupKind, std::function<void()>> cases[] = {
        {kv::PopupKind::Message, [&] { view.MessageBox("File received.", kv::BoxIcon::None); }},
        {kv::PopupKind::Question, [&] { EXPECT_FALSE(view.AskYesNo("Are you sure?")); }},
        {kv::PopupKind::Question,
         [&] { EXPECT_FALSE(view.AskOffer("a.bin", 5, "127.0.0.1", "", "")); }},
        {kv::PopupKind::OpenFile,
         [&] { EXPECT_TRUE(view.AskOpenFiles("Select file to send").empty()); }},
        {kv::PopupKind::SaveAs, [&] { EXPECT_EQ(view.AskSaveFile("a.bin"), std::nullopt); }},
        {kv::PopupKind::Options,
         [&] { EXPECT_EQ(view.RunOptions(OptionsValues{}), std::nullopt); }},
        {kv::PopupKind::About, [&] { view.ShowAbout(); }},
    };
    for (const auto& [kind, open] : cases) {
        EXPECT_EQ(KindWhileOpen(open), kind) << static_cast<int>(kind);
        EXPECT_EQ(view.ActivePopup(), kv::PopupKind::None);
    }
}

TEST_F(QtViewTest, SendFilePicksSeveralFiles) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("kv-qtview-open-" + std::to_string(::getpid()));
    // The process id in the name keeps test runs that overlap out of each other's files.
    std::filesystem::create_directories(dir);
    for (const char* name : {"a.bin", "b c.bin"}) std::ofstream(dir / name) << "x";
    QTimer::singleShot(0, [&] {
        auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(files, nullptr);
        files->setDirectory(QString::fromStdString(dir.string()));
        // The quotes separate the names, so the space in the second one does not split it.
        files->selectFile(QStringLiteral("\"a.bin\" \"b c.bin\""));
        // QFileDialog::accept is protected, so the slot is called by name through the meta-object.
        QMetaObject::invokeMethod(files, "accept");
    });
    const std::vector<std::string> picked = view.AskOpenFiles("Select file to send");
    EXPECT_EQ(picked,
              (std::vector<std::string>{(dir / "a.bin").string(), (dir / "b c.bin").string()}));
    std::filesystem::remove_all(dir);
}

TEST_F(QtViewTest, OverwriteQuestionCountsAsTheSaveAsDialog) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("kv-qtview-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "a.bin") << "x";
    kv::PopupKind kind = kv::PopupKind::None;
    bool asked = false;
    QTimer::singleShot(0, [&] {
        auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(files, nullptr);
        files->setDirectory(QString::fromStdString(dir.string()));
        files->selectFile(QStringLiteral("a.bin"));
        // Queued before accept, which blocks in the overwrite question; this timer then fires with
        // the question on top of the file dialog.
        QTimer::singleShot(0, [&] {
            asked = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
            kind = view.ActivePopup();
            view.CancelPopup();
        });
        QMetaObject::invokeMethod(files, "accept");  // the file exists: Qt asks first
    });
    // The one cancel has to end both the question and the dialog below it, or this call would not
    // return.
    EXPECT_EQ(view.AskSaveFile("a.bin"), std::nullopt);
    EXPECT_TRUE(asked);
    EXPECT_EQ(kind, kv::PopupKind::SaveAs);
    std::filesystem::remove_all(dir);
}

}  // namespace
