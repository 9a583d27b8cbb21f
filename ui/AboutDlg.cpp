/*
 * Builds the About box from ABOUT_TEMPLATE and lets its OK button accept the dialog.
 */
#include "ui/AboutDlg.h"

#include <QPushButton>

#include "ui/DialogLayout.h"

namespace kv {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    // CustomizeWindowHint turns off the default title bar hints, leaving just those listed here.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    const DialogLayout layout = DialogLayout::Desktop();
    ApplyTemplate(this, ABOUT_TEMPLATE, layout);
    for (const ControlTemplate& c : ABOUT_TEMPLATE.controls) CreateControl(c, layout, this);
    // Comes after the loop, which creates the button looked up here.
    connect(qobject_cast<QPushButton*>(FindControl(this, IDC_ABOUT_OK)), &QPushButton::clicked,
            this, &QDialog::accept);
}

}  // namespace kv
