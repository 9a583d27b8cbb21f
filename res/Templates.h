#pragma once
#include <sodium/version.h>

#include <cstdint>
#include <span>

#include "res/ControlIds.h"
#include "res/Version.h"

// The dialog templates, kept as data: every control with its id, kind, text, position and size
// in dialog units, in template order (which is also the tab order).
namespace kv {

enum class ControlKind {
    PushButton,
    Static,
    Icon,
    GroupBox,
    Edit,
    ComboBox,
    Progress,
    UpDown,
    RadioButton,
    CheckBox
};

// Style bits of a template control.
enum ControlStyle : uint32_t {
    STYLE_NONE = 0,
    STYLE_TABSTOP = 1u << 0,
    STYLE_DEFAULT = 1u << 1,  // the default push button
    STYLE_DISABLED = 1u << 2,
    STYLE_GROUP = 1u << 3,  // first control of a group
    STYLE_BORDER = 1u << 4,
    STYLE_SUNKEN = 1u << 5,    // sunken edge (the status line)
    STYLE_VCENTER = 1u << 6,   // text centred vertically, one line
    STYLE_NOWRAP = 1u << 7,    // no word wrap
    STYLE_NOPREFIX = 1u << 8,  // '&' shown as it is
    STYLE_DIGITS = 1u << 9,    // accepts digits only
    STYLE_VSCROLL = 1u << 10,
    STYLE_PUSHLIKE = 1u << 11,  // a radio button drawn as a push button
    STYLE_ARROWKEYS = 1u << 12,
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* text;
    int x, y, w, h;
    uint32_t style;
};

struct DialogTemplate {
    int id;
    const char* caption;
    int w, h;
    std::span<const ControlTemplate> controls;
};

constexpr int IDC_STATIC = -1;
// String 101: the About item of the window's menu.
inline constexpr const char* IDS_ABOUTBOX = "&About Kestrovan...";
// The About box's text, which the console prints as its About.
inline constexpr const char* ABOUT_VERSION_TEXT = "Kestrovan Version " KV_VERSION;
// The library that seals sessions, as this program was built with it.
inline constexpr const char* ABOUT_SODIUM_TEXT = "Sealed with libsodium " SODIUM_VERSION_STRING;

// Template 100: the About box.
enum AboutControlId : int { IDC_ABOUT_OK = 1 };

inline constexpr ControlTemplate ABOUT_CONTROLS[] = {
    {IDC_STATIC, ControlKind::Icon, "", 11, 10, 20, 20, STYLE_NONE},
    {IDC_STATIC, ControlKind::Static, ABOUT_VERSION_TEXT, 40, 15, 84, 8, STYLE_NOPREFIX},
    {IDC_STATIC, ControlKind::Static, ABOUT_SODIUM_TEXT, 40, 25, 88, 8, STYLE_NOPREFIX},
    {IDC_ABOUT_OK, ControlKind::PushButton, "OK", 130, 12, 50, 14,
     STYLE_DEFAULT | STYLE_TABSTOP | STYLE_GROUP},
};
inline constexpr DialogTemplate ABOUT_TEMPLATE = {100, "About Kestrovan", 190, 40, ABOUT_CONTROLS};

// Template 102: the main window; its ids are those of the dialog model.
inline constexpr ControlTemplate MAIN_CONTROLS[] = {
    {IDC_EXIT, ControlKind::PushButton, "Exit", 167, 76, 47, 14, STYLE_TABSTOP},
    {IDC_SEND, ControlKind::PushButton, "Send File", 167, 7, 47, 14, STYLE_DEFAULT | STYLE_TABSTOP},
    {IDC_ADDRESS, ControlKind::ComboBox, "", 48, 7, 94, 48, STYLE_VSCROLL | STYLE_TABSTOP},
    {IDC_NEWCODE, ControlKind::PushButton, "Code", 144, 7, 20, 12, STYLE_TABSTOP},
    {IDC_ADDRLABEL, ControlKind::Static, "Send To IP:", 8, 8, 37, 9, STYLE_NONE},
    {IDC_PROGRESS, ControlKind::Progress, "", 13, 53, 78, 13, STYLE_BORDER},
    {IDC_RESET, ControlKind::PushButton, "Reset", 167, 24, 47, 14, STYLE_TABSTOP},
    {IDC_STATUS, ControlKind::Static, "Static", 7, 79, 152, 11, STYLE_SUNKEN | STYLE_VCENTER},
    {IDC_PASS, ControlKind::GroupBox, "pass state", 7, 21, 152, 51, STYLE_NONE},
    // "transfered" and "elasped" are the original texts' spellings, kept on purpose.
    {IDC_BYTES, ControlKind::Static, "bytes transfered:", 13, 31, 142, 8, STYLE_NONE},
    {IDC_ETA, ControlKind::Static, "eta:,elasped:", 13, 41, 140, 8, STYLE_NOWRAP},
    {IDC_PERCENT, ControlKind::Static, "100% complete", 95, 56, 47, 8, STYLE_NONE},
    {IDC_OPTIONS, ControlKind::PushButton, "Options", 174, 45, 33, 11, STYLE_TABSTOP},
};
inline constexpr DialogTemplate MAIN_TEMPLATE = {102, "Kestrovan", 221, 97, MAIN_CONTROLS};

// The text the main window's template gives a control, which is also its first text in the
// dialog model.
constexpr const char* MainText(int id) {
    for (const ControlTemplate& c : MAIN_CONTROLS) {
        if (c.id == id) return c.text;
    }
    return "";
}

// Template 131: the transfer options.
enum OptionsControlId : int {
    IDC_OPT_OK = 1,
    IDC_OPT_CANCEL = 2,
    IDC_PACKET_SIZE = 1016,
    IDC_PACKET_SPIN = 1017,
    IDC_RATE_FULL = 1018,
    IDC_RATE_LIMIT = 1019,
    IDC_LIMIT_KPS = 1020,
    IDC_LIMIT_LABEL = 1021,
    IDC_WANT_EXIT = 1022,
    IDC_MULTI_SERVER = 1023,
    IDC_RATE_AUTO = 1024,
    IDC_TCP_FALLBACK = 1025,
};

inline constexpr ControlTemplate OPTIONS_CONTROLS[] = {
    {IDC_STATIC, ControlKind::Static, "Data packet size:", 7, 8, 53, 9, STYLE_NONE},
    {IDC_PACKET_SIZE, ControlKind::Edit, "", 61, 7, 25, 12,
     STYLE_DIGITS | STYLE_BORDER | STYLE_TABSTOP},
    {IDC_PACKET_SPIN, ControlKind::UpDown, "", 86, 7, 6, 12, STYLE_ARROWKEYS},
    {IDC_STATIC, ControlKind::GroupBox, "Rev limiter", 7, 40, 150, 55, STYLE_NONE},
    {IDC_RATE_FULL, ControlKind::RadioButton, "Full throttle", 14, 52, 48, 11,
     STYLE_PUSHLIKE | STYLE_GROUP},
    {IDC_RATE_AUTO, ControlKind::RadioButton, "Auto", 14, 65, 48, 11, STYLE_PUSHLIKE},
    {IDC_RATE_LIMIT, ControlKind::RadioButton, "Limit", 14, 78, 48, 11, STYLE_PUSHLIKE},
    {IDC_LIMIT_LABEL, ControlKind::Static, "Speed in k/s:", 81, 78, 41, 8, STYLE_GROUP},
    {IDC_LIMIT_KPS, ControlKind::Edit, "", 123, 77, 27, 12, STYLE_BORDER | STYLE_TABSTOP},
    {IDC_STATIC, ControlKind::GroupBox, "Control", 7, 97, 150, 40, STYLE_NONE},
    {IDC_WANT_EXIT, ControlKind::CheckBox, "want exit", 13, 108, 41, 10, STYLE_TABSTOP},
    {IDC_MULTI_SERVER, ControlKind::CheckBox, "multi server", 13, 120, 50, 10,
     STYLE_DISABLED | STYLE_TABSTOP},
    {IDC_OPT_OK, ControlKind::PushButton, "OK", 107, 7, 50, 14, STYLE_DEFAULT | STYLE_TABSTOP},
    {IDC_OPT_CANCEL, ControlKind::PushButton, "Cancel", 107, 24, 50, 14, STYLE_TABSTOP},
    {IDC_TCP_FALLBACK, ControlKind::CheckBox, "TCP fallback", 63, 108, 50, 10, STYLE_TABSTOP},
};
inline constexpr DialogTemplate OPTIONS_TEMPLATE = {131, "Transfer options", 164, 144,
                                                    OPTIONS_CONTROLS};

}  // namespace kv
