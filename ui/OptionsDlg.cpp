/*
 * Runs the modal dialog that edits the transfer options, and draws the pair of arrows that steps
 * its packet size. Values travel through the members: Load fills them before the dialog is shown,
 * showing it copies them to the controls, and UpdateData(true) validates the controls back into
 * them. Rate buttons and arrows trigger that exchange at once, OK triggers it a last time. Values
 * is meant to be read after the dialog was accepted.
 */
#include "ui/OptionsDlg.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QStyleOptionButton>

#include "transfer/Modes.h"

namespace kv {

// A click gives the arrows the focus, after which the Up and Down keys reach keyPressEvent; Tab
// skips them.
CUpDown::CUpDown(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::ClickFocus);
}

void CUpDown::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // With an odd height the lower arrow gets the extra pixel: 21 splits into 10 and 11.
    // mousePressEvent divides at the same half, so the arrow drawn is the one hit.
    const int half = height() / 2;
    for (int arrow : {-1, 1}) {
        QStyleOptionButton button;
        button.initFrom(this);
        button.rect =
            arrow < 0 ? QRect(0, 0, width(), half) : QRect(0, half, width(), height() - half);
        button.state |= m_nPressed == arrow ? QStyle::State_Sunken : QStyle::State_Raised;
        style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &button, &painter, this);
        QStyleOption glyph;
        glyph.initFrom(this);
        glyph.rect = button.rect.adjusted(1, 1, -1, -1);
        style()->drawPrimitive(
            arrow < 0 ? QStyle::PE_IndicatorArrowUp : QStyle::PE_IndicatorArrowDown, &glyph,
            &painter, this);
    }
}

void CUpDown::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    m_nPressed = event->position().y() < height() / 2 ? -1 : 1;
    update();
    // Direct connections run the slot inside this call, so the step is taken on the press, not on
    // the release.
    emit deltaPos(m_nPressed);
}

void CUpDown::mouseReleaseEvent(QMouseEvent* event) {
    m_nPressed = 0;
    update();
    QWidget::mouseReleaseEvent(event);
}

void CUpDown::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Up) {
        emit deltaPos(-1);
    } else if (event->key() == Qt::Key_Down) {
        emit deltaPos(1);
    } else {
        QWidget::keyPressEvent(event);
    }
}

COptionsDlg::COptionsDlg(QWidget* parent) : QDialog(parent) {
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    const DialogLayout layout = DialogLayout::Desktop();
    ApplyTemplate(this, OPTIONS_TEMPLATE, layout);
    for (const ControlTemplate& c : OPTIONS_TEMPLATE.controls) {
        // CreateControl returns null for this kind, so the dialog makes and places it itself.
        if (c.kind == ControlKind::UpDown) {
            auto* spin = new CUpDown(this);
            PlaceControl(spin, c, layout);
            connect(spin, &CUpDown::deltaPos, this, &COptionsDlg::OnDeltaPosSpin);
            continue;
        }
        QWidget* widget = CreateControl(c, layout, this);
        if (c.kind == ControlKind::RadioButton) {
            auto* button = qobject_cast<QPushButton*>(widget);
            // The id is the number of buttons already in the group, so they count 0, 1, 2 in
            // template order. That id is what m_nRateMode holds; reordering the template's radio
            // buttons would change the meaning of the modes.
            m_rateGroup.addButton(button, static_cast<int>(m_rateGroup.buttons().size()));
            connect(button, &QPushButton::clicked, this,
                    c.id == IDC_RATE_LIMIT ? &COptionsDlg::OnLimit : &COptionsDlg::OnNoLimit);
        }
    }
    m_editPacketSize = qobject_cast<QLineEdit*>(Control(IDC_PACKET_SIZE));
    m_editLimitKps = qobject_cast<QLineEdit*>(Control(IDC_LIMIT_KPS));
    connect(qobject_cast<QPushButton*>(Control(IDC_OPT_OK)), &QPushButton::clicked, this,
            &COptionsDlg::accept);
    connect(qobject_cast<QPushButton*>(Control(IDC_OPT_CANCEL)), &QPushButton::clicked, this,
            &COptionsDlg::reject);
}

// Touches the members only; the controls follow when the dialog is shown.
void COptionsDlg::Load(const OptionsValues& values) {
    m_nPacketSize = values.nPacketSize;
    m_nRateMode = values.nRateMode;
    m_fLimitKps = values.fLimitKps;
    m_bWantExit = values.bWantExit;
    m_bMultiServer = values.bMultiServer;
    m_bTcpFallback = values.bTcpFallback;
}

