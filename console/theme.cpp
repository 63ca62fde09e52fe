// Palette lookup, the console typeface with its stand-in, and the style sheet of the themed
// widgets.
#include "console/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <array>
#include <utility>

namespace vn {
namespace {

constexpr std::array<std::pair<std::string_view, const char*>, 15> kRoles{{
    {"bg", C::bg},
    {"panel", C::panel},
    {"panel2", C::panel2},
    {"border", C::border},
    {"accent", C::accent},
    {"green", C::green},
    {"yellow", C::yellow},
    {"red", C::red},
    {"orange", C::orange},
    {"text", C::text},
    {"muted", C::muted},
    {"white", C::white},
    {"btn_on", C::btn_on},
    {"btn_off", C::btn_off},
    {"bar_bg", C::bar_bg},
}};

const char* find_role(std::string_view role) {
    for (const auto& [name, hex] : kRoles) {
        if (name == role) return hex;
    }
    return nullptr;
}

QString resolve_family() {
    const QStringList families = QFontDatabase::families();
    // Consolas first; the others are monospaced faces commonly installed elsewhere, so the
    // character-counted widths of labels and entries keep their proportions.
    for (const char* name : {"Consolas", "DejaVu Sans Mono", "Menlo", "Liberation Mono",
                             "Noto Sans Mono", "Courier New"}) {
        const QString family = QString::fromLatin1(name);
        if (families.contains(family, Qt::CaseInsensitive)) return family;
    }
    return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

}  // namespace

QColor palette_color(std::string_view role) {
    const char* hex = find_role(role);
    return QColor(QString::fromLatin1(hex != nullptr ? hex : C::text));
}

bool palette_has(std::string_view role) {
    return find_role(role) != nullptr;
}

QString ui_font_family() {
    // The font database needs a running application; without one, name Consolas and let
    // Qt's own matching pick the face.
    if (QCoreApplication::instance() == nullptr) return QStringLiteral("Consolas");
    static const QString family = resolve_family();
    return family;
}

QFont ui_font(int point_size, bool bold, bool italic, bool underline) {
    QFont font(ui_font_family());
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(point_size);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setItalic(italic);
    font.setUnderline(underline);
    return font;
}

QString theme_stylesheet() {
    const QString family = ui_font_family();
    QString qss;
    // Top-level windows and section frames carry the dark background; plain containers stay
    // transparent so that bands in other colours show through their children.
    qss += QStringLiteral("*[vnTheme=\"root\"], QMainWindow, QDialog { background-color: %1; }\n")
               .arg(C::bg);
    qss += QStringLiteral(
               "QLabel, QRadioButton, QCheckBox { background-color: transparent; color: %1; }\n")
               .arg(C::text);
    qss += QStringLiteral("QRadioButton:hover, QCheckBox:hover { color: %1; }\n").arg(C::accent);
    // Section frames: flat 1-pixel border, title in accent Consolas 9 bold on the frame's
    // background. The margin leaves room above the border for the title.
    const QString section = QStringLiteral(
                                "{ background-color: %1; color: %2; border: 1px solid %3;"
                                " border-radius: 0px; margin-top: 9px; font-family: \"%4\";"
                                " font-size: 9pt; font-weight: bold; }\n")
                                .arg(C::bg, C::text, C::border, family);
    const QString title = QStringLiteral(
                              "{ subcontrol-origin: margin; subcontrol-position: top left;"
                              " left: 8px; padding: 0px 3px; color: %1; background-color: %2; }\n")
                              .arg(C::accent, C::bg);
    qss += QStringLiteral("QGroupBox ") + section;
    qss += QStringLiteral("QGroupBox::title ") + title;
    qss += QStringLiteral("QGroupBox[vnStyle=\"%1\"] ").arg(SECTION_STYLE) + section;
    qss += QStringLiteral("QGroupBox[vnStyle=\"%1\"]::title ").arg(SECTION_STYLE) + title;
    // Read-only combo boxes: field and arrow on panel, also when disabled or read-only.
    qss += QStringLiteral(
               "QComboBox { background-color: %1; color: %2; border: 1px solid %3;"
               " border-radius: 0px; padding: 1px 4px; }\n"
               "QComboBox:disabled { background-color: %1; color: %2; }\n"
               "QComboBox::drop-down { background-color: %1; border: none; width: 16px; }\n"
               "QComboBox QAbstractItemView { background-color: %1; color: %2;"
               " selection-background-color: %3; selection-color: %4; border: 1px solid %3; }\n")
               .arg(C::panel, C::text, C::border, C::white);
    // Entries: flat, 1-pixel ring that lights up in accent while focused.
    qss += QStringLiteral(
               "QLineEdit { background-color: %1; color: %2; border: 1px solid %3;"
               " border-radius: 0px; padding: 1px 2px; selection-background-color: %3; }\n"
               "QLineEdit:focus { border: 1px solid %4; }\n")
               .arg(C::panel, C::accent, C::border, C::accent);
    // Neutral flat buttons; active (pointer over or pressed) background is `border`.
    qss += QStringLiteral(
               "QPushButton { background-color: %1; color: %2; border: none;"
               " border-radius: 0px; padding: 3px 10px; }\n"
               "QPushButton:hover, QPushButton:pressed { background-color: %3; }\n"
               "QPushButton:disabled { color: %4; }\n")
               .arg(C::btn_off, C::text, C::border, C::muted);
    // Green action buttons (Connect, Close) are selected by the "vnKind" property.
    qss += QStringLiteral(
               "QPushButton[vnKind=\"on\"] { background-color: %1; color: %2; }\n"
               "QPushButton[vnKind=\"on\"]:hover, QPushButton[vnKind=\"on\"]:pressed"
               " { background-color: %3; }\n")
               .arg(C::btn_on, C::white, BTN_ON_ACTIVE);
    return qss;
}

void apply_theme(QWidget* window) {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        // Fusion is the flat style; set it once, as changing the style repolishes everything.
        if (app->style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0)
            app->setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        // A dark palette gives the parts the sheet does not name (scroll bars, drop-down
        // lists, indicators of radio and check buttons) matching colours.
        QPalette pal = app->palette();
        pal.setColor(QPalette::Window, QColor(C::bg));
        pal.setColor(QPalette::WindowText, QColor(C::text));
        pal.setColor(QPalette::Base, QColor(C::panel));
        pal.setColor(QPalette::AlternateBase, QColor(C::bg));
        pal.setColor(QPalette::Text, QColor(C::text));
        pal.setColor(QPalette::Button, QColor(C::btn_off));
        pal.setColor(QPalette::ButtonText, QColor(C::text));
        pal.setColor(QPalette::Highlight, QColor(C::border));
        pal.setColor(QPalette::HighlightedText, QColor(C::white));
        pal.setColor(QPalette::Light, QColor(C::border));
        pal.setColor(QPalette::Midlight, QColor(C::border));
        pal.setColor(QPalette::Mid, QColor(C::panel));
        pal.setColor(QPalette::Dark, QColor(C::bg));
        pal.setColor(QPalette::Shadow, QColor("#010409"));
        if (pal != app->palette()) app->setPalette(pal);
    }
    if (window == nullptr) return;
    window->setProperty("vnTheme", QStringLiteral("root"));
    window->setAttribute(Qt::WA_StyledBackground, true);
    window->setStyleSheet(theme_stylesheet());
}

}  // namespace vn
