#include "ui/DialogLayout.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "options/Stats.h"
#include "protocol/Messages.h"
#include "ui/AppIcon.h"

namespace kv {
namespace {

constexpr const char* ID_PROPERTY = "kvControlId";
constexpr int ICON_SIZE = 32;  // an icon control takes the size of a standard icon

// a * b / c rounded to the nearest, for the non-negative values of a layout.
int MulDiv(int a, int b, int c) {
    return (a * b + c / 2) / c;
}

QWidget* CreateStatic(const ControlTemplate& c, QWidget* dialog) {
    auto* label = new QLabel(QString::fromUtf8(c.text), dialog);
    // Texts carry file names and peer addresses: never read them as markup.
    label->setTextFormat(Qt::PlainText);
    const bool oneLine = (c.style & (STYLE_NOWRAP | STYLE_VCENTER)) != 0;
    label->setWordWrap(!oneLine);
    label->setAlignment(Qt::AlignLeft |
                        ((c.style & STYLE_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop));
    if (c.style & STYLE_SUNKEN) label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    return label;
}

QWidget* CreateButton(const ControlTemplate& c, QWidget* dialog) {
    auto* button = new QPushButton(QString::fromUtf8(c.text), dialog);
    if (c.kind == ControlKind::RadioButton) {
        // Radio buttons never take the default role from the dialog's push buttons.
        button->setCheckable(true);
        button->setAutoDefault(false);
    }
    if (c.style & STYLE_DEFAULT) button->setDefault(true);
    return button;
}

QWidget* CreateCombo(const ControlTemplate& c, const DialogLayout& layout, QWidget* dialog) {
    auto* combo = new QComboBox(dialog);
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);  // the session keeps the history
    combo->lineEdit()->setMaxLength(256);
    // The template's height includes the dropped list: show as many entries as fit in it.
    const int listHeight = layout.Y(c.h) - combo->sizeHint().height();
    combo->setMaxVisibleItems(std::max(1, listHeight / combo->fontMetrics().height()));
    return combo;
}

QWidget* CreateEdit(const ControlTemplate& c, QWidget* dialog) {
    auto* edit = new QLineEdit(dialog);
    if (c.style & STYLE_DIGITS) {
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
    }
    return edit;
}

QWidget* CreateProgress(QWidget* dialog) {
    auto* bar = new QProgressBar(dialog);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    return bar;
}

QWidget* CreateIcon(QWidget* dialog) {
    auto* label = new QLabel(dialog);
    label->setPixmap(AppIcon().pixmap(ICON_SIZE, ICON_SIZE));
    return label;
}

QWidget* CreateGroupBox(const ControlTemplate& c, QWidget* dialog) {
    auto* box = new QGroupBox(QString::fromUtf8(c.text), dialog);
    // A group box is only a frame: below every control, so it never takes their clicks.
    box->lower();
    return box;
}

// The width a text needs in the control; 0 for controls whose text is centred with room to
// spare or that have none.
int NeededWidth(const ControlTemplate& c, const QString& text, const QFontMetrics& metrics) {
    if (c.kind == ControlKind::CheckBox) return QCheckBox(text).sizeHint().width();
    if (c.kind != ControlKind::Static) return 0;
    return metrics.horizontalAdvance(text) + ((c.style & STYLE_SUNKEN) ? 2 : 0);
}

// The statistics texts of the main window at their widest: a file of the base protocol's largest
// size at 100000 K/s, and 999 hours both to go and gone.
std::vector<std::pair<int, QString>> WidestStatistics() {
    std::string eta, bytes, percent;
    std::vector<std::pair<int, QString>> texts;
    kv::ComputeStats(0, 0, kv::MAX_FILE_SIZE, kv::MAX_FILE_SIZE, 100000.0f, eta, bytes, percent);
    texts.emplace_back(IDC_BYTES, QString::fromStdString(bytes));
    texts.emplace_back(IDC_PERCENT, QString::fromStdString(percent));
    const uint32_t hours999 = 999 * 3600 + 59 * 60 + 59;
    kv::ComputeStats(0, hours999 * 1000, hours999, 2 * hours999, 0.0f, eta, bytes, percent);
    texts.emplace_back(IDC_ETA, QString::fromStdString(eta));
    return texts;
}

}  // namespace

DialogLayout::DialogLayout(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_nBaseX = MulDiv(width, 1, 52);
    m_nBaseY = metrics.height();
}

DialogLayout DialogLayout::Desktop() {
    const QFont font = QApplication::font();
    DialogLayout layout(font);
    // The templates were drawn for a narrow 8-point face; most desktop faces set the same
    // words wider than their letter average says, and their texts would be cut. The
    // statistics were cut even in that face.
    const QFontMetrics metrics(font);
    auto fit = [&](const ControlTemplate& c, const QString& text) {
        // The smallest base with X(c.w) >= the width needed.
        const int needed = NeededWidth(c, text, metrics);
        const int base = (4 * needed - 2 + c.w - 1) / c.w;
        layout.m_nBaseX = std::max(layout.m_nBaseX, base);
    };
    for (const DialogTemplate* tpl : {&ABOUT_TEMPLATE, &MAIN_TEMPLATE, &OPTIONS_TEMPLATE}) {
        for (const ControlTemplate& c : tpl->controls) fit(c, QString::fromUtf8(c.text));
    }
    for (const auto& [id, text] : WidestStatistics()) {
        for (const ControlTemplate& c : MAIN_TEMPLATE.controls) {
            if (c.id == id) fit(c, text);
        }
    }
    return layout;
}

int DialogLayout::X(int du) const {
    return MulDiv(du, m_nBaseX, 4);
}

int DialogLayout::Y(int du) const {
    return MulDiv(du, m_nBaseY, 8);
}

QRect DialogLayout::Map(int x, int y, int w, int h) const {
    return QRect(X(x), Y(y), X(w), Y(h));
}

QSize DialogLayout::Size(const DialogTemplate& dialog) const {
    return QSize(X(dialog.w), Y(dialog.h));
}

QWidget* CreateControl(const ControlTemplate& c, const DialogLayout& layout, QWidget* dialog) {
    QWidget* widget = nullptr;
    switch (c.kind) {
        case ControlKind::PushButton:
        case ControlKind::RadioButton:
            widget = CreateButton(c, dialog);
            break;
        case ControlKind::Static:
            widget = CreateStatic(c, dialog);
            break;
        case ControlKind::Icon:
            widget = CreateIcon(dialog);
            break;
        case ControlKind::GroupBox:
            widget = CreateGroupBox(c, dialog);
            break;
        case ControlKind::Edit:
            widget = CreateEdit(c, dialog);
            break;
        case ControlKind::ComboBox:
            widget = CreateCombo(c, layout, dialog);
            break;
        case ControlKind::Progress:
            widget = CreateProgress(dialog);
            break;
        case ControlKind::CheckBox:
            widget = new QCheckBox(QString::fromUtf8(c.text), dialog);
            break;
        case ControlKind::UpDown:
            return nullptr;
    }
    PlaceControl(widget, c, layout);
    return widget;
}

void PlaceControl(QWidget* widget, const ControlTemplate& c, const DialogLayout& layout) {
    QRect rect = layout.Map(c.x, c.y, c.w, c.h);
    if (c.kind == ControlKind::ComboBox) rect.setHeight(widget->sizeHint().height());
    if (c.kind == ControlKind::Icon) rect.setSize(QSize(ICON_SIZE, ICON_SIZE));
    widget->setGeometry(rect);
    widget->setProperty(ID_PROPERTY, c.id);
    if (c.style & STYLE_DISABLED) widget->setEnabled(false);
    // Controls without a tab stop are reached by the mouse (and arrow keys) only.
    if (!(c.style & STYLE_TABSTOP) && (widget->focusPolicy() & Qt::TabFocus)) {
        widget->setFocusPolicy(Qt::ClickFocus);
    }
}

QWidget* FindControl(const QWidget* dialog, int id) {
    for (QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->property(ID_PROPERTY) == QVariant(id)) return child;
    }
    return nullptr;
}

void ApplyTemplate(QDialog* dialog, const DialogTemplate& tpl, const DialogLayout& layout) {
    dialog->setWindowTitle(QString::fromUtf8(tpl.caption));
    dialog->setFixedSize(layout.Size(tpl));
}

}  // namespace kv