// Rate clicks and arrow steps store into the members before OK, so after a cancel these may differ
// from what was loaded.
OptionsValues COptionsDlg::Values() const {
    return {m_nPacketSize, m_nRateMode, m_fLimitKps, m_bWantExit, m_bMultiServer, m_bTcpFallback};
}

QCheckBox* COptionsDlg::Check(int id) const {
    return qobject_cast<QCheckBox*>(Control(id));
}

// A read that fails midway keeps what it stored before: with a bad limit, the packet size and rate
// mode are already taken while the check boxes are not.
bool COptionsDlg::UpdateData(bool bSaveAndValidate) {
    if (bSaveAndValidate) {
        if (auto message =
                ExchangePacketSize(m_editPacketSize->text().toStdString(), m_nPacketSize)) {
            return Fail(m_editPacketSize, *message);
        }
        // Gives -1 when no button is checked, matching the member's value for none.
        m_nRateMode = m_rateGroup.checkedId();
        // Read even while disabled: the limit is validated in every rate mode.
        if (auto message = ExchangeLimitKps(m_editLimitKps->text().toStdString(), m_fLimitKps)) {
            return Fail(m_editLimitKps, *message);
        }
        m_bWantExit = Check(IDC_WANT_EXIT)->isChecked();
        m_bMultiServer = Check(IDC_MULTI_SERVER)->isChecked();
        m_bTcpFallback = Check(IDC_TCP_FALLBACK)->isChecked();
        return true;
    }
    m_editPacketSize->setText(QString::number(m_nPacketSize));
    if (QAbstractButton* button = m_rateGroup.button(m_nRateMode)) {
        // setChecked does not emit clicked, so filling the controls never runs OnLimit or
        // OnNoLimit.
        button->setChecked(true);
    } else {
        // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted while
        // all are cleared.
        m_rateGroup.setExclusive(false);
        for (QAbstractButton* b : m_rateGroup.buttons()) b->setChecked(false);
        m_rateGroup.setExclusive(true);
    }
    // Six significant digits, as a float is shown in a dialog: 8 shows "8", 0.1 "0.1".
    m_editLimitKps->setText(QString::asprintf("%.6g", static_cast<double>(m_fLimitKps)));
    Check(IDC_WANT_EXIT)->setChecked(m_bWantExit);
    Check(IDC_MULTI_SERVER)->setChecked(m_bMultiServer);
    Check(IDC_TCP_FALLBACK)->setChecked(m_bTcpFallback);
    return true;
}

// Blocks until the message is closed, and only then moves the focus. Returns false so that
// UpdateData can pass it straight on.
bool COptionsDlg::Fail(QLineEdit* field, const std::string& message) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Kestrovan"),
                    QString::fromStdString(message), QMessageBox::Ok, this);
    box.exec();
    field->setFocus();
    field->selectAll();
    return false;
}

void COptionsDlg::EnableLimit(bool enable) {
    Control(IDC_LIMIT_LABEL)->setEnabled(enable);
    m_editLimitKps->setEnabled(enable);
}

void COptionsDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A show by the program, not a restore by the window system, starts the dialog afresh.
    if (!event->spontaneous()) OnInitDialog();
}

void COptionsDlg::OnInitDialog() {
    UpdateData(false);
    EnableLimit(m_nRateMode != RATE_FULL && m_nRateMode != RATE_AUTO);
}

void COptionsDlg::OnLimit() {
    // Enabled before the read, since a disabled field could not take the focus if the limit fails
    // validation.
    EnableLimit(true);
    UpdateData(true);
}

void COptionsDlg::OnNoLimit() {
    EnableLimit(false);
    UpdateData(true);
}

// Reads the controls first so that the step starts from the number typed, then writes the result
// back.
void COptionsDlg::OnDeltaPosSpin(int iDelta) {
    UpdateData(true);  // a failed field has shown its message; go on with what it left
    m_nPacketSize = SpinPacketSize(m_nPacketSize, iDelta);
    UpdateData(false);
}

void COptionsDlg::accept() {
    // On a failed field the dialog stays open for correction.
    if (UpdateData(true)) QDialog::accept();
}

}  // namespace kv
