// The streaming output section of the left column.
#include "console/stream_panel.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "console/strings.h"
#include "console/theme.h"
#include "console/ui_kit.h"
#include "link/protocol.h"
#include "stream/stream_server.h"

namespace vn {
namespace {

#ifdef Q_OS_MACOS
// The choice is made when compiling, and both keys are rows of the string table, so t() finds a
// text on either platform.
constexpr const char* kModeAHintKey = "mode_a_hint_mac";
#else
constexpr const char* kModeAHintKey = "mode_a_hint";
#endif

// Milliseconds for which the copy confirmation keeps the status line to itself.
constexpr int kCopiedMs = 2000;

// Gives the three copy buttons one look; the caller sets the object name, places the button in a
// layout and connects its click.
QPushButton* copyButton(QWidget* parent) {
    auto* b = new QPushButton(t("btn_copy"), parent);
    b->setFont(ui_font(7));
    ui::styleButton(b, C::btn_off, C::border, C::text, C::text, 5, 1);
    return b;
}

void copyToClipboard(const QString& text) {
    QClipboard* clip = QGuiApplication::clipboard();
    clip->clear();
    clip->setText(text);
}

}  // namespace

StreamPanel::StreamPanel(QWidget* parent) : QGroupBox(t("sec_rb"), parent) {
    setProperty("vnStyle", QString::fromLatin1(SECTION_STYLE));
    setFont(ui_font(9, true));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(10, 8, 10, 8);
    v->setSpacing(0);
    const QFont f7 = ui_font(7);
    const QFont f8 = ui_font(8);
    const QFont f9 = ui_font(9);
    m_mode = new QButtonGroup(this);

    // Builds one mode's radio button and registers it in m_mode under its number. The row is
    // returned so that the caller can add to it, as Mode B does with its encoder label.
    const auto radioRow = [&](const char* key, int mode, int above, int below) {
        auto* row = ui::row(this, above, below);
        auto* rb = new QRadioButton(t(key), row);
        rb->setFont(f9);
        rb->setCursor(Qt::PointingHandCursor);
        // The explicit id is what mode() and setMode() work with. Without it Qt would assign
        // negative ids, so checkedId() would not be 1 and button(1) would return null.
        m_mode->addButton(rb, mode);
        ui::rowLayout(row)->addWidget(rb);
        return row;
    };

    radioRow("mode_a", 0, 2, 2);
    m_modeA = new QWidget(this);
    m_modeA->setObjectName(QStringLiteral("modeAPanel"));
    auto* ma = new QVBoxLayout(m_modeA);
    ma->setContentsMargins(16, 2, 0, 2);
    auto* hint = ui::label(m_modeA, t(kModeAHintKey), C::muted, f7);
    hint->setObjectName(QStringLiteral("modeAHint"));
    hint->setWordWrap(true);
    // The same width is passed to heightForWidth below; change both together, or the reserved
    // height will not match the wrapped text.
    hint->setFixedWidth(290);
    // The window's layout sizes by hints, not by height-for-width, so the wrapped lines
    // claim their height here.
    hint->setMinimumHeight(hint->heightForWidth(290));
    ma->addWidget(hint);
    v->addWidget(m_modeA);

    auto* bRow = radioRow("mode_b", 1, 4, 2);
    auto* bh = ui::rowLayout(bRow);
    bh->addSpacing(6);
    // Decided once, while the panel is built: the label tells whether the stream is MP3 or raw
    // PCM, depending on HAS_LAME.
    m_encoder = HAS_LAME ? ui::label(bRow, QStringLiteral("✔ MP3"), C::green, f8)
                         : ui::label(bRow, QStringLiteral("⚠ PCM raw"), C::yellow, f8);
    bh->addWidget(m_encoder);
    bh->addStretch(1);

    m_modeB = new QWidget(this);
    m_modeB->setObjectName(QStringLiteral("modeBPanel"));
    auto* mb = new QVBoxLayout(m_modeB);
    mb->setContentsMargins(16, 0, 0, 0);
    mb->setSpacing(0);
    // Adds one more horizontal row at the bottom of the Mode B panel and returns its layout.
    // Widgets created with m_modeB as parent move under the row's widget when they are added to
    // that layout.
    const auto line = [&] {
        auto* row = new QWidget(m_modeB);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 2, 0, 0);
        h->setSpacing(0);
        mb->addWidget(row);
        return h;
    };
    auto* urlLine = line();
    urlLine->addWidget(ui::label(m_modeB, QStringLiteral("📻 URL per RadioBOSS:"), C::muted, f8));
    urlLine->addSpacing(4);
    // This starting text must agree with the port field's starting 7500: textChanged is connected
    // later, so nothing recomputes the URL while the panel is built.
    m_streamUrl = ui::label(m_modeB, QStringLiteral("http://127.0.0.1:7500/live"), C::accent,
                            ui_font(8, false, false, true));
    m_streamUrl->setObjectName(QStringLiteral("streamUrl"));
    urlLine->addWidget(m_streamUrl);
    urlLine->addSpacing(2);
    m_copyStream = copyButton(m_modeB);
    m_copyStream->setObjectName(QStringLiteral("copyStreamUrl"));
    urlLine->addWidget(m_copyStream);
    urlLine->addStretch(1);

