// The help window: scrolling content of five illustrated cards, the platform note and the
// Close button, and the five diagrams drawn as canvas items.
#include "console/help_window.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStringList>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <array>

#include "console/canvas.h"
#include "console/theme.h"

namespace vn {
namespace {

// Builds a window whose cards, note and Close button are all made once, in the constructor, in the
// language current at that moment; a later change of language needs a new window. Each card pairs
// a column of text lines with a canvas that a draw function fills at once. The diagrams use fixed
// pixel coordinates, so they have to agree with the canvas sizes the constructor hands to
// make_section. After that the window only scrolls and closes: an event filter on the application
// turns wheel events over it into moves of the scroll bar.
constexpr const char* kBoxFill = "#161b22";
constexpr const char* kNodeFill = "#1a2744";
constexpr const char* kRelayFill = "#0d1a0d";
constexpr const char* kRemoteIdleFill = "#0d1117";
constexpr const char* kNoteBg = "#1a1000";
constexpr const char* kBlack = "#000000";

// C++ division cuts toward zero, so a quotient with a remainder and operands of unlike sign is one
// too high: -60 / 120 gives 0 and is stepped down to -1, while 60 / 120 stays 0. `b` must not be
// zero.
int floor_div(int a, int b) {
    int q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

QColor col(const char* hex) {
    return QColor(QString::fromLatin1(hex));
}

// Short diagram labels follow the language directly; anything but English shows Italian.
QString L(const char* it, const char* en) {
    return QString::fromUtf8(LANG == QLatin1String("en") ? en : it);
}

// The other system's table is built once, at the first call that needs it, and kept. That holds
// because there are two variants: just one can differ from HELP_VARIANT, so a later call cannot
// need a different table. A third variant would need a table of its own.
QString smartscreen_text(HelpVariant variant) {
    if (variant == HELP_VARIANT) return t("help_smartscreen");
    // The other system's pair, for a window that shows a variant this build is not for.
    static const TrTable other = build_tr(variant == HelpVariant::MacOS);
    // The language is read at each call although the table is kept, so a window opened after a
    // language change gets the new text.
    return tr_lookup(other, "help_smartscreen", LANG);
}

// Wraps the widget in a layout of its own, so that each block can have different outer margins
// while the parent's spacing stays 0.
void add_with_margins(QVBoxLayout* parent, QWidget* w, QMargins margins) {
    auto* box = new QVBoxLayout;
    box->setContentsMargins(margins);
    box->setSpacing(0);
    box->addWidget(w);
    parent->addLayout(box);
}

// One signal chain of the output-modes diagram: its label, then boxes joined by arrows.
void flow(Canvas& c, int y0, const QString& label, const QColor& col_label,
          const QStringList& boxes, const QList<QColor>& colors) {
    c.create_text(10, y0, label, col_label, ui_font(8, true), QStringLiteral("w"));
    // Boxes are 80 px wide and start every 92 px, which leaves 12 px for the arrow. The fourth box
    // spans 286 to 366, inside the 390 px canvas; a fifth would run past it. `colors` needs an
    // entry for each box, as both lists share the index.
    for (int i = 0; i < boxes.size(); ++i) {
        const int x = 10 + 92 * i;
        c.create_rectangle(x, y0 + 10, x + 80, y0 + 38, col(kBoxFill), colors[i], 2);
        c.create_text(x + 40, y0 + 24, boxes[i], colors[i], ui_font(7, true),
                      QStringLiteral("center"), QStringLiteral("center"));
        // The last box has no successor, so no arrow leaves it.
        if (i + 1 < boxes.size())
            c.create_line({{x + 80.0, y0 + 24.0}, {x + 92.0, y0 + 24.0}}, col(C::muted), 2, true);
    }
}

}  // namespace

QColor help_line_colour(const QString& role) {
    // The role doubles as the palette key. Checking it against this list first keeps an unknown
    // role from reaching palette_color.
    static const std::array<const char*, 7> kRoles{"text", "muted",  "green", "yellow",
                                                   "red",  "orange", "accent"};
    for (const char* r : kRoles)
        if (role == QLatin1String(r)) return palette_color(r);
    return palette_color("text");
}

// ---- diagrams ---------------------------------------------------------------------------

void draw_network(Canvas& c) {
    struct Node {
        int x1, y1, x2, y2;
        const char *fill, *outline, *label, *caption;
    };
    const std::array<Node, 3> nodes{{
        {10, 25, 115, 70, kNodeFill, C::border, "🏠  STUDIO", "PC regia"},
        {152, 25, 248, 70, kRelayFill, C::accent, "☁  RELAY", "Server"},
        {285, 25, 390, 70, kNodeFill, C::border, "📍  REMOTO", "PC esterno"},
    }};
    for (const Node& n : nodes) {
        c.create_rectangle(n.x1, n.y1, n.x2, n.y2, col(n.fill), col(n.outline), 2);
        // The middle of the box, rounded down: the first gives (10 + 115) / 2 = 62 and (25 + 70) /
        // 2 = 47. The two captions sit 8 px above and below it.
        const int cx = floor_div(n.x1 + n.x2, 2), cy = floor_div(n.y1 + n.y2, 2);
        c.create_text(cx, cy - 8, QString::fromUtf8(n.label), col(C::white), ui_font(8, true));
        c.create_text(cx, cy + 8, QString::fromUtf8(n.caption), col(C::muted), ui_font(7));
    }
    // Each pair is the right edge of one box and the left edge of the next, and 47 is the boxes'
    // middle height. These numbers repeat the table above, so a box that moves has to be changed
    // in both places.
    for (const auto& [x1, x2] : {std::pair{115, 152}, std::pair{248, 285}}) {
        c.create_line({{qreal(x1), 47}, {qreal(x2), 47}}, col(C::accent), 2, true);
        c.create_text(floor_div(x1 + x2, 2), 47 - 9, QStringLiteral("TCP"), col(C::accent),
                      ui_font(6, true));
    }
    c.create_text(10, 90, QStringLiteral("LED:"), col(C::muted), ui_font(7), QStringLiteral("w"));
    const std::array<std::pair<const char*, QString>, 4> legend{{
        {C::muted, L("pronto", "ready")},
        {C::yellow, QStringLiteral("no relay")},
        {C::orange, L("attesa peer", "waiting peer")},
        {C::green, L("connesso", "connected")},
    }};
    // Entries start every 88 px: 50, 138, 226 and 314. With the text 14 px in, a label wider than
    // 74 px would run into the next dot.
    int x = 50;
    for (const auto& [colour, text] : legend) {
        c.create_oval(x, 85, x + 10, 95, col(colour), col(colour));
        c.create_text(x + 14, 90, text, col(colour), ui_font(7), QStringLiteral("w"));
        x += 88;
    }
}

void draw_vu(Canvas& c) {
    // The bar runs from x 10 to 370, and the colour borders fall on ticks of the table below: 250
    // is 10 + 240, the -12 dB tick, and 310 is 10 + 300, the -6 dB tick.
    c.create_rectangle(10, 38, 250, 64, col(C::green));
    c.create_rectangle(250, 38, 310, 64, col(C::yellow));
    c.create_rectangle(310, 38, 370, 64, col(C::red));
    c.create_rectangle(10, 38, 370, 64, QColor(), col(C::border), 1);
    // Pairs of dB and pixel offset from the bar's left end. The scale is not even: 4 px per dB up
    // to -24, 6 px up to -18 and 10 px from there to 0, so a position between ticks can't be had
    // from one factor.
    constexpr std::array<std::pair<int, int>, 8> kTicks{
        {{-60, 0}, {-48, 48}, {-36, 96}, {-24, 144}, {-18, 180}, {-12, 240}, {-6, 300}, {0, 360}}};
    for (const auto& [db, offset] : kTicks) {
        const qreal x = 10 + offset;
        c.create_line({{x, 35}, {x, 38}}, col(C::muted), 1);
        c.create_text(x, 26, QString::number(db), col(C::muted), ui_font(6));
    }
    c.create_text(190, 14, QStringLiteral("dBFS"), col(C::muted), ui_font(7));
    // The target line stands at 10 + 180 = 190, the -18 dB tick; it has to move along if that
    // offset changes.
    c.create_line({{190, 34}, {190, 68}}, col(C::white), 2, false, {4, 3});
    c.create_text(190, 78, QStringLiteral("target"), col(C::white), ui_font(7));
    c.create_text(190, 88, QStringLiteral("-18 dB"), col(C::white), ui_font(7, true));
    c.create_text(130, 51, QStringLiteral("✓ OK"), col(kBlack), ui_font(7, true));
    c.create_text(280, 51, L("ATT.", "CAUTION"), col(kBlack), ui_font(7, true));
    c.create_text(340, 51, QStringLiteral("CLIP"), col("#ffffff"), ui_font(7, true));
}

void draw_modes(Canvas& c, HelpVariant variant) {
    const bool mac = variant == HelpVariant::MacOS;
    const QString cable = mac ? QStringLiteral("BlackHole") : QStringLiteral("VB-Cable");
    const QString last = mac ? QStringLiteral("DAW/OBS") : QStringLiteral("RadioBOSS");
    const QString mic = QStringLiteral("🎙 Mic"), app = QStringLiteral("Velmora");
    flow(c, 8, L("Modo A — ", "Mode A — ") + cable + L(" (~0 ms latenza)", " (~0 ms latency)"),
         col(C::green), {mic, app, cable, last},
         {col(C::muted), col(C::accent), col(C::green), col(C::orange)});
    // macOS has one chain, so a single line of text takes the place of the second one.
    if (mac) {
        c.create_text(10, 68,
                      L("Modo B — non disponibile su macOS", "Mode B — not available on macOS"),
                      col(C::muted), ui_font(8), QStringLiteral("w"));
        return;
    }
    // A chain reaches 38 px below its y0: the first, at 8, ends at 46 and this one, at 60, ends at
    // 98, within the 110 px canvas.
    flow(c, 60, L("Modo B — HTTP stream (~300-500 ms)", "Mode B — HTTP stream (~300-500 ms)"),
         col(C::yellow), {mic, app, QStringLiteral(":7500\n/live"), QStringLiteral("RadioBOSS")},
         {col(C::muted), col(C::accent), col(C::yellow), col(C::orange)});
}

void draw_onair(Canvas& c) {
    c.create_text(10, 18, QStringLiteral("STUDIO →"), col(C::muted), ui_font(7, true),
                  QStringLiteral("w"));
    struct State {
        const char *fill, *outline, *fg;
        QString text;
    };
    const std::array<State, 2> studio{{
        {CUE_IDLE_BG, CUE_IDLE_RING, CUE_IDLE_FG,
         QStringLiteral("🔴  ") + L("VAI IN DIRETTA", "GO LIVE")},
        {ONAIR_BG, CUE_IDLE_FG, ONAIR_FG, QStringLiteral("⬛  ") + L("FINE DIRETTA", "END")},
    }};
    // Two buttons of 174 px, one every 186 px: 10 to 184 and 196 to 370. The arrow drawn after the
    // loop fills the 12 px between them.
    for (int i = 0; i < 2; ++i) {
        const int x = 10 + 186 * i;
        c.create_rectangle(x, 28, x + 174, 54, col(studio[i].fill), col(studio[i].outline), 2);
        c.create_text(x + 87, 41, studio[i].text, col(studio[i].fg), ui_font(8, true));
    }
    c.create_line({{184, 41}, {196, 41}}, col(C::muted), 2, true);
    c.create_text(10, 68, L("REMOTO ↓", "REMOTE ↓"), col(C::muted), ui_font(7, true),
                  QStringLiteral("w"));
    const std::array<State, 3> remote{{
        {kRemoteIdleFill, C::border, C::muted, QStringLiteral("⬛  ") + L("IN ATTESA", "WAITING")},
        {ONAIR_BG, CUE_IDLE_FG, ONAIR_FG, QStringLiteral("🔴  ON AIR")},
        {kRemoteIdleFill, C::border, C::muted, QStringLiteral("⬛  ") + L("FINE DIR.", "END")},
    }};
    // Three boxes of 118 px, one every 130 px; the last ends at 388 on a canvas of 400.
    for (int i = 0; i < 3; ++i) {
        const int x = 10 + 130 * i;
        c.create_rectangle(x, 78, x + 118, 104, col(remote[i].fill), col(remote[i].outline), 2);
        c.create_text(x + 59, 91, remote[i].text, col(remote[i].fg), ui_font(7, true));
    }
    // Ties the two rows together: from the middle of the first studio button's lower edge, 10 + 87
    // = 97, down to the top of the remote row just left of the ON AIR box, which starts at 140.
    c.create_line({{97, 54}, {137, 78}}, col(CUE_IDLE_FG), 1, true, {3, 2});
}

void draw_chat(Canvas& c) {
    c.create_rectangle(20, 18, 170, 50, col(C::accent));
    // The bubble's tail: its upper side lies on the rectangle's lower edge at y 50, so the two
    // join into one shape. The other bubble mirrors this, with its tail near the right end.
    c.create_polygon({{30, 50}, {38, 50}, {32, 58}}, col(C::accent));
    c.create_text(95, 28, QStringLiteral("Studio"), col(kBlack), ui_font(8, true));
    c.create_text(95, 42, L("Pronto!", "Ready!"), col(kBlack), ui_font(8));
    c.create_rectangle(220, 65, 370, 97, col(C::green));
    c.create_polygon({{360, 97}, {352, 97}, {358, 105}}, col(C::green));
    c.create_text(295, 75, L("Remoto", "Remote"), col(kBlack), ui_font(8, true));
    c.create_text(295, 89, L("Tutto ok", "All good"), col(kBlack), ui_font(8));
}

// ---- window -----------------------------------------------------------------------------

HelpWindow::HelpWindow(QWidget* parent, HelpVariant variant)
    : QWidget(parent, Qt::Window), variant_(variant) {
    setWindowTitle(t("help_title"));
    // Application-wide: the main window takes no input while help is open.
    setWindowModality(Qt::ApplicationModal);
    // A pointer to the window, such as the one `open` returns, dangles once the window has been
    // closed; a caller that keeps it needs a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    // Has to come before the next statement, which appends to whatever style sheet the window
    // holds at that point.
    apply_theme(this);
    // setStyleSheet replaces the whole sheet, hence the old one in front. The `arg` call applies
    // to the appended literal alone, so a percent sign in the theme's own sheet is left as it is.
    // The rules find their widgets by object name: a name changed below without its selector loses
    // its colours.
    setStyleSheet(
        styleSheet() +
        QStringLiteral("QScrollArea#vnHelpScroll, QWidget#vnHelpContent,"
                       " QWidget#qt_scrollarea_viewport { background-color: %1;"
                       " border: none; }\n"
                       "QFrame#vnHelpCard { background-color: %2; border: 1px solid %3; }\n"
                       "QLabel#vnHelpTitle { background-color: %4; color: #000000;"
                       " padding: 5px 12px; }\n"
                       "QFrame#vnHelpNote { background-color: %5; border: none; }\n"
                       "QLabel#vnHelpNoteText { background-color: %5; color: %6; }\n")
            .arg(C::bg, C::panel, C::border, C::accent, kNoteBg, C::yellow));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("vnHelpScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The content always takes the visible width, so there is nothing to scroll sideways.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the content follow the viewport's width and grow to its height; otherwise it would keep
    // its own preferred size.
    scroll_->setWidgetResizable(true);
    outer->addWidget(scroll_);

    // Made without a parent: the scroll area becomes its owner in setWidget below.
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("vnHelpContent"));
    auto* v = new QVBoxLayout(content_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    // The order of these calls is the order of the cards on screen and in cards(). The last two
    // numbers are the canvas size the draw function's coordinates must fit.
    make_section(v, t("help_s1_title"), help_body("help_s1"), draw_network, 400, 110);
    // 100 px rather than 90: the target value drawn at y 88 would lose its lower pixels to
    // the canvas edge.
    make_section(v, t("help_s2_title"), help_body("help_s2"), draw_vu, 380, 100);
    // make_section calls its draw function with the canvas alone, so the lambda carries the
    // variant along.
    make_section(
        v, t("help_s3_title"), help_body("help_s3"),
        [variant](Canvas& c) { draw_modes(c, variant); }, 390, 110);
    make_section(v, t("help_s4_title"), help_body("help_s4"), draw_onair, 400, 115);
    make_section(v, t("help_s5_title"), help_body("help_s5"), draw_chat, 390, 120);
    add_note(v);
    add_close_button(v);
    // A window taller than its content keeps the content at the top.
    v->addStretch(1);
    // Comes after the layout is filled, because a layout given to the content after setWidget
    // would not make it visible in the scroll area.
    scroll_->setWidget(content_);

    // Escape closes it like any dialog, so the operator can get back without the mouse.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QWidget::close);

    // Wheel events go to whatever widget is under the pointer; one filter sees them all.
    qApp->installEventFilter(this);
}

// Builds one card from top to bottom: title bar, then text column and diagram side by side.
// `draw_fn` runs before this returns and is not kept, so it may refer to things that live no
// longer than the call.
void HelpWindow::make_section(QVBoxLayout* parent, const QString& title,
                              const QList<HelpLine>& items, const DrawFn& draw_fn, int diag_w,
                              int diag_h) {
    Card card;
    card.frame = new QFrame(content_);
    card.frame->setObjectName(QStringLiteral("vnHelpCard"));
    auto* cv = new QVBoxLayout(card.frame);
    cv->setContentsMargins(0, 0, 0, 0);
    cv->setSpacing(0);

    card.title = new QLabel(title, card.frame);
    card.title->setObjectName(QStringLiteral("vnHelpTitle"));
    card.title->setFont(ui_font(9, true));
    card.title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    cv->addWidget(card.title);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(10, 10, 10, 10);
    body->setSpacing(14);
    cv->addLayout(body);

    card.column = new QWidget(card.frame);
    auto* col_layout = new QVBoxLayout(card.column);
    col_layout->setContentsMargins(0, 1, 0, 1);
    col_layout->setSpacing(2);
    const QFont font = ui_font(8);
    for (const HelpLine& item : items) {
        auto* label = new QLabel(item.text, card.column);
        label->setFont(font);
        // Without this QLabel guesses the format, and a text that looks like markup would be shown
        // as rich text.
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // The colour differs from line to line, so it is set on each label and not in the window's
        // sheet.
        label->setStyleSheet(QStringLiteral("color: %1; background-color: %2;")
                                 .arg(help_line_colour(item.role).name(), QLatin1String(C::panel)));
        col_layout->addWidget(label);
        card.lines.append(label);
    }
    // Stretch 1 here against 0 for the diagram: extra width goes to the text, and the canvas keeps
    // its size.
    body->addWidget(card.column, 1, Qt::AlignTop);

    card.diagram = new Canvas(card.frame, diag_w, diag_h, QColor(QLatin1String(C::panel2)));
    card.diagram->set_border(QColor(QLatin1String(C::border)), 1);
    body->addWidget(card.diagram, 0, Qt::AlignVCenter);
    draw_fn(*card.diagram);

    add_with_margins(parent, card.frame, QMargins(12, 7, 12, 7));
    // The card holds plain pointers to widgets that Qt's parent chain owns, so they are valid only
    // as long as the window.
    cards_.append(card);
}

void HelpWindow::add_note(QVBoxLayout* parent) {
    auto* frame = new QFrame(content_);
    frame->setObjectName(QStringLiteral("vnHelpNote"));
    auto* h = new QHBoxLayout(frame);
    h->setContentsMargins(10, 6, 10, 6);
    h->setSpacing(0);
    note_ = new QLabel(smartscreen_text(variant_), frame);
    note_->setObjectName(QStringLiteral("vnHelpNoteText"));
    note_->setFont(ui_font(8));
    note_->setTextFormat(Qt::PlainText);
    note_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Equal stretches on both sides centre the label as a block, while its lines stay left-aligned
    // within it. The frame still takes the full width, and so does its background.
    h->addStretch(1);
    h->addWidget(note_);
    h->addStretch(1);
    add_with_margins(parent, frame, QMargins(12, 0, 12, 6));
}

void HelpWindow::add_close_button(QVBoxLayout* parent) {
    close_ = new QPushButton(t("btn_close"), content_);
    close_->setFont(ui_font(10, true));
    close_->setFlat(true);
    close_->setCursor(Qt::PointingHandCursor);
    close_->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: %2; border: none;"
                       " padding: 6px 24px; }"
                       " QPushButton:hover, QPushButton:pressed { background-color: %3; }")
            .arg(C::btn_on, C::white, BTN_ON_ACTIVE));
    // Takes the same way out as Escape, and closing is what deletes the window.
    connect(close_, &QPushButton::clicked, this, &QWidget::close);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 14);
    row->addStretch(1);
    row->addWidget(close_);
    row->addStretch(1);
    parent->addLayout(row);
}

