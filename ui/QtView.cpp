#include "ui/QtView.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QMessageBox>
#include <QSettings>
#include <QSoundEffect>
#include <QSpacerItem>
#include <QTimer>
#include <QUrl>

#include "ui/AboutDlg.h"
#include "ui/DesktopNotice.h"
#include "ui/OptionsDlg.h"

namespace kv {
namespace {

const QString BOX_TITLE = QStringLiteral("Kestrovan");
const QString FILE_FILTER = QStringLiteral("All files (*)");
const QString HISTORY_KEY = QStringLiteral("history/addresses");
const char* const KIND_PROPERTY = "kvPopupKind";

// The program's settings file: ~/.config/kestrovan/kestrovan.conf.
QSettings Settings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("kestrovan"),
                     QStringLiteral("kestrovan"));
}

QMessageBox::Icon IconOf(BoxIcon icon) {
    switch (icon) {
        case BoxIcon::Information:
            return QMessageBox::Information;
        case BoxIcon::Question:
            return QMessageBox::Question;
        case BoxIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

// Each popup the view opens says what it is, for ActivePopup.
void Mark(QWidget& popup, PopupKind kind) {
    popup.setProperty(KIND_PROPERTY, static_cast<int>(kind));
}

// Qt's own overwrite question belongs to the file dialog that asks it: answering it only
// returns to that dialog, so that dialog is the popup to report and to cancel.
QWidget* PopupOf(QWidget* top) {
    if (qobject_cast<QMessageBox*>(top)) {
        if (auto* files = qobject_cast<QFileDialog*>(top->parentWidget())) return files;
    }
    return top;
}

// A box as narrow as a short text would have the window manager cut its title: leave room for
// the title beside the window icon and the title bar's buttons.
void FitTitle(QMessageBox& box) {
    QFont bold = box.font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    const int width = metrics.horizontalAdvance(box.windowTitle()) + 10 * metrics.height();
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

void PostReject(QWidget* dialog) {
    QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
}

// The files chosen, in order; none when cancelled.
std::vector<std::string> RunFileDialog(QFileDialog& dialog) {
    // Qt's own dialog, so that it is a widget of ours that can be found and cancelled.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    std::vector<std::string> files;
    if (dialog.exec() != QDialog::Accepted) return files;
    for (const QString& file : dialog.selectedFiles())
        files.push_back(QFile::encodeName(file).toStdString());
    return files;
}

}  // namespace

QtView::QtView(MainWindow& window) : m_window(window) {}

QtView::~QtView() = default;

// The session pushes its texts after every stored chunk; the window is redrawn once per turn
// of the event loop, with what was pushed last.
void QtView::Render(const DialogModel& model) {
    m_model = model;
    if (m_bRenderPending) return;
    m_bRenderPending = true;
    QTimer::singleShot(0, &m_window, [this] { Flush(); });
}

void QtView::Flush() {
    if (!m_bRenderPending) return;
    m_bRenderPending = false;
    m_window.Render(m_model);
    if (m_model.kept != m_savedHistory) {
        QStringList addresses;
        for (const std::string& a : m_model.kept) addresses << QString::fromStdString(a);
        Settings().setValue(HISTORY_KEY, addresses);
        m_savedHistory = m_model.kept;
    }
}

std::vector<std::string> QtView::SavedHistory() {
    m_savedHistory.clear();
    for (const QString& a : Settings().value(HISTORY_KEY).toStringList()) {
        if (!a.isEmpty()) m_savedHistory.push_back(a.toStdString());
    }
    return m_savedHistory;
}

std::string QtView::ReadAddress() {
    Flush();
    return m_window.ReadAddress();
}

void QtView::ShowWindow() {
    Flush();
    m_window.show();
}

bool QtView::IsMinimized() {
    return m_window.isMinimized();
}

void QtView::MessageBox(const std::string& text, BoxIcon icon) {
    QMessageBox box(IconOf(icon), BOX_TITLE, QString::fromStdString(text), QMessageBox::Ok,
                    &m_window);
    box.setTextFormat(Qt::PlainText);  // texts carry names from the peer
    FitTitle(box);
    Mark(box, PopupKind::Message);
    // The end of a transfer, or its failure, told to a user who is looking elsewhere.
    if (m_window.isVisible() && !QApplication::activeWindow()) {
        NotifyDesktop(QString::fromStdString(text));
    }
    box.exec();
}

bool QtView::AskYesNo(const std::string& text) {
    QMessageBox box(QMessageBox::Question, BOX_TITLE, QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No, &m_window);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Yes);
    FitTitle(box);
    Mark(box, PopupKind::Question);
    box.exec();
    return box.clickedButton() == box.button(QMessageBox::Yes);
}

std::vector<std::string> QtView::AskOpenFiles(const std::string& title) {
    if (!m_window.DroppedFiles().empty()) return m_window.DroppedFiles();  // chosen by the drop
    QFileDialog dialog(&m_window, QString::fromStdString(title), QString(), FILE_FILTER);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    Mark(dialog, PopupKind::OpenFile);
    return RunFileDialog(dialog);
}

std::optional<std::string> QtView::AskSaveFile(const std::string& initialName) {
    QFileDialog dialog(&m_window, QStringLiteral("Save As"), QString(), FILE_FILTER);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    Mark(dialog, PopupKind::SaveAs);
    // The name comes from the peer: offer its last component only, never a path.
    dialog.selectFile(QFileInfo(QFile::decodeName(initialName.c_str())).fileName());
    const std::vector<std::string> files = RunFileDialog(dialog);
    if (files.empty()) return std::nullopt;
    return files.front();
}

std::optional<std::string> QtView::AskOpenFolder(const std::string& title) {
    return PickFolder(QString::fromStdString(title), PopupKind::OpenFile);
}

std::optional<std::string> QtView::AskSaveFolder() {
    return PickFolder(QStringLiteral("Save As"), PopupKind::SaveAs);
}

std::optional<std::string> QtView::PickFolder(const QString& title, PopupKind kind) {
    QFileDialog dialog(&m_window, title);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    Mark(dialog, kind);
    const std::vector<std::string> folders = RunFileDialog(dialog);
    if (folders.empty()) return std::nullopt;
    return folders.front();
}

std::optional<OptionsValues> QtView::RunOptions(const OptionsValues& current) {
    COptionsDlg dialog(&m_window);
    dialog.Load(current);
    Mark(dialog, PopupKind::Options);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.Values();
}

void QtView::ShowAbout() {
    CAboutDlg dialog(&m_window);
    Mark(dialog, PopupKind::About);
    dialog.exec();
}

PopupKind QtView::ActivePopup() {
    QWidget* top = QApplication::activeModalWidget();
    if (!top) return PopupKind::None;
    const QVariant kind = PopupOf(top)->property(KIND_PROPERTY);
    // Unmarked: a box that a dialog shows of its own, such as the options dialog's warning.
    return kind.isValid() ? static_cast<PopupKind>(kind.toInt()) : PopupKind::Message;
}

void QtView::CancelPopup() {
    QWidget* top = QApplication::activeModalWidget();
    if (!top) return;
    QWidget* popup = PopupOf(top);
    if (popup != top) PostReject(top);  // the question first, then its dialog
    PostReject(popup);
}

void QtView::SetClipboard(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

void QtView::PlaySound(const std::string& path) {
    if (!m_sound) m_sound = std::make_unique<QSoundEffect>();
    m_sound->stop();  // a new sound replaces the one playing
    const QString file = QFile::decodeName(path.c_str());
    if (!QFileInfo::exists(file)) return;  // silence, never a default sound
    // Loads and plays in the background; nothing waits for it, since without an audio device
    // it never reports an end.
    m_sound->setSource(QUrl::fromLocalFile(file));
    m_sound->play();
}

}  // namespace kv
