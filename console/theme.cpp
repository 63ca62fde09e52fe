// Palette lookup, the console typeface with its stand-in, and the style sheet of the themed
// widgets.
#include "console/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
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

// The flat style with indicators of radio and check buttons in the console's colours: a
// `panel` well with a visible ring, the mark in `text`. Fusion derives its ring from the
// window colour, which all but disappears on the dark background.
class ThemeStyle : public QProxyStyle {
  public:
    ThemeStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
        setObjectName(QStringLiteral("vn-theme"));
    }

    // Read-only combo boxes as a flat `panel` field with a 1-pixel ring and a plain arrow;
    // the style sheet leaves their frame to the style so that the arrow stays drawn.
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget) const override {
        const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
        if (control != CC_ComboBox || combo == nullptr || combo->editable) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        const bool enabled = option->state & State_Enabled;
        const bool focus = option->state & State_HasFocus;
        painter->save();
        painter->fillRect(option->rect, QColor(C::panel));
        painter->setPen(QColor(focus ? C::accent : C::border));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        const QRectF arrow = subControlRect(CC_ComboBox, combo, SC_ComboBoxArrow, widget);
        const QPointF c = arrow.center();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(enabled ? C::text : C::muted));
        painter->drawPolygon(QPolygonF{c + QPointF(-4, -2), c + QPointF(4, -2), c + QPointF(0, 3)});
        painter->restore();
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element != PE_IndicatorCheckBox && element != PE_IndicatorRadioButton) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        const bool enabled = option->state & State_Enabled;
        const bool hover = enabled && (option->state & State_MouseOver);
        const QColor ring(hover ? C::accent : C::muted);
        const QColor mark(enabled ? C::text : C::muted);
        const int side = qMin(option->rect.width(), option->rect.height());
        const QRectF box = QRectF(0, 0, side, side)
                               .translated(option->rect.center() - QPointF(side, side) / 2.0)
                               .adjusted(0.5, 0.5, -0.5, -0.5);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setPen(QPen(ring, 1));
        painter->setBrush(QColor(C::panel));
        if (element == PE_IndicatorRadioButton) {
            painter->drawEllipse(box);
            if (option->state & State_On) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(mark);
                const qreal in = box.width() * 0.28;
                painter->drawEllipse(box.adjusted(in, in, -in, -in));
            }
        } else {
            painter->drawRect(box);
            painter->setPen(
                QPen(mark, qMax(1.5, side / 7.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            const qreal x = box.left(), y = box.top(), w = box.width();
            if (option->state & State_On) {
                QPainterPath tick;
                tick.moveTo(x + w * 0.22, y + w * 0.52);
                tick.lineTo(x + w * 0.42, y + w * 0.72);
                tick.lineTo(x + w * 0.78, y + w * 0.30);
                painter->setBrush(Qt::NoBrush);
                painter->drawPath(tick);
            } else if (option->state & State_NoChange) {
                painter->drawLine(QPointF(x + w * 0.25, y + w / 2),
                                  QPointF(x + w * 0.75, y + w / 2));
            }
        }
        painter->restore();
    }
};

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
    // Tooltips are labels too: without their own rule they took the labels' light text onto
    // the platform's pale tooltip ground, hard to read. Dark like the window, and after the
    // label rule so that it wins.
    qss += QStringLiteral("QToolTip { background-color: %1; color: %2; border: 1px solid %3;"
                          " padding: 2px; }\n")
               .arg(C::panel, C::text, C::border);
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
    // Read-only combo boxes: text colours here, the flat `panel` field comes from the style.
    // The drop-down list gets the same dark colours.
    qss += QStringLiteral(
               "QComboBox, QComboBox:disabled { background-color: %1; color: %2; }\n"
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
        // Set the style once: changing it repolishes every widget of the program.
        if (app->style()->objectName() != QLatin1String("vn-theme")) app->setStyle(new ThemeStyle);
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
