// Look of the console: the colour palette by role, the one typeface and the style sheet that
// every build of the main window applies to its themed widgets.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <string_view>

class QWidget;

namespace vn::C {
inline constexpr const char* bg = "#0d1117";
inline constexpr const char* panel = "#161b22";
inline constexpr const char* panel2 = "#0d1117";
inline constexpr const char* border = "#30363d";
inline constexpr const char* accent = "#00b4d8";
inline constexpr const char* green = "#06d6a0";
inline constexpr const char* yellow = "#ffd166";
inline constexpr const char* red = "#ef476f";
inline constexpr const char* orange = "#f4a261";
inline constexpr const char* text = "#c9d1d9";
inline constexpr const char* muted = "#6e7681";
inline constexpr const char* white = "#f0f6fc";
inline constexpr const char* btn_on = "#238636";
inline constexpr const char* btn_off = "#21262d";
inline constexpr const char* bar_bg = "#1a1f2b";
}  // namespace vn::C

namespace vn {

// Fixed colours shared by several panels (cue button, on-air indicator, green buttons).
inline constexpr const char* BTN_ON_ACTIVE = "#2ea043";
inline constexpr const char* CUE_IDLE_BG = "#1a0a0a";
inline constexpr const char* CUE_IDLE_FG = "#ff4444";
inline constexpr const char* CUE_IDLE_RING = "#3d0000";
inline constexpr const char* ONAIR_BG = "#6e0000";
inline constexpr const char* ONAIR_FG = "#ffffff";

// Value of the "vnStyle" property that selects the section-frame look on a QGroupBox.
inline constexpr const char* SECTION_STYLE = "Dark.TLabelframe";

// Palette colour by role name ("bg", "green", ...); an unknown role gives the `text` colour.
QColor palette_color(std::string_view role);
// True when `role` names one of the palette roles.
bool palette_has(std::string_view role);

// Family actually used for the console's typeface: Consolas where installed, else a
// monospaced stand-in.
QString ui_font_family();
// Console typeface at `point_size`; every attribute is set, so a parent's font never leaks in.
QFont ui_font(int point_size, bool bold = false, bool italic = false, bool underline = false);

// Style sheet for the themed widgets: flat section frames, combo boxes, radio and check
// buttons, entries and flat neutral buttons.
QString theme_stylesheet();

// Applies the flat style, a dark palette for the parts the sheet leaves alone (scroll bars,
// drop-down lists) and `theme_stylesheet()` to `window`. Safe to call at every rebuild.
void apply_theme(QWidget* window);

}  // namespace vn
