// The console's two languages: the string table, the current language and the lookup that
// fills named placeholders.
#pragma once

#include <QList>
#include <QString>
#include <concepts>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace vn {

// Current language code, "it" or "en"; "it" at every start.
extern QString LANG;

// One line of a help body: its text and the palette role it is drawn in.
struct HelpLine {
    QString text;
    QString role;
    bool operator==(const HelpLine&) const = default;
};

using TrValue = std::variant<QString, QList<HelpLine>>;
using TrEntry = std::map<QString, TrValue>;  // language code -> value
using TrTable = std::map<std::string, TrEntry, std::less<>>;

// Builds the table; `macos` picks the platform pair of texts for `help_smartscreen`.
TrTable build_tr(bool macos);

// The table of this program, built at start for the platform it runs on.
extern const TrTable TR;

// A placeholder value in its text form: text as is, integers in decimal, errors by message.
class TValue {
  public:
    TValue(QString s) : text_(std::move(s)) {}
    TValue(const char* s) : text_(QString::fromUtf8(s)) {}
    TValue(const std::string& s) : text_(QString::fromStdString(s)) {}
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) TValue(I v)
        : text_(QString::number(v)) {}
    TValue(const std::exception& e) : text_(QString::fromUtf8(e.what())) {}
    TValue(const std::error_code& e) : text_(QString::fromStdString(e.message())) {}
    const QString& text() const { return text_; }

  private:
    QString text_;
};

using TValues = std::initializer_list<std::pair<const char*, TValue>>;

// Lookup against any table: missing key -> the key; missing language -> "it" -> the key;
// placeholders are filled only when at least one value is passed, and unknown names are
// ignored. A list-valued entry has no text form and gives the key.
QString tr_lookup(const TrTable& table, std::string_view key, const QString& lang);
QString tr_lookup(const TrTable& table, std::string_view key, const QString& lang, TValues values);

// Text of `key` in LANG, returned untouched.
QString t(std::string_view key);
// Text of `key` in LANG with its {name} placeholders filled from `values`.
QString t(std::string_view key, TValues values);

// Lines of a help body (help_s1 .. help_s5) in LANG, with the same fallbacks as `t`;
// empty for a key that is not a help body.
QList<HelpLine> help_body(std::string_view key);

// Every key of the table, in key order.
std::vector<std::string> tr_keys();
// True when `key` has a value for `lang` of its own (no fallback).
bool tr_has(std::string_view key, const QString& lang);

}  // namespace vn
