#include "ui/MainWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <algorithm>

#include "options/AddressHistory.h"
#include "ui/AppIcon.h"

namespace kv {
namespace {

void Fire(const std::function<void()>& command) {
    if (command) command();
}

void SetCaption(QWidget* widget, const std::string& text) {
    const QString caption = QString::fromStdString(text);
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(caption);
    } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
        box->setTitle(caption);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        // A one-line text too long for its line (a long path in the status) keeps both of its
        // ends; the whole of it is in the tooltip.
        const int room = label->contentsRect().width();
        const QFontMetrics metrics = label->fontMetrics();
        const bool cut = !label->wordWrap() && metrics.horizontalAdvance(caption) > room;
        label->setText(cut ? metrics.elidedText(caption, Qt::ElideMiddle, room) : caption);
        label->setToolTip(cut ? caption : QString());
    }
}

// The local files a drag carries, in order; none unless every item is one.
std::vector<std::string> FilesOf(const QMimeData* mime) {
    std::vector<std::string> files;
    if (!mime) return files;
    for (const QUrl& url : mime->urls()) {
        const QFileInfo info(url.toLocalFile());
        if (!url.isLocalFile() || !(info.isFile() || info.isDir())) return {};
        files.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
    }
    return files;
}

}  // namespace

MainWindow::MainWindow(WindowCommands commands) : m_commands(std::move(commands)) {
    // A top-level window with its own taskbar entry: minimise box, no maximise, fixed size.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(AppIcon());
    setAcceptDrops(true);
    const DialogLayout layout = DialogLayout::Desktop();
    ApplyTemplate(this, MAIN_TEMPLATE, layout);
    for (const ControlTemplate& c : MAIN_TEMPLATE.controls) {
        QWidget* widget = CreateControl(c, layout, this);
        // Buttons, the address box and the bar keep their clicks; the rest let double
        // clicks through to the window.
        const bool ownsClicks = c.kind == ControlKind::PushButton ||
                                c.kind == ControlKind::ComboBox || c.kind == ControlKind::Progress;
        widget->setAttribute(Qt::WA_NoMousePropagation, ownsClicks);
    }
    m_address = qobject_cast<QComboBox*>(Control(IDC_ADDRESS));
    m_progress = qobject_cast<QProgressBar*>(Control(IDC_PROGRESS));

    const std::pair<int, std::function<void()>*> buttons[] = {{IDC_EXIT, &m_commands.exit},
                                                              {IDC_SEND, &m_commands.sendFile},
                                                              {IDC_RESET, &m_commands.reset},
                                                              {IDC_OPTIONS, &m_commands.options},
                                                              {IDC_NEWCODE, &m_commands.newCode}};
    for (const auto& [id, command] : buttons) {
        connect(qobject_cast<QPushButton*>(Control(id)), &QPushButton::clicked, this,
                [command] { Fire(*command); });
    }

    AddCommand(QString::fromUtf8(IDS_ABOUTBOX), QKeySequence(Qt::Key_F1), m_commands.about);
    AddCommand(QStringLiteral("crazy sound.."), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S),
               m_commands.sound);
    AddCommand(QStringLiteral("Send Folder..."), QKeySequence(Qt::CTRL | Qt::Key_D),
               m_commands.sendFolder);
}

void MainWindow::AddCommand(const QString& text, const QKeySequence& key,
                            std::function<void()>& command) {
    auto* action = new QAction(text, this);
    action->setShortcut(key);
    connect(action, &QAction::triggered, this, [&command] { Fire(command); });
    addAction(action);
}

void MainWindow::Render(const DialogModel& model) {
    const QString title = QString::fromStdString(model.strTitle);
    if (windowTitle() != title) setWindowTitle(title);
    for (const auto& [id, state] : model.controls) {
        QWidget* widget = Control(id);
        if (!widget) continue;
        widget->setEnabled(state.bEnabled);
        if (id != IDC_ADDRESS) SetCaption(widget, state.strCaption);
    }
    const std::pair<int, const std::string*> bound[] = {{IDC_STATUS, &model.strStatus},
                                                        {IDC_PERCENT, &model.strPercent},
                                                        {IDC_BYTES, &model.strBytes},
                                                        {IDC_ETA, &model.strEta}};
    for (const auto& [id, text] : bound) SetCaption(Control(id), *text);
    m_progress->setValue(std::clamp(model.nProgress, 0, 100));
    WriteAddress(model);
}

void MainWindow::WriteAddress(const DialogModel& model) {
    const bool historyChanged = !m_bAddressShown || model.history != m_shownHistory;
    if (!historyChanged && model.strAddress == m_strShownAddress) return;
    if (historyChanged) {
        m_address->clear();
        for (const std::string& entry : model.history) {
            m_address->addItem(QString::fromStdString(entry));
        }
    }
    // Like a combo box given a string: the entry it matches is selected; when none does, the
    // string becomes the edit text.
    const std::optional<size_t> match =
        model.strAddress.empty() ? std::nullopt : HistoryMatch(model.history, model.strAddress);
    m_address->setCurrentIndex(match ? static_cast<int>(*match) : -1);
    if (!match) m_address->setEditText(QString::fromStdString(model.strAddress));
    m_address->lineEdit()->setCursorPosition(0);  // a long address shows its beginning
    m_strShownAddress = model.strAddress;
    m_shownHistory = model.history;
    m_bAddressShown = true;
}

std::string MainWindow::ReadAddress() const {
    return m_address->currentText().toStdString();
}

void MainWindow::reject() {
    Fire(m_commands.cancel);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The session decides whether and when the window goes.
    event->ignore();
    Fire(m_commands.close);
}

void MainWindow::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) Fire(m_commands.doubleClick);
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
    // The window's own menu: what a title bar menu would add after its separator.
    QMenu menu(this);
    menu.addActions(actions());
    menu.exec(event->globalPos());
}

void MainWindow::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    if (!(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized))) Fire(m_commands.restored);
}

// Files and folders are taken where Send File would be: while the button is enabled.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (Control(IDC_SEND)->isEnabled() && !FilesOf(event->mimeData()).empty())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    std::vector<std::string> files = FilesOf(event->mimeData());
    if (files.empty()) return;
    event->acceptProposedAction();
    // After the drop has ended, so that the boxes Send File may show do not hold up the
    // program the file came from.
    QMetaObject::invokeMethod(
        this,
        [this, files = std::move(files)] {
            m_droppedFiles = files;
            Fire(m_commands.sendFile);
            m_droppedFiles.clear();
        },
        Qt::QueuedConnection);
}

}  // namespace kv
