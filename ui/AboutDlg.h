#pragma once
#include <QDialog>

namespace kv {

// The About box of template 100: the icon, the version text and a default OK button.
class CAboutDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace kv
