#pragma once
#include <QFont>
#include <QRect>
#include <QSize>

#include "res/Templates.h"

class QDialog;
class QWidget;

namespace kv {

// Dialog units to pixels. The base units come from a font the way the dialog manager derives
// them: the average width of "A".."Z" "a".."z" (rounded) and the font's height; a horizontal
// unit is a quarter of the first, a vertical unit an eighth of the second.
class DialogLayout {
  public:
    explicit DialogLayout(const QFont& font);
    // From the desktop's default sans font, the font the dialogs are drawn in, with the
    // horizontal unit widened where needed so that every template text, and the statistics at
    // their widest, fit their controls.
    static DialogLayout Desktop();

    int BaseX() const { return m_nBaseX; }
    int BaseY() const { return m_nBaseY; }
    int X(int du) const;
    int Y(int du) const;
    QRect Map(int x, int y, int w, int h) const;
    QSize Size(const DialogTemplate& dialog) const;

  private:
    int m_nBaseX;
    int m_nBaseY;
};

// Makes the widget of a template control of any kind but the up-down control (which its
// dialog makes), places it, and tags it with its id; controls are made in template order, so
// the tab order follows.
QWidget* CreateControl(const ControlTemplate& control, const DialogLayout& layout, QWidget* dialog);
// Places a widget made by its dialog at the template's position and tags it.
void PlaceControl(QWidget* widget, const ControlTemplate& control, const DialogLayout& layout);
// The first control with the id, or null.
QWidget* FindControl(const QWidget* dialog, int id);
// Title and fixed client size of a template.
void ApplyTemplate(QDialog* dialog, const DialogTemplate& tpl, const DialogLayout& layout);

}  // namespace kv
