// The connection section of the left column.
#include "console/connection_panel.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "console/strings.h"
#include "console/theme.h"
#include "console/ui_kit.h"
#include "link/protocol.h"

#ifndef VN_DEFAULT_RELAY
// Takes effect only when the build defines no relay of its own. The value must be a string
// literal, because QStringLiteral works on literals and not on a pointer or a variable.
#define VN_DEFAULT_RELAY "127.0.0.1"
#endif

namespace vn {

// Builds the rows from top to bottom, fills in the starting values and only then connects the
// signals, so construction itself announces no change to the outside.
ConnectionPanel::ConnectionPanel(QWidget* parent) : QGroupBox(t("sec_conn"), parent) {
    QVBoxLayout* v = ui::setUpSection(this);
    const QFont f9 = ui_font(9);

    auto* r1 = ui::row(this, 3, 3);
    auto* h1 = ui::rowLayout(r1);
    auto* ipLabel = ui::label(r1, t("lbl_ip"), C::text, f9);
    // This label and the port label below share a minimum width of 10 characters in the same font,
    // which lines up the two fields beside them.
    ipLabel->setMinimumWidth(ui::chars(f9, 10));
    h1->addWidget(ipLabel);
    m_address = new QLineEdit(QStringLiteral(VN_DEFAULT_RELAY), r1);
    m_address->setObjectName(QStringLiteral("relayAddress"));
    m_address->setFont(ui_font(10));
    // The width is measured in the field's own font, so setFont has to come first. The 8 extra
    // pixels are added to the width of the characters.
    m_address->setFixedWidth(ui::chars(m_address->font(), 24) + 8);
    h1->addSpacing(4);
    h1->addWidget(m_address);
    h1->addStretch(1);

    auto* r2 = ui::row(this, 3, 3);
    auto* h2 = ui::rowLayout(r2);
    auto* portLabel = ui::label(r2, t("lbl_port"), C::text, f9);
    portLabel->setMinimumWidth(ui::chars(f9, 10));
    h2->addWidget(portLabel);
    m_port = new QLineEdit(QString::number(RELAY_PORT), r2);
    m_port->setObjectName(QStringLiteral("relayPort"));
    m_port->setFont(ui_font(10));
    m_port->setFixedWidth(ui::chars(m_port->font(), 7) + 8);
    h2->addSpacing(4);
    h2->addWidget(m_port);
    h2->addSpacing(4 + 12);
    h2->addWidget(ui::label(r2, t("lbl_room"), C::text, f9));
    m_room = new QLineEdit(QStringLiteral("RADIO1"), r2);
    m_room->setObjectName(QStringLiteral("room"));
    m_room->setFont(ui_font(11, true));
    m_room->setFixedWidth(ui::chars(m_room->font(), 8) + 8);
    // One arg call fills both places of %1, so the text and the focus border share the colour.
    m_room->setStyleSheet(
        QStringLiteral("QLineEdit { color: %1; } QLineEdit:focus { border: 1px solid %1; }")
            .arg(C::green));
    h2->addSpacing(4 + 4);
    h2->addWidget(m_room);
    h2->addStretch(1);

    auto* r3 = ui::row(this, 3, 3);
    auto* h3 = ui::rowLayout(r3);
    m_tls = new QCheckBox(t("lbl_tls"), r3);
    m_tls->setObjectName(QStringLiteral("relayTls"));
    m_tls->setFont(f9);
    m_tls->setCursor(Qt::PointingHandCursor);
    h3->addWidget(m_tls);
    h3->addStretch(1);

    auto* roleHolder = new QWidget(this);
    auto* rh = new QVBoxLayout(roleHolder);
    rh->setContentsMargins(0, 8, 0, 2);
    rh->addWidget(ui::label(roleHolder, t("lbl_role"), C::muted, ui_font(8)));
    v->addWidget(roleHolder);
    // Each radio button sits in a holder of its own, and Qt makes buttons exclusive by themselves
    // only under a common parent. The group is what lets just one role be chosen.
    m_role = new QButtonGroup(this);
    for (auto [key, role] : {std::pair{"role_studio", ROLE_STUDIO}, {"role_remoto", ROLE_REMOTO}}) {
        auto* holder = new QWidget(this);
        auto* hv = new QVBoxLayout(holder);
        hv->setContentsMargins(0, 1, 0, 1);
        auto* rb = new QRadioButton(t(key), holder);
        rb->setFont(f9);
        rb->setCursor(Qt::PointingHandCursor);
        // The role code serves as the button's id, so role(), setRole() and roleChanged need no
        // translation table.
        m_role->addButton(rb, role);
        hv->addWidget(rb);
        v->addWidget(holder);
    }
    m_role->button(ROLE_REMOTO)->setChecked(true);

    // idClicked answers to clicks only, not to setChecked. That is why setRole can restore a role
    // without raising roleChanged.
    connect(m_role, &QButtonGroup::idClicked, this, &ConnectionPanel::roleChanged);
    // textChanged also fires for setText, so the setters for address and room announce their
    // change. The port field is not connected here.
    connect(m_address, &QLineEdit::textChanged, this, &ConnectionPanel::relayUrlInputsChanged);
    connect(m_room, &QLineEdit::textChanged, this, &ConnectionPanel::relayUrlInputsChanged);
    // The relay listens for TLS on its own port: a click moves the port field between the
    // two defaults, but never over a port the user typed.
    connect(m_tls, &QCheckBox::clicked, this, [this](bool on) {
        // With RELAY_PORT in the field, switching TLS on writes RELAY_TLS_PORT and switching it
        // off writes RELAY_PORT back; with 9000 in the field neither click does anything. Being
        // tied to clicked, this doesn't run for setTls.
        const QString port = m_port->text().trimmed();
        if (on && port == QString::number(RELAY_PORT))
            m_port->setText(QString::number(RELAY_TLS_PORT));
        else if (!on && port == QString::number(RELAY_TLS_PORT))
            m_port->setText(QString::number(RELAY_PORT));
    });
    // toggled covers clicks and setTls alike. Qt emits it before clicked, so on a click tlsChanged
    // goes out while the port field still holds its earlier text.
    connect(m_tls, &QCheckBox::toggled, this, &ConnectionPanel::tlsChanged);
}

bool ConnectionPanel::tls() const {
    return m_tls->isChecked();
}

void ConnectionPanel::setTls(bool on) {
    m_tls->setChecked(on);
}

// Hands out the text as typed, neither trimmed nor checked; the port and room getters do the same.
QString ConnectionPanel::relayAddress() const {
    return m_address->text();
}

QString ConnectionPanel::relayPort() const {
    return m_port->text();
}

QString ConnectionPanel::room() const {
    return m_room->text();
}

int ConnectionPanel::role() const {
    const int id = m_role->checkedId();
    // checkedId is -1 when no button is checked; the answer then falls back to the role the
    // constructor selects.
    return id < 0 ? ROLE_REMOTO : id;
}

void ConnectionPanel::setRelayAddress(const QString& text) {
    m_address->setText(text);
}

void ConnectionPanel::setRelayPort(const QString& text) {
    m_port->setText(text);
}

void ConnectionPanel::setRoom(const QString& text) {
    m_room->setText(text);
}

void ConnectionPanel::setRole(int role) {
    // Any value other than ROLE_STUDIO selects ROLE_REMOTO, so an unexpected stored number still
    // leaves a valid choice.
    if (QAbstractButton* b = m_role->button(role == ROLE_STUDIO ? ROLE_STUDIO : ROLE_REMOTO))
        b->setChecked(true);
}

}  // namespace vn
