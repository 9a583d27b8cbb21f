#pragma once
#include <memory>

#include "session/View.h"
#include "ui/MainWindow.h"

class QSoundEffect;

namespace kv {

// The view on Qt Widgets: the main window, message boxes, file dialogs, the options dialog and
// the About box. Every modal call runs its own event loop, so the session keeps running.
class QtView : public CView {
  public:
    explicit QtView(MainWindow& window);
    ~QtView() override;

    void Render(const DialogModel& model) override;
    std::string ReadAddress() override;
    void ShowWindow() override;
    bool IsMinimized() override;

    void MessageBox(const std::string& text, BoxIcon icon) override;
    bool AskYesNo(const std::string& text) override;
    std::vector<std::string> AskOpenFiles(const std::string& title) override;
    std::optional<std::string> AskSaveFile(const std::string& initialName) override;
    std::optional<std::string> AskSaveFolder() override;
    std::optional<std::string> AskOpenFolder(const std::string& title) override;
    std::optional<OptionsValues> RunOptions(const OptionsValues& current) override;
    void ShowAbout() override;

    PopupKind ActivePopup() override;
    void CancelPopup() override;

    void SetClipboard(const std::string& text) override;
    void PlaySound(const std::string& path) override;
    std::vector<std::string> SavedHistory() override;
    std::string AddressHint() const override {
        return "type HOST or HOST:PORT into the address box";
    }

  private:
    std::optional<std::string> PickFolder(const QString& title, PopupKind kind);
    void Flush();

    MainWindow& m_window;
    DialogModel m_model;  // pushed, not yet drawn
    bool m_bRenderPending = false;
    std::unique_ptr<QSoundEffect> m_sound;    // made on the first sound
    std::vector<std::string> m_savedHistory;  // the history as last stored
};

}  // namespace kv
