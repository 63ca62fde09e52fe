// The illustrated help window: five cards, each a list of coloured lines beside a small
// diagram, a platform note and a Close button, shown modally over the main window.
#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>
#include <functional>

#include "console/strings.h"

class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vn {

class Canvas;

// Which system's texts the window shows: the platform note and the output-modes diagram
// differ on macOS. The build picks the platform's own; tests pass either.
enum class HelpVariant { MacOS, Other };

#ifdef Q_OS_MACOS
inline constexpr HelpVariant HELP_VARIANT = HelpVariant::MacOS;
#else
inline constexpr HelpVariant HELP_VARIANT = HelpVariant::Other;
#endif

class HelpWindow : public QWidget {
    Q_OBJECT
  public:
    static constexpr int WIDTH = 960, HEIGHT = 660;
    static constexpr int WHEEL_NOTCH = 120;

    // One card's widgets, for the window's own layout and for tests.
    struct Card {
        QFrame* frame = nullptr;
        QLabel* title = nullptr;
        QWidget* column = nullptr;
        QList<QLabel*> lines;
        Canvas* diagram = nullptr;
    };

    // A modal top-level window owned by `parent`, built in the current language; it deletes
    // itself when closed. Not yet shown: `open` places and shows it.
    explicit HelpWindow(QWidget* parent, HelpVariant variant = HELP_VARIANT);

    // Builds a window, gives it its standard size centred on the parent's screen and shows
    // it. Returns at once; the window lives until it is closed.
    static HelpWindow* open(QWidget* parent, HelpVariant variant = HELP_VARIANT);

    // Top-left corner of a WIDTH x HEIGHT window centred on `screen`, halves rounded down.
    static QPoint placement(const QRect& screen);
    // Scroll units for one wheel event: negative scrolls up. A part of a notch rounds toward
    // minus infinity, so -60 scrolls one unit down and +60 nothing.
    static int wheel_units(int delta);

    HelpVariant variant() const { return variant_; }
    const QList<Card>& cards() const { return cards_; }
    QLabel* note() const { return note_; }
    QPushButton* close_button() const { return close_; }
    QScrollArea* scroll_area() const { return scroll_; }
    QWidget* content() const { return content_; }
    // Pixels per scroll unit: a tenth of the visible height.
    int scroll_unit() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    using DrawFn = std::function<void(Canvas&)>;
    void make_section(QVBoxLayout* parent, const QString& title, const QList<HelpLine>& items,
                      const DrawFn& draw_fn, int diag_w = 400, int diag_h = 120);
    void add_note(QVBoxLayout* parent);
    void add_close_button(QVBoxLayout* parent);

    HelpVariant variant_;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QList<Card> cards_;
    QLabel* note_ = nullptr;
    QPushButton* close_ = nullptr;
};

// Colour of a help line by its role; roles other than the seven text roles draw in `text`.
QColor help_line_colour(const QString& role);

// The five diagrams, each drawn into an empty canvas in the current language.
void draw_network(Canvas& c);
void draw_vu(Canvas& c);
void draw_modes(Canvas& c, HelpVariant variant = HELP_VARIANT);
void draw_onair(Canvas& c);
void draw_chat(Canvas& c);

}  // namespace vn
