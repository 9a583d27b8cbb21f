/*
 * Both helpers probe the widget with qobject_cast, which yields null for a null pointer as well as
 * for another class, so a null widget gives empty text or false.
 */
#pragma once
// What a template control became: its shown text, and whether its widget is of the kind the
// template names.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "res/Templates.h"

inline QString TextOf(QWidget* widget) {
    // The base class covers push buttons, check boxes and radio buttons in one test.
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* box = qobject_cast<QGroupBox*>(widget)) return box->title();
    if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->currentText();
    // Line edits and progress bars end here too, with an empty string.
    return {};
}

inline bool HasKind(QWidget* widget, kv::ControlKind kind) {
    using kv::ControlKind;
    switch (kind) {
        case ControlKind::PushButton:
            return qobject_cast<QPushButton*>(widget);
        case ControlKind::Static:
            return qobject_cast<QLabel*>(widget);
        case ControlKind::GroupBox:
            return qobject_cast<QGroupBox*>(widget);
        case ControlKind::ComboBox:
            return qobject_cast<QComboBox*>(widget);
        case ControlKind::Progress:
            return qobject_cast<QProgressBar*>(widget);
        case ControlKind::Edit:
            return qobject_cast<QLineEdit*>(widget);
        case ControlKind::UpDown:
            // A run-time match on the class name, base classes included, needs no declaration of
            // the class here; being a member call, it needs the null test.
            return widget && widget->inherits("kv::CUpDown");
        case ControlKind::CheckBox:
            return qobject_cast<QCheckBox*>(widget);
        case ControlKind::RadioButton: {
            // A push-button look, and not a tab stop.
            auto* button = qobject_cast<QPushButton*>(widget);
            // The mask tests one bit: ClickFocus (2 & 1 = 0) passes, StrongFocus (11 & 1 = 1) does
            // not.
            return button && button->isCheckable() && !(button->focusPolicy() & Qt::TabFocus);
        }
        default:
            return false;
    }
}
