#pragma once
#include <QDialog>
#include <functional>
#include <optional>
#include <string>

#include "session/DialogModel.h"
#include "ui/DialogLayout.h"

class QComboBox;
class QProgressBar;

namespace kv {

// What the user asks of the main window; the program binds each to the session's command
// (about and sound to the system commands ID_SYS_ABOUT and ID_SYS_SOUND, restored to OnSize
// with SIZE_RESTORED).
struct WindowCommands {
    std::function<void()> sendFile, reset, exit, close, cancel, options, doubleClick;
    std::function<void()> about, sound, restored, newCode, sendFolder;
};

// The main window of template 102: shows a DialogModel and reports the user's actions.
class MainWindow : public QDialog {
    Q_OBJECT
  public:
    explicit MainWindow(WindowCommands commands);

    void Render(const DialogModel& model);
    std::string ReadAddress() const;
    QWidget* Control(int id) const { return FindControl(this, id); }
    // The files dropped on the window, while the Send File command they give runs.
    const std::vector<std::string>& DroppedFiles() const { return m_droppedFiles; }

  protected:
    void reject() override;  // Escape
    void closeEvent(QCloseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void AddCommand(const QString& text, const QKeySequence& key, std::function<void()>& command);
    void WriteAddress(const DialogModel& model);

    WindowCommands m_commands;
    QComboBox* m_address = nullptr;
    QProgressBar* m_progress = nullptr;
    // The address and history last written, so that a render that leaves them alone keeps
    // what the user is typing.
    std::string m_strShownAddress;
    std::vector<std::string> m_shownHistory;
    bool m_bAddressShown = false;
    std::vector<std::string> m_droppedFiles;
};

}  // namespace kv
