#pragma once
#include <QButtonGroup>
#include <QDialog>
#include <string>

#include "options/OptionsValues.h"
#include "ui/DialogLayout.h"

class QCheckBox;
class QLineEdit;

namespace kv {

// An up-down control without a buddy: two arrows, each click (or arrow key) proposing a change
// of position as the notification does: -1 for the upper arrow, +1 for the lower one.
class CUpDown : public QWidget {
    Q_OBJECT
  public:
    explicit CUpDown(QWidget* parent);

  signals:
    void deltaPos(int iDelta);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    int m_nPressed = 0;  // the arrow held down: -1 upper, +1 lower, 0 none
};

// The transfer options dialog of template 131.
class COptionsDlg : public QDialog {
    Q_OBJECT
  public:
    explicit COptionsDlg(QWidget* parent = nullptr);

    void Load(const OptionsValues& values);
    OptionsValues Values() const;
    QWidget* Control(int id) const { return kv::FindControl(this, id); }

    // The exchange between the controls and the members; reading validates and stops at the
    // first field that fails, after its message, with the focus on it.
    bool UpdateData(bool bSaveAndValidate);
    void OnInitDialog();
    void OnLimit();
    void OnNoLimit();
    void OnDeltaPosSpin(int iDelta);

    int m_nPacketSize = 0;
    int m_nRateMode = -1;  // index of the checked rate button, -1 for none
    float m_fLimitKps = 0.0f;
    bool m_bWantExit = false;
    bool m_bMultiServer = false;
    bool m_bTcpFallback = false;

  public slots:
    void accept() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool Fail(QLineEdit* field, const std::string& message);
    void EnableLimit(bool enable);
    QCheckBox* Check(int id) const;

    QLineEdit* m_editPacketSize = nullptr;
    QLineEdit* m_editLimitKps = nullptr;
    QButtonGroup m_rateGroup;
};

}  // namespace kv