    auto* portLine = line();
    portLine->addWidget(ui::label(m_modeB, t("lbl_stream_port"), C::muted, f7));
    portLine->addSpacing(4);
    m_port = new QLineEdit(QStringLiteral("7500"), m_modeB);
    m_port->setObjectName(QStringLiteral("streamPort"));
    m_port->setFont(f9);
    m_port->setFixedWidth(ui::chars(f9, 6) + 8);
    // The outline stays `border` whether focused or not.
    m_port->setStyleSheet(
        QStringLiteral("QLineEdit, QLineEdit:focus { border: 1px solid %1; }").arg(C::border));
    portLine->addWidget(m_port);
    portLine->addSpacing(4);
    portLine->addWidget(ui::label(m_modeB, t("mode_b_hint"), C::muted, f7));
    portLine->addStretch(1);

    auto* statusLine = line();
    // This one label serves two purposes: the stream server's state and the short confirmation
    // after a copy. m_copiedTimer decides which of them holds it.
    m_status = ui::label(m_modeB, t("stream_off"), C::muted, f8);
    m_status->setObjectName(QStringLiteral("streamStatus"));
    statusLine->addWidget(m_status);
    statusLine->addStretch(1);
    v->addWidget(m_modeB);

    auto* captionRow = ui::row(this, 6, 0);
    auto* ch = ui::rowLayout(captionRow);
    ch->addSpacing(6);
    auto* caption = ui::label(captionRow, t("relay_url_lbl"), C::muted, f8);
    caption->setObjectName(QStringLiteral("relayUrlCaption"));
    ch->addWidget(caption);
    ch->addSpacing(4);
    // Copy sits on the caption's line: the token makes the URL long enough to want a line of
    // its own, which then never asks the column for more than the URL.
    m_copyRelay = copyButton(captionRow);
    m_copyRelay->setObjectName(QStringLiteral("copyRelayUrl"));
    ch->addWidget(m_copyRelay);
    ch->addStretch(1);
    auto* relayRow = ui::row(this, 2, 2);
    auto* rh = ui::rowLayout(relayRow);
    rh->addSpacing(6);
    // Stays empty until the first updateRelayUrl call, which also sets the colour, the font and
    // the state of the copy button.
    m_relayUrl = ui::label(relayRow, QString(), C::green, ui_font(8, false, false, true));
    m_relayUrl->setObjectName(QStringLiteral("relayUrl"));
    rh->addWidget(m_relayUrl);
    rh->addStretch(1);

