// Shared builders of the console's panels.
#include "console/ui_kit.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/strings.h"
#include "console/theme.h"

namespace vn::ui {

// Builds the panels' common widgets by appending them to the parent's existing layout, so a parent
// needs its column layout before a row, section or placed widget goes in. Sections are framed
// first and then wrapped in a holder that carries their outer margins; device rows are assembled
// from the row, label and width helpers. The device functions share one convention: an entry reads
// as a number, a colon and a name, and a disabled box means there is no device to pick.
int chars(const QFont& font, int n) {
    return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')) * n;
}

// Replaces the whole sheet of the widget, so a later call overrides an earlier colour, and a call
// on a button dressed by styleButton would drop its background and padding.
void setForeground(QWidget* w, const char* colour) {
    // A widget's own sheet reaches the tooltips shown for it: they keep the theme's text colour.
    w->setStyleSheet(QStringLiteral("* { color: %1; } QToolTip { color: %2; }")
                         .arg(QLatin1String(colour), QLatin1String(C::text)));
}

QLabel* label(QWidget* parent, const QString& text, const char* colour, const QFont& font) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    setForeground(l, colour);
    return l;
}

QWidget* row(QWidget* parent, int above, int below) {
    auto* r = new QWidget(parent);
    auto* h = new QHBoxLayout(r);
    h->setContentsMargins(0, above, 0, below);
    h->setSpacing(0);
    parent->layout()->addWidget(r);
    return r;
}

// The cast is unchecked: pass only widgets made by row(), whose layout is a QHBoxLayout.
QHBoxLayout* rowLayout(QWidget* row) {
    return static_cast<QHBoxLayout*>(row->layout());
}

void place(QWidget* parent, QWidget* w, QMargins outer) {
    auto* holder = new QWidget(parent);
    auto* v = new QVBoxLayout(holder);
    v->setContentsMargins(outer);
    v->setSpacing(0);
    // The holder takes over ownership from the previous parent, so w is destroyed along with it.
    w->setParent(holder);
    v->addWidget(w);
    parent->layout()->addWidget(holder);
}

QVBoxLayout* setUpSection(QGroupBox* box) {
    box->setProperty("vnStyle", QString::fromLatin1(SECTION_STYLE));
    box->setFont(ui_font(9, true));
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(10, 8, 10, 8);
    v->setSpacing(0);
    return v;
}

QGroupBox* section(QWidget* parent, const QString& title, QMargins outer) {
    // Created without a parent; place() gives it one.
    auto* box = new QGroupBox(title);
    setUpSection(box);
    place(parent, box, outer);
    return box;
}

DeviceRow deviceRow(QWidget* section, const QString& labelText, const QString& objectName) {
    const QFont f8 = ui_font(8);
    const QFont f9 = ui_font(9);
    auto* r = row(section, 3, 3);
    auto* h = rowLayout(r);
    auto* l = label(r, labelText, C::text, f9);
    l->setMinimumWidth(chars(f9, 9));
    h->addWidget(l);
    auto* box = new QComboBox(r);
    box->setObjectName(objectName);
    box->setFont(f8);
    box->setFixedWidth(chars(f8, 40) + 30);
    box->setCursor(Qt::PointingHandCursor);
    h->addSpacing(4);
    h->addWidget(box);
    return {box, h};
}

void styleButton(QPushButton* b, const char* bg, const char* activeBg, const char* fg,
                 const char* activeFg, int padX, int padY) {
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    // The four-argument arg() fills %1 to %4 in one pass, then each single arg() takes the lowest
    // marker left: %5, %6, %7. The vertical padding must therefore come before the horizontal one,
    // the reverse of the parameter order.
    b->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %3; border: none;"
                                    " padding: %5px %6px; }"
                                    " QPushButton:hover, QPushButton:pressed"
                                    " { background-color: %2; color: %4; }"
                                    // This sheet outranks the window's, so it repeats the
                                    // greyed text that tells a disabled button apart.
                                    " QPushButton:disabled { color: %7; }")
                         .arg(QLatin1String(bg), QLatin1String(activeBg), QLatin1String(fg),
                              QLatin1String(activeFg))
                         .arg(padY)
                         .arg(padX)
                         .arg(QLatin1String(C::muted)));
}

void fillDeviceBox(QComboBox* box, const QStringList& labels, std::optional<int> defaultIndex) {
    if (box == nullptr) return;
    box->clear();
    // The enabled state doubles as the marker that deviceIndex and selectDeviceByName test, so it
    // is set on each fill, also to revive a box that was empty before.
    box->setEnabled(!labels.isEmpty());
    if (labels.isEmpty()) {
        // Said in the box itself: an empty list reads like a fault of the program.
        box->addItem(t("no_device"));
        return;
    }
    box->addItems(labels);
    int pick = 0;
    if (defaultIndex) {
        // The default is a device number, not a row: with "0: Mic" and "3: Line", default 3 gives
        // the prefix "3:" and picks row 1.
        const QString prefix = QString::number(*defaultIndex) + QLatin1Char(':');
        for (int i = 0; i < labels.size(); ++i) {
            if (labels[i].startsWith(prefix)) {
                pick = i;
                break;
            }
        }
    }
    if (!labels.isEmpty()) box->setCurrentIndex(pick);
    // The drop-down may be wider than the box, so long names read in full there.
    box->view()->setMinimumWidth(box->view()->sizeHintForColumn(0) + 8);
}

std::optional<int> deviceIndex(const QComboBox* box) {
    if (box == nullptr || !box->isEnabled()) return std::nullopt;
    const QString text = box->currentText();
    if (text.isEmpty()) return std::nullopt;
    bool ok = false;
    // Text without a leading number fails the conversion and counts as no device.
    const int idx = text.section(QLatin1Char(':'), 0, 0).trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
    return idx;
}

namespace {
QString nameOf(const QString& label) {
    const int colon = label.indexOf(QLatin1Char(':'));
    // Cuts at the first colon only, so "3: USB: Mic" gives "USB: Mic".
    return colon < 0 ? QString() : label.mid(colon + 1).trimmed();
}
}  // namespace

QString deviceName(const QComboBox* box) {
    if (!deviceIndex(box)) return {};
    return nameOf(box->currentText());
}

bool selectDeviceByName(QComboBox* box, const QString& name) {
    // An empty name is refused because an entry without a colon also yields an empty name and
    // would match.
    if (box == nullptr || !box->isEnabled() || name.isEmpty()) return false;
    for (int i = 0; i < box->count(); ++i) {
        // The match is exact and case-sensitive; among devices of the same name the first wins,
        // and without a match the selection stays as it was.
        if (nameOf(box->itemText(i)) == name) {
            box->setCurrentIndex(i);
            return true;
        }
    }
    return false;
}

}  // namespace vn::ui