HelpWindow* HelpWindow::open(QWidget* parent, HelpVariant variant) {
    auto* w = new HelpWindow(parent, variant);
    // `placement` reckons with exactly this size, so the two have to change together.
    w->resize(WIDTH, HEIGHT);
    // Without a parent the primary screen is used. That can be null when no screen is attached,
    // and the window system then picks the position.
    QScreen* screen = parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen();
    if (screen != nullptr) w->move(placement(screen->geometry()));
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

// On a 1920 x 1080 screen at the origin this gives (480, 210); the same screen placed at x 1920
// gives (2400, 210). A screen smaller than the window gives a negative offset: at a height of 600,
// (600 - 660) / 2 = -30, so the overhang is shared by both edges.
QPoint HelpWindow::placement(const QRect& screen) {
    return {screen.x() + floor_div(screen.width() - WIDTH, 2),
            screen.y() + floor_div(screen.height() - HEIGHT, 2)};
}

// Qt reports a turn away from the user as positive, while a scroll bar's value grows downward,
// hence the minus: 120 gives -1 and -240 gives 2.
int HelpWindow::wheel_units(int delta) {
    return -floor_div(delta, WHEEL_NOTCH);
}

// A viewport 660 px high gives 66. The lower bound of 1 keeps the wheel working when the viewport
// is under 10 px high and the division gives 0.
int HelpWindow::scroll_unit() const {
    return qMax(1, scroll_->viewport()->height() / 10);
}

// Being installed on the application, this sees events for other windows' objects too, so
// everything but a wheel event over this window has to go on to the base class untouched.
bool HelpWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel) return QWidget::eventFilter(watched, event);
    // The watched object need not be a widget; the cast then gives null and the event passes on.
    auto* w = qobject_cast<QWidget*>(watched);
    if (w == nullptr || (w != this && !isAncestorOf(w)))
        return QWidget::eventFilter(watched, event);
    const auto* wheel = static_cast<QWheelEvent*>(event);
    // Only the vertical angle counts. A purely sideways turn gives 0 units, moves nothing and is
    // still consumed.
    const int units = wheel_units(wheel->angleDelta().y());
    QScrollBar* bar = scroll_->verticalScrollBar();
    // setValue clamps to the bar's range, so scrolling past either end needs no check here. One
    // notch down in a 660 px viewport adds 1 * 66.
    bar->setValue(bar->value() + units * scroll_unit());
    // Consumed here, so the scroll area does not scroll again by its own step.
    return true;
}

}  // namespace vn