    // The guest link, under the listening URL, once the relay has told this end its key.
    m_guest = new QWidget(this);
    m_guest->setObjectName(QStringLiteral("guestPanel"));
    auto* gv = new QVBoxLayout(m_guest);
    gv->setContentsMargins(0, 0, 0, 0);
    gv->setSpacing(0);
    auto* guestCaptionRow = ui::row(m_guest, 2, 0);
    auto* gch = ui::rowLayout(guestCaptionRow);
    auto* guestCaption = ui::label(guestCaptionRow, t("guest_link_lbl"), C::muted, f8);
    guestCaption->setToolTip(t("guest_link_tip"));
    gch->addWidget(guestCaption);
    gch->addSpacing(4);
    // On the caption's line, so the link's own line is no wider than the listening URL's.
    m_copyGuest = copyButton(guestCaptionRow);
    m_copyGuest->setObjectName(QStringLiteral("copyGuestLink"));
    gch->addWidget(m_copyGuest);
    gch->addStretch(1);
    auto* guestRow = ui::row(m_guest, 2, 2);
    auto* gh = ui::rowLayout(guestRow);
    gh->addSpacing(6);
    m_guestLink = ui::label(guestRow, QString(), C::green, ui_font(8, false, false, true));
    m_guestLink->setObjectName(QStringLiteral("guestLink"));
    m_guestLink->setToolTip(t("guest_link_tip"));
    gh->addWidget(m_guestLink);
    gh->addStretch(1);
    layout()->addWidget(m_guest);
    m_guest->hide();

    // Single-shot matters: the timer is already inactive when timeout is emitted, so a
    // showServerState call made in answer to serverStateWanted gets past its isActive check.
    m_copiedTimer.setSingleShot(true);
    m_copiedTimer.setInterval(kCopiedMs);
    connect(&m_copiedTimer, &QTimer::timeout, this, &StreamPanel::serverStateWanted);
    // textChanged fires for typed text and for setText alike, so setStreamPort refreshes the URL
    // without calling updateStreamUrl itself.
    connect(m_port, &QLineEdit::textChanged, this, &StreamPanel::updateStreamUrl);
    // idClicked comes from user clicks and not from setChecked, which is why setMode calls
    // showMode on its own.
    connect(m_mode, &QButtonGroup::idClicked, this, &StreamPanel::showMode);
    connect(m_copyStream, &QPushButton::clicked, this, &StreamPanel::copyStreamUrl);
    connect(m_copyRelay, &QPushButton::clicked, this, &StreamPanel::copyRelayUrl);
    connect(m_copyGuest, &QPushButton::clicked, this, &StreamPanel::copyGuestLink);
    // Without this neither button would be checked and both sub-panels would be visible at the
    // start.
    setMode(0);
}

// checkedId() is -1 while no button is checked; that case counts as Mode A too.
int StreamPanel::mode() const {
    return m_mode->checkedId() == 1 ? 1 : 0;
}

// Every value other than 1 selects Mode A, so a number such as 7 cannot make button() return null.
// Checking one button unchecks the other through the group.
void StreamPanel::setMode(int mode) {
    m_mode->button(mode == 1 ? 1 : 0)->setChecked(true);
    showMode();
}

// Reads the mode back from the buttons instead of keeping a copy, so the visible sub-panel cannot
// disagree with the checked button.
void StreamPanel::showMode() {
    const bool b = mode() == 1;
    m_modeA->setVisible(!b);
    m_modeB->setVisible(b);
}

// Returns the field as typed, blanks included and possibly empty; the trimming and the default
// port are applied in updateStreamUrl only.
QString StreamPanel::streamPort() const {
    return m_port->text();
}

void StreamPanel::setStreamPort(const QString& text) {
    m_port->setText(text);
}

QString StreamPanel::streamUrl() const {
    return m_streamUrl->text();
}

// Returns what the label shows, which may be the hint text; relayUrlIsHint() tells that case
// apart.
QString StreamPanel::relayUrl() const {
    return m_relayUrl->text();
}

// An empty or blank field falls back to STREAM_PORT in the URL while the field itself stays as it
// is. Typing 7501 with blanks around it puts plain 7501 into the URL.
void StreamPanel::updateStreamUrl() {
    QString port = m_port->text().trimmed();
    if (port.isEmpty()) port = QString::number(STREAM_PORT);
    m_streamUrl->setText(QStringLiteral("http://127.0.0.1:") + port + QStringLiteral("/live"));
}

