// Small builders that every panel uses, so that rows, sections, labels and flat buttons look
// the same wherever they are made.
#pragma once

#include <QMargins>
#include <QString>
#include <QStringList>
#include <optional>

class QComboBox;
class QFont;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace vn::ui {

// Width of n characters of the font.
int chars(const QFont& font, int n);
// Sets the text colour of a widget (the window's style sheet does the rest).
void setForeground(QWidget* w, const char* colour);
QLabel* label(QWidget* parent, const QString& text, const char* colour, const QFont& font);
// A row of widgets placed from the left, with the given margin above and below, appended to
// a vertically laid-out parent.
QWidget* row(QWidget* parent, int above, int below);
QHBoxLayout* rowLayout(QWidget* row);
// Puts w into a holder with outer margins and appends the holder to the parent's layout.
void place(QWidget* parent, QWidget* w, QMargins outer);
// A titled section frame appended to the parent's layout.
QGroupBox* section(QWidget* parent, const QString& title, QMargins outer);
void styleButton(QPushButton* b, const char* bg, const char* activeBg, const char* fg,
                 const char* activeFg, int padX, int padY);

// Look of a button that offers to stop something (Disconnect, stop monitor).
inline constexpr const char* STOP_BG = "#6e1423";
inline constexpr const char* STOP_PRESSED_BG = "#8b1a29";

}  // namespace vn::ui

namespace vn::ui {

// Gives a section frame (a panel that is itself a QGroupBox) the section look and its column
// layout, which is returned.
QVBoxLayout* setUpSection(QGroupBox* box);

// The first row of a device section: its label, then the device box, then room for more.
struct DeviceRow {
    QComboBox* box = nullptr;
    QHBoxLayout* layout = nullptr;  // ends after the box; callers add and then stretch
};
DeviceRow deviceRow(QWidget* section, const QString& labelText, const QString& objectName);

// Gives a device box its labels and selects the entry of the default device, or the first
// entry when none matches (device 1 never selects device 11). An empty list shows a greyed
// "no audio device found" entry, which is not a device.
void fillDeviceBox(QComboBox* box, const QStringList& labels, std::optional<int> defaultIndex);
// The device index of the box's current entry: the number before the first colon; nothing
// for an empty box, which means the system default device.
std::optional<int> deviceIndex(const QComboBox* box);
// The name of the box's current device without this run's index; empty for no device.
QString deviceName(const QComboBox* box);
// Selects the entry of the device of that name, if the box has one; false otherwise.
bool selectDeviceByName(QComboBox* box, const QString& name);

}  // namespace vn::ui