void StreamPanel::updateRelayUrl(const QString& relayAddress, const QString& room, bool tls,
                                 const std::optional<QString>& token) {
    // The room code goes into the path only when the token is present but empty: room " ab12 "
    // then gives /AB12/stream. A token that is not empty is used exactly as received.
    const QString code = room.trimmed().toUpper();
    // Keeps the flag, text, colour, font and copy button in step. Changing the label elsewhere
    // would leave m_relayHint stale, and copyRelayUrl decides by it.
    const auto show = [this](const QString& text, bool hint) {
        m_relayHint = hint;
        m_relayUrl->setText(text);
        ui::setForeground(m_relayUrl, hint ? C::muted : C::green);
        m_relayUrl->setFont(ui_font(8, false, false, !hint));
        m_copyRelay->setEnabled(!hint);
    };
    if (code.isEmpty()) return show(QStringLiteral("— room code mancante —"), false);
    // Tests whether a token was given at all; an empty one passes on and selects the room code
    // below.
    if (!token) return show(t("relay_url_hint"), true);
    const QString scheme = tls ? QStringLiteral("https://") : QStringLiteral("http://");
    // Scheme and port both follow the tls flag and must change together.
    const int port = tls ? RELAY_HTTPS_PORT : RELAY_HTTP_PORT;
    show(scheme + relayAddress.trimmed() + QLatin1Char(':') + QString::number(port) +
             QLatin1Char('/') + (token->isEmpty() ? code : *token) + QStringLiteral("/stream"),
         false);
}

// Unlike updateRelayUrl, an empty token counts as missing here, because the room code cannot stand
// in for it in this link. Token and key must both be present and not empty.
void StreamPanel::updateGuestLink(const QString& relayAddress, bool tls,
                                  const std::optional<QString>& token,
                                  const std::optional<QString>& key) {
    if (!token || token->isEmpty() || !key || key->isEmpty()) {
        // Clearing the stored link as well as the label keeps Copy from handing out the key of an
        // earlier link.
        m_guestFull.clear();
        m_guestLink->clear();
        m_guest->hide();
        return;
    }
    // The key rides in the fragment: a browser never sends it, so no server logs it. On screen
    // it stays masked (a shared screen or a studio camera would hand it out); Copy gives it.
    const QString scheme = tls ? QStringLiteral("https://") : QStringLiteral("http://");
    const int port = tls ? RELAY_HTTPS_PORT : RELAY_HTTP_PORT;
    // Ends with the # sign, so the full link and the masked one share this prefix and differ only
    // in what follows it.
    const QString page = scheme + relayAddress.trimmed() + QLatin1Char(':') +
                         QString::number(port) + QLatin1Char('/') + *token +
                         QStringLiteral("/guest#");
    m_guestFull = page + *key;
    // Three dots whatever the key's length, so the label does not give the length away either.
    m_guestLink->setText(page + QString(3, QChar(0x2022)));
    m_guest->show();
}

QString StreamPanel::guestLink() const {
    return m_guestFull;
}

// Callable without the button, so it checks for a link itself; with none known, the clipboard and
// the status line stay untouched.
void StreamPanel::copyGuestLink() {
    if (m_guestFull.isEmpty()) return;
    copyToClipboard(m_guestFull);
    m_status->setText(t("copied"));
    ui::setForeground(m_status, C::green);
    if (!m_copiedTimer.isActive()) m_copiedTimer.start();
}

// The client count matters only while serving: not serving with 3 clients still shows the off
// text. A state that arrives during the confirmation is dropped, not stored, and serverStateWanted
// asks for it again afterwards.
void StreamPanel::showServerState(bool serving, int clients) {
    // The copy confirmation holds the line for its two seconds.
    if (m_copiedTimer.isActive()) return;
    if (serving && clients > 0) {
        m_status->setText(t("stream_clients", {{"n", clients}}));
        ui::setForeground(m_status, C::green);
    } else if (serving) {
        m_status->setText(t("stream_listen"));
        ui::setForeground(m_status, C::yellow);
    } else {
        m_status->setText(t("stream_off"));
        ui::setForeground(m_status, C::muted);
    }
}

void StreamPanel::copyStreamUrl() {
    copyToClipboard(m_streamUrl->text());
}

// The button is disabled while the hint shows, but this method is public, so it checks the flag
// again before it touches the clipboard.
void StreamPanel::copyRelayUrl() {
    if (m_relayHint) return;
    copyToClipboard(m_relayUrl->text());
    m_status->setText(t("copied"));
    ui::setForeground(m_status, C::green);
    // A second copy within the two seconds does not extend them.
    if (!m_copiedTimer.isActive()) m_copiedTimer.start();
}

}  // namespace vn
