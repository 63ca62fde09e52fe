// The string table of the console in Italian and English, the current language and the
// placeholder lookup.
#include "console/strings.h"

#include <iterator>

namespace vn {
namespace {

// One row of plain text: a key with its Italian and English wording, held as pointers to string
// literals so that the whole table is a compile-time constant. Rows are filled by position, so
// swapping the two languages still compiles and merely shows the wrong one. build_tr turns the
// rows into map entries through text_entry, and from then on lookups read only the map.
struct TextRow {
    // The name callers pass to t(). It must be unique in the table, because build_tr inserts with
    // emplace, which silently drops a second row with the same key.
    const char* key;
    // Italian also serves as the fallback: find_value returns it when an entry lacks the language
    // asked for.
    const char* it;
    // Placeholder names such as {room} must be spelled the same in both languages, since the
    // caller passes one set of values without knowing which text is current.
    const char* en;
};

// One line of a help body. It has no key of its own: the array it belongs to gets its key in
// build_tr, and the order of the rows in the array is the order of the lines in the resulting
// list.
struct HelpRow {
    // Stored once per row, so a line has the same role in both languages. It is carried along as
    // text and not checked here against the palette names.
    const char* role;
    // A blank line needs an empty text in both languages. As each row yields one line per
    // language, the two bodies keep the same number of lines.
    const char* it;
    const char* en;
};

// Texts are UTF-8 and kept code point for code point: pictographs, U+FE0F variation
// selectors, double blanks and line breaks all belong to them.
constexpr TextRow kTexts[] = {
    // Header, connection, settings, transmission and reception sections
    {"app_subtitle", "Contribuzione audio professionale  |  v1.4.1 beta",
     "Professional audio contribution  |  v1.4.1 beta"},
    {"btn_help", "❓  Istruzioni", "❓  Help"},
    {"btn_lang", "EN", "IT"},
    {"sec_conn", "📡  CONNESSIONE", "📡  CONNECTION"},
    {"lbl_ip", "IP Relay:", "Relay IP:"},
    {"lbl_port", "Porta:", "Port:"},
    {"lbl_room", "Stanza:", "Room:"},
    {"lbl_role", "Ruolo:", "Role:"},
    {"lbl_tls", "🔒 TLS (connessione cifrata)", "🔒 TLS (encrypted connection)"},
    {"role_studio", "🏠  STUDIO  (studio principale)", "🏠  STUDIO  (main studio)"},
    {"role_remoto", "📍  REMOTO  (postazione esterna)", "📍  REMOTE  (external location)"},
    {"sec_settings", "⚙\uFE0F  IMPOSTAZIONI", "⚙\uFE0F  SETTINGS"},
    {"lbl_bitrate", "Bitrate:", "Bitrate:"},
    {"lbl_jitter", "Jitter buf:", "Jitter buf:"},
    {"lbl_keep_frames", "Conserva ogni frame (nessun salto)", "Keep every frame (no skip)"},
    {"tip_keep_frames",
     "Quando il buffer accumula più di 300 ms oltre il ritardo tenuto (dopo un blocco della rete),\n"
     "il ritardo viene recuperato con un solo salto dissolto, in una pausa se arriva entro 1,5 s.\n"
     "Spuntato: si recupera solo accelerando di poco la riproduzione (fino a un minuto in ritardo).\n"
     "La registrazione conserva sempre tutto ciò che è arrivato.",
     "When the buffer holds more than 300 ms over the delay it keeps (after the network stalled),\n"
     "the delay is won back in one crossfaded skip, at a pause if one comes within 1.5 s.\n"
     "Ticked: it is won back only by playing slightly faster (up to a minute running late).\n"
     "The recording always keeps everything received."},
    {"codec_ok", "✔  Opus attivo", "✔  Opus active"},
    {"codec_fail", "⚠  Opus non trovato — uso PCM+zlib", "⚠  Opus not found — using PCM+zlib"},
    {"sec_tx", "🎙\uFE0F  TRASMISSIONE", "🎙\uFE0F  TRANSMISSION"},
    {"lbl_input", "Ingresso:", "Input:"},
    {"lbl_vu_in", "Livello ingresso:", "Input level:"},
    {"sec_rx", "🔊  RICEZIONE", "🔊  RECEPTION"},
    {"lbl_output", "Uscita:", "Output:"},
    {"lbl_vu_out", "Livello uscita (dal peer):", "Output level (from peer):"},
    {"recv_chk", "Ricevi audio dal peer", "Receive audio from peer"},
    // Connection control, monitor, status line and error dialogs
    {"btn_connect", "▶   CONNETTI", "▶   CONNECT"},
    {"btn_disconnect", "■   DISCONNETTI", "■   DISCONNECT"},
    {"btn_monitor", "🎚\uFE0F  Monitora audio", "🎚\uFE0F  Monitor audio"},
    {"btn_stop_mon", "■  Stop monitor", "■  Stop monitor"},
    {"mon_hint", "Apre i device audio per regolare il livello prima di connettersi",
     "Opens audio devices to set levels before connecting"},
    {"mon_active", "Ascolto attivo — regola il livello a -18 / -12 dB",
     "Monitoring active — set level to -18 / -12 dB"},
    {"recv_bidir", "— bidirezionale", "— bidirectional"},
    {"recv_simplex", "— solo trasmissione (nessun ritorno audio)",
     "— transmit only (no return audio)"},
    {"status_ready", "Pronto", "Ready"},
    {"status_disconn", "Disconnesso", "Disconnected"},
    {"status_conn", "connessione TCP...", "TCP connection..."},
    {"status_relay", "📡 Relay raggiunto  ·  stanza {room}  ·  in attesa del peer...",
     "📡 Relay reached  ·  room {room}  ·  waiting for peer..."},
    {"status_peer", "✔ PEER CONNESSO  ·  stanza {room}", "✔ PEER CONNECTED  ·  room {room}"},
    {"status_silent", "⚠ PEER SILENZIOSO  ·  stanza {room}  ·  nessun audio ricevuto",
     "⚠ PEER SILENT  ·  room {room}  ·  no audio received"},
    {"status_lost", "✖ COLLEGAMENTO PERSO  ·  stanza {room}  ·  {why}",
     "✖ LINK LOST  ·  room {room}  ·  {why}"},
    {"status_rejoin", "✖ COLLEGAMENTO PERSO  ·  stanza {room}  ·  riconnessione, tentativo {n}  ·  {why}",
     "✖ LINK LOST  ·  room {room}  ·  reconnecting, attempt {n}  ·  {why}"},
    {"reason_closed", "il relay ha chiuso la connessione", "the relay closed the connection"},
    {"reason_read", "errore di lettura", "read error"},
    {"reason_length", "dati non validi dal relay", "invalid data from the relay"},
    {"reason_write", "errore di scrittura", "write error"},
    {"reason_stalled", "invio bloccato", "sending stalled"},
    {"reason_dead", "rete non raggiungibile", "network path dead"},
    {"reason_connect", "connessione non riuscita", "connection failed"},
    {"reason_cert_untrusted", "il certificato del relay non è attendibile",
     "the relay's certificate is not trusted"},
    {"reason_cert_name", "il certificato del relay è per un altro nome",
     "the relay's certificate is for another name"},
    {"reason_ca_file", "impossibile leggere il file CA", "cannot read the CA file"},
    {"reason_tls", "connessione TLS non riuscita", "TLS connection failed"},
    {"counters_tip",
     "Buffer vuoto: {under}  ·  frame coperti: {conc}\nIn ritardo: {late}  ·  scartati: {drop}  ·  TX persi: {tx}\nRiconnessioni: {rejoins}  ·  ritardo {delay} ms  ·  correzione {ppm} ppm\nBitrate in invio: {kbps} kbps",
     "Underruns: {under}  ·  concealed frames: {conc}\nLate: {late}  ·  dropped: {drop}  ·  TX dropped: {tx}\nRejoins: {rejoins}  ·  delay {delay} ms  ·  correction {ppm} ppm\nSend bitrate: {kbps} kbps"},
    {"err_room_ascii", "Il codice stanza può contenere solo caratteri ASCII",
     "The room code may hold ASCII characters only"},
    {"status_monitor", "Monitor audio attivo — regola il livello ingresso",
     "Audio monitor active — adjust input level"},
    {"buf_label", "Buffer: {lvl} frame / {ms} ms  ·  {codec}",
     "Buffer: {lvl} frames / {ms} ms  ·  {codec}"},
    {"buf_empty", "Buffer: —", "Buffer: —"},
    {"err_port", "Porta relay non valida", "Invalid relay port"},
    {"err_room", "Inserisci il codice stanza", "Enter the room code"},
    {"err_ip", "Inserisci l'IP del relay", "Enter the relay IP"},
    {"err_conn", "Impossibile connettersi al relay TCP {ip}:{port}\n\n{err}",
     "Cannot connect to TCP relay {ip}:{port}\n\n{err}"},
    {"err_start", "Errore avvio", "Startup error"},
    {"err_device", "Errore device audio", "Audio device error"},
    // Streaming output
    {"sec_rb", "📻  USCITA STREAMING", "📻  STREAMING OUTPUT"},
    {"mode_a", "Modo A — Dispositivo audio", "Mode A — Audio device"},
    {"mode_b", "Modo B — URL stream", "Mode B — Stream URL"},
    {"lbl_stream_port", "Porta:", "Port:"},
    {"mode_b_hint", "💡 Più istanze sullo stesso PC → usa porte diverse (7500, 7501…)",
     "💡 Multiple instances on same PC → use different ports (7500, 7501…)"},
    {"btn_copy", "Copia", "Copy"},
    {"stream_off", "● non avviato", "● not started"},
    {"stream_listen", "● In ascolto — nessun client", "● Listening — no clients"},
    {"stream_clients", "● {n} client connesso/i", "● {n} client(s) connected"},
    {"copied", "✔ URL copiato", "✔ URL copied"},
    {"relay_url_lbl", "🌐 URL ascolto remoti:", "🌐 Remote listening URL:"},
    {"guest_link_lbl", "👤 Link ospite:", "👤 Guest link:"},
    {"guest_link_tip",
     "Manda questo link all'ospite: aperto nel browser, entra nella stanza come REMOTO.\nChi ha il link può prendere il posto del REMOTO: dallo solo all'ospite.",
     "Send this link to the guest: opened in a browser, it joins the room as REMOTE.\nWhoever holds it can take the REMOTE place: give it to the guest alone."},
    {"relay_url_hint", "— appare a connessione avvenuta —", "— appears once connected —"},
    // On-air cue
    {"cue_go", "🔴  VAI IN DIRETTA", "🔴  GO LIVE"},
    {"cue_end", "⬛  FINE DIRETTA", "⬛  END BROADCAST"},
    {"cue_hint", "Premi per segnalare al REMOTO\nche è in diretta",
     "Press to signal REMOTE\nthat they are on air"},
    {"cue_active_hint", "🔴 REMOTO IN DIRETTA\nPremi per terminare",
     "🔴 REMOTE ON AIR\nPress to end"},
    {"onair_wait", "⬛  IN ATTESA", "⬛  WAITING"},
    {"onair_live", "🔴  ON AIR", "🔴  ON AIR"},
    {"onair_end", "⬛  FINE DIRETTA", "⬛  END OF BROADCAST"},
    {"onair_hint", "Attendi il segnale dallo studio", "Waiting for signal from studio"},
    {"onair_live_hint", "Sei in diretta!", "You're on air!"},
    {"onair_end_hint", "Diretta terminata", "Broadcast ended"},
    // Chat
    {"sec_chat", "💬  CHAT", "💬  CHAT"},
    {"chat_nick_lbl", "Nome:", "Name:"},
    {"chat_btn_send", "Invia", "Send"},
    {"chat_empty", "— Nessun messaggio. Connettiti per chattare con il peer. —",
     "— No messages. Connect to chat with the peer. —"},
    {"chat_offline", "⚠ Connettiti al relay per inviare messaggi",
     "⚠ Connect to the relay to send messages"},
    {"chat_no_nick", "⚠ Inserisci il tuo nome prima di inviare",
     "⚠ Enter your name before sending"},
    // Help window (the bodies and the platform note follow below)
    {"help_title", "Istruzioni — Velmora Nuvessa", "Help — Velmora Nuvessa"},
    {"help_s1_title", "📡  CONNESSIONE", "📡  CONNECTION"},
    {"help_s2_title", "🎚\uFE0F  LIVELLI AUDIO", "🎚\uFE0F  AUDIO LEVELS"},
    {"help_s3_title", "🔊  USCITA AUDIO", "🔊  AUDIO OUTPUT"},
    {"help_s4_title", "🔴  ON AIR / PARAMETRI", "🔴  ON AIR / SETTINGS"},
    {"help_s5_title", "💬  CHAT", "💬  CHAT"},
    {"btn_close", "Chiudi", "Close"},
    // Console, third step: device lists, system errors in our words, recording, the plot
    {"no_device", "nessun dispositivo audio trovato", "no audio device found"},
    {"err_no_device",
     "Nessun dispositivo audio trovato su questo computer.\n\nCollega una scheda audio e premi ↻.",
     "No audio device found on this computer.\n\nConnect an audio interface and press ↻."},
    {"mode_a_hint",
     "💡 Seleziona VB-Cable come uscita audio in RadioBOSS — nessun URL necessario",
     "💡 Select VB-Cable as the audio output in RadioBOSS — no URL needed"},
    {"mode_a_hint_mac",
     "💡 Seleziona BlackHole come uscita audio in RadioBOSS — nessun URL necessario",
     "💡 Select BlackHole as the audio output in RadioBOSS — no URL needed"},
    {"sys_reset", "connessione interrotta dall'altro capo", "connection reset by the other end"},
    {"sys_refused", "connessione rifiutata", "connection refused"},
    {"sys_timeout", "tempo scaduto", "timed out"},
    {"sys_unreach", "rete non raggiungibile", "network unreachable"},
    {"sys_host_unreach", "host non raggiungibile", "host unreachable"},
    {"sys_pipe", "connessione chiusa durante l'invio", "connection closed while sending"},
    {"sys_aborted", "connessione annullata", "connection aborted"},
    {"sys_net_down", "rete non attiva", "network is down"},
    {"sys_no_name", "indirizzo del relay sconosciuto", "unknown relay address"},
    {"sys_dns_again", "risoluzione del nome non riuscita, riprova",
     "name lookup failed, try again"},
    {"rec_start", "⏺  Registra", "⏺  Record"},
    {"rec_stop", "■  Stop registrazione", "■  Stop recording"},
    {"rec_idle", "Registra entrambi i lati in {dir}", "Records both sides into {dir}"},
    {"rec_running", "⏺ REC {time}", "⏺ REC {time}"},
    {"rec_failed", "⚠ Registrazione fermata: {why} — il già scritto è salvo",
     "⚠ Recording stopped: {why} — what was written is kept"},
    {"rec_disk_full", "disco pieno", "disk full"},
    {"rec_folder_gone", "cartella non disponibile", "folder not available"},
    {"rec_write", "errore di scrittura ({err})", "write error ({err})"},
    {"rec_open", "impossibile creare il file ({err})", "cannot create the file ({err})"},
    {"rec_title", "Registrazione", "Recording"},
    {"rec_needs_audio", "Avvia il collegamento o il monitor per registrare",
     "Start the link or the monitor to record"},
    {"rec_folder", "Cartella di registrazione", "Recording folder"},
    {"plot_title", "Collegamento — ultimi 5 minuti", "Link — last 5 minutes"},
    {"plot_fill", "— buffer", "— buffer"},
    {"plot_target", "- - target", "- - target"},
    {"plot_delay", "— ritardo", "— delay"},
    {"plot_rate", "··· kbps TX", "··· TX kbps"},
    {"plot_conc", "▼ coperti", "▼ concealed"},
    {"plot_drop", "▲ scartati", "▲ dropped"},
    {"plot_rejoin", "┆ riconnessione", "┆ rejoin"},
    {"plot_button", "📈", "📈"},
    // The far end's view of what we send (its reports), the reason of each bit rate step,
    // the backlog cuts: the counters' tooltip, the plot and its tooltip.
    {"far_tail",
     "  ·  {far}\nMotivo: {why}\nFrame mancati all'altro capo: {lost}  ·  scartati dal relay per lui: {rdrop}\nTagli del ritardo: {cuts} ({cutms} ms saltati)",
     "  ·  {far}\nReason: {why}\nFar end missed: {lost} frames  ·  the relay dropped for it: {rdrop}\nBacklog cuts: {cuts} ({cutms} ms skipped)"},
    {"far_seen", "altro capo: arriva a {kbps} kbit/s, coda {ms} ms",
     "far end: arriving at {kbps} kbit/s, queue {ms} ms"},
    {"far_rising", "altro capo: arriva a {kbps} kbit/s, coda {ms} ms in crescita",
     "far end: arriving at {kbps} kbit/s, queue {ms} ms and rising"},
    {"far_none", "altro capo: —", "far end: —"},
    {"why_chosen", "come scelto, niente lo frena", "as chosen, nothing holds it back"},
    {"why_own_socket", "il nostro percorso verso il relay non smaltisce quanto inviato",
     "our path to the relay does not take what is sent"},
    {"why_far_queue", "l'altro capo vede una coda", "the far end sees a queue"},
    {"why_relay_dropped", "il relay ha scartato audio per l'altro capo",
     "the relay dropped audio for the far end"},
    {"why_climbing", "in risalita, il percorso regge", "climbing back, the path keeps up"},
    {"plot_far_rate", "··· kbps altro capo", "··· far end kbps"},
    {"plot_far_queue", "— coda altro capo", "— far end queue"},
    {"plot_step", "◆ bitrate ridotto", "◆ step down"},
    {"plot_tip",
     "{ago} fa\nBuffer {fill} ms  ·  target {target} ms  ·  ritardo {delay} ms\nBitrate in invio: {kbps} kbps  ·  {far}\nMotivo: {why}",
     "{ago} ago\nBuffer {fill} ms  ·  target {target} ms  ·  delay {delay} ms\nSend bitrate: {kbps} kbps  ·  {far}\nReason: {why}"},
};

// Help bodies: one row per line with its colour role; an empty text is a blank line.
constexpr HelpRow k_help_s1[] = {
    {"text", "1. IP relay e codice stanza uguali su entrambi i PC.",
     "1. Same relay IP and room code on both PCs."},
    {"text", "2. Ruolo: STUDIO = regia, REMOTO = esterno.",
     "2. Role: STUDIO = main studio, REMOTE = external."},
    {"text", "3. Clicca CONNETTI e osserva il LED:", "3. Click CONNECT and watch the LED:"},
    {"text", "", ""},
    {"yellow", "🟡 Giallo  → nessuna risposta dal relay",
     "🟡 Yellow  → no reply from relay"},
    {"orange", "🟠 Arancio → relay ok, attesa peer",
     "🟠 Orange  → relay ok, waiting for peer"},
    {"green", "🟢 Verde   → connesso, audio attivo",
     "🟢 Green   → connected, audio active"},
};
// The quoted button name repeats the wording of btn_monitor in kTexts without its pictograph.
// Nothing ties the two together, so a change of the button's text has to be made here as well.
constexpr HelpRow k_help_s2[] = {
    {"text", "Clicca \"Monitora audio\" per aprire i device",
     "Click \"Monitor audio\" to open devices"},
    {"text", "prima di connetterti al relay.", "before connecting to the relay."},
    {"text", "", ""},
    {"green", "Target livello:  -18 / -12 dB", "Target level:  -18 / -12 dB"},
    {"yellow", "Zona gialla:     -12 → -6 dB  (attenzione)",
     "Yellow zone:   -12 → -6 dB  (caution)"},
    {"red", "Zona rossa:      -6 → 0 dB   (distorsione)",
     "Red zone:      -6 → 0 dB   (distortion)"},
    {"text", "", ""},
    {"muted", "Il peak hold rimane 2 secondi al picco.", "Peak hold stays for 2 seconds."},
};
// The lines for both platforms stand in this body whatever the build, unlike help_smartscreen,
// which is chosen per platform. The port 7500 in the sample URL also appears in the mode_b_hint
// text, so the two should change together.
constexpr HelpRow k_help_s3[] = {
    {"text",
     "Modo A — Dispositivo virtuale (latenza ~0 ms):", "Mode A — Virtual device (latency ~0 ms):"},
    {"muted", "  Windows: installa VB-Cable (https://vb-audio.com/Cable/)",
     "  Windows: install VB-Cable (https://vb-audio.com/Cable/)"},
    {"muted", "  macOS:   installa BlackHole (https://existential.audio/blackhole/)",
     "  macOS:   install BlackHole (https://existential.audio/blackhole/)"},
    {"muted", "  Seleziona il cavo virtuale come Uscita audio.",
     "  Select the virtual cable as Audio Output."},
    {"text", "", ""},
    {"text", "Modo B — URL stream (Windows, latenza ~300-500 ms):",
     "Mode B — URL stream (Windows only, ~300-500 ms):"},
    {"accent", "  URL: http://127.0.0.1:7500/live", "  URL: http://127.0.0.1:7500/live"},
    {"muted", "  RadioBOSS → Encoder → Add → HTTP Pull", "  RadioBOSS → Encoder → Add → HTTP Pull"},
    {"muted", "  Nessun driver richiesto.", "  No driver required."},
    {"muted", "  (Mode B non disponibile su macOS)", "  (Mode B not available on macOS)"},
};
// The quoted names follow cue_go, recv_chk and the beginning of lbl_keep_frames in kTexts, in both
// languages. They are plain copies, so rewording one of those controls leaves this help out of
// date until it is edited too. The leading blanks indent a line under the one before and are part
// of the text.
constexpr HelpRow k_help_s4[] = {
    {"text", "STUDIO: pulsante \"VAI IN DIRETTA\"", "STUDIO: press \"GO LIVE\" button"},
    {"muted", "  → REMOTO vede 🔴 ON AIR lampeggiare.", "  → REMOTE sees 🔴 ON AIR flash."},
    {"muted", "  Attivo solo quando LED è verde.", "  Active only when LED is green."},
    {"text", "", ""},
    {"text", "Solo TX: deseleziona \"Ricevi audio dal peer\"",
     "TX only: uncheck \"Receive audio from peer\""},
    {"muted", "  per mandare audio senza ricevere ritorno.",
     "  to send audio without receiving return."},
    {"text", "", ""},
    {"muted", "Fibra→Fibra  192 kbps | Jitter 60 ms", "Fiber→Fiber  192 kbps | Jitter 60 ms"},
    {"muted", "Fibra→4G     128 kbps | Jitter 100 ms", "Fiber→4G     128 kbps | Jitter 100 ms"},
    {"muted", "4G instabile  96 kbps | Jitter 120-160 ms",
     "Unstable 4G   96 kbps | Jitter 120-160 ms"},
    {"text", "", ""},
    {"text", "Dopo un blocco della rete il ritardo accumulato", "After a network stall the delay built up"},
    {"muted", "  si recupera con un salto breve, in una pausa.",
     "  is won back in one short skip, at a pause."},
    {"muted", "  \"Conserva ogni frame\": solo accelerando (fino a 1 min).",
     "  \"Keep every frame\": only by playing faster (up to 1 min)."},
};
// The quoted button name is the text of chat_btn_send, repeated by hand in both languages.
constexpr HelpRow k_help_s5[] = {
    {"text", "Scambia messaggi di testo con il peer", "Exchange text messages with the peer"},
    {"muted", "durante la diretta — utile per coordinarsi",
     "during the broadcast — useful to coordinate"},
    {"muted", "senza parlare in onda.", "without speaking on air."},
    {"text", "", ""},
    {"text", "1. Inserisci il tuo nome (memorizzato).", "1. Enter your name (it gets remembered)."},
    {"text", "2. Connettiti al relay.", "2. Connect to the relay."},
    {"text", "3. Scrivi e premi Invio o \"Invia\".", "3. Type and press Enter or \"Send\"."},
    {"text", "", ""},
    {"muted", "I messaggi NON vengono salvati:", "Messages are NOT stored:"},
    {"muted", "vivono solo nella sessione corrente.", "they live only in the current session."},
    {"muted", "Bip acustico se finestra in background.",
     "Beep alert when window is in background."},
};
// This row and the next share one key, so they stay outside kTexts: with both in that table,
// emplace would keep the first on every platform. build_tr inserts exactly one of them.
constexpr TextRow kSmartscreenMac{
    "help_smartscreen",
    "⚠\uFE0F  macOS Gatekeeper: clic destro sull'app → Apri → Apri (solo la prima volta)",
    "⚠\uFE0F  macOS Gatekeeper: right-click the app → Open → Open (first launch only)"};
// Taken for every platform other than macOS, not for one system in particular.
constexpr TextRow kSmartscreenOther{
    "help_smartscreen",
    "⚠\uFE0F  SmartScreen: al primo avvio clicca \"Ulteriori informazioni\" → \"Esegui comunque\"",
    "⚠\uFE0F  SmartScreen: at first launch click \"More info\" → \"Run anyway\""};

// Decodes a null-terminated literal from the tables. The result is UTF-16, where many pictographs
// take two units, so QString sizes and indices count units and not visible characters.
QString utf8(const char* s) {
    return QString::fromUtf8(s);
}

// N is deduced from the array itself, so the loop covers the rows without a separate count that
// could go stale when a line is added. A plain pointer to rows would not match this parameter.
template <std::size_t N>
TrEntry help_entry(const HelpRow (&rows)[N]) {
    // Both lists grow in step, so index i in either language comes from the same row.
    QList<HelpLine> it, en;
    for (const HelpRow& r : rows) {
        // HelpLine takes the text first and the role second, the reverse of HelpRow. Both are
        // QString, so the compiler would not notice if they were swapped.
        it.append({utf8(r.it), utf8(r.role)});
        en.append({utf8(r.en), utf8(r.role)});
    }
    // The value is stored as the list alternative of TrValue. That is what lets help_body accept
    // this entry and makes tr_lookup answer with the key instead.
    return {{QStringLiteral("it"), it}, {QStringLiteral("en"), en}};
}

// Gives the entry both languages, stored as the QString alternative of TrValue. The row's key is
// not part of the result; build_tr takes it from the row when inserting.
TrEntry text_entry(const TextRow& row) {
    return {{QStringLiteral("it"), utf8(row.it)}, {QStringLiteral("en"), utf8(row.en)}};
}

// The platform is settled when the program is compiled, by the macro from Qt's headers. Only the
// definition of TR asks for it; build_tr takes the answer as an argument, so the table of either
// platform can be built on any machine.
bool running_on_macos() {
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

// Fills {name} placeholders in one left-to-right pass, so a value that itself holds braces
// is never expanded again.
QString fill_placeholders(const QString& text, TValues values) {
    // The result is built apart from the source text and the search runs over the source alone.
    // That is what keeps a filled-in value from being scanned for placeholders.
    QString out;
    // Only a starting size: values longer than their placeholders make the string grow as usual.
    out.reserve(text.size());
    // Everything before i has already been copied or replaced in out. Each pass moves i past at
    // least one brace, so the loop ends.
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype open = text.indexOf(QLatin1Char('{'), i);
        // No more placeholders: the rest, from i on, is copied after the loop.
        if (open < 0) break;
        const qsizetype close = text.indexOf(QLatin1Char('}'), open + 1);
        // With no closing brace after this opening one there is none for a later opening brace
        // either, so the search can stop and the rest stays as written.
        if (close < 0) break;
        // The name is what lies strictly between the braces. In "room {room}" the braces are at 5
        // and 10, so mid(6, 4) gives "room". Blanks and letter case count in the comparison below.
        const QString name = text.mid(open + 1, close - open - 1);
        // Points into the caller's value list, which lives until the call is over, so the value
        // need not be copied.
        const TValue* found = nullptr;
        // The loop does not stop at a match, so when a name is passed twice the last value wins.
        for (const auto& [n, v] : values) {
            if (name == QString::fromUtf8(n)) found = &v;
        }
        if (found != nullptr) {
            // Copies the plain text between the previous position and the opening brace. The view
            // avoids a temporary string for the piece.
            out += QStringView(text).mid(i, open - i);
            out += found->text();
            // Continues behind the closing brace, so the placeholder itself never reaches the
            // output.
            i = close + 1;
        } else {
            // Not ours: keep the brace and look for the next one.
            out += QStringView(text).mid(i, open + 1 - i);
            // Moves on by one brace only, so a real placeholder further inside is still found.
            // With n = 3, "{a {n}" first yields the unknown name "a {n"; the brace is copied, the
            // search restarts at 1, finds {n} and the result is "{a 3".
            i = open + 1;
        }
    }
    // Copies the tail that both breaks leave behind. When the loop ran to the end, i equals the
    // size and this adds nothing.
    out += QStringView(text).mid(i);
    return out;
}

// The one place where the language fallback is decided, shared by tr_lookup and help_body. It
// returns a pointer into the table, valid as long as that table lives and keeps the entry, or null
// when there is nothing to show. Callers still have to check which kind of value they got.
const TrValue* find_value(const TrTable& table, std::string_view key, const QString& lang) {
    // The map's transparent comparison (std::less<>) lets a string_view be searched without
    // building a std::string.
    const auto entry = table.find(key);
    if (entry == table.end()) return nullptr;
    // An entry present but empty counts as found: only a missing language leads to the fallback.
    auto v = entry->second.find(lang);
    if (v == entry->second.end()) v = entry->second.find(QStringLiteral("it"));
    // Reached only by an entry that has neither the language asked for nor Italian. Entries from
    // build_tr have both, but tr_lookup accepts other tables too.
    if (v == entry->second.end()) return nullptr;
    return &v->second;
}

}  // namespace

// Read afresh by each t() and help_body() call, so assigning it changes later lookups only; text
// already handed out stays in the old language until it is fetched again. A code the table does
// not hold, such as "fr", gives Italian.
QString LANG = QStringLiteral("it");

// Joins the compile-time rows into one map: plain texts first, then the help bodies, then the
// platform note. Because emplace never overwrites, a key already taken by a row of kTexts would
// keep that text, and the later help body would be lost without a message.
TrTable build_tr(bool macos) {
    TrTable table;
    for (const TextRow& row : kTexts)
        table.emplace(row.key, text_entry(row));
    // The help arrays carry no key, so each is named here by hand. A further body needs its own
    // line here, and its heading is a separate text row in kTexts, as with help_s1_title.
    table.emplace("help_s1", help_entry(k_help_s1));
    table.emplace("help_s2", help_entry(k_help_s2));
    table.emplace("help_s3", help_entry(k_help_s3));
    table.emplace("help_s4", help_entry(k_help_s4));
    table.emplace("help_s5", help_entry(k_help_s5));
    // Both variants go in under the same key, so callers ask for help_smartscreen without knowing
    // the platform.
    table.emplace("help_smartscreen", text_entry(macos ? kSmartscreenMac : kSmartscreenOther));
    return table;
}

// Filled during static initialisation, before main. The rows it reads are constants and ready by
// then, but the order relative to static objects of other source files is not fixed, so t() must
// not be called from their initialisers. Being const, the table keeps the pointers from find_value
// valid while the program runs.
const TrTable TR = build_tr(running_on_macos());

// Passes an empty value list, which the other overload takes as a request for the raw text. Braces
// then stay in it: rec_idle comes back with {dir} still in place.
QString tr_lookup(const TrTable& table, std::string_view key, const QString& lang) {
    return tr_lookup(table, key, lang, {});
}

// Finds the value with its language fallback, turns whatever has no text form into the key, and
// only then fills placeholders. A misspelt key therefore appears on screen as itself rather than
// as an empty label.
QString tr_lookup(const TrTable& table, std::string_view key, const QString& lang, TValues values) {
    const TrValue* v = find_value(table, key, lang);
    // A missing text is replaced by the key as it is: placeholders are filled in texts only.
    if (v == nullptr || !std::holds_alternative<QString>(*v))
        return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
    // Sure to hold a QString here, as the test above has sent list values away; std::get would
    // throw otherwise.
    const QString& text = std::get<QString>(*v);
    // Returning the stored QString shares its data, so a lookup without values copies no
    // characters.
    if (values.size() == 0) return text;
    return fill_placeholders(text, values);
}

// Binds the lookup to this program's table and the current language. A text with placeholders
// comes back with them unfilled, so use the overload below for those.
QString t(std::string_view key) {
    return tr_lookup(TR, key, LANG);
}

// With LANG at "en", t("stream_clients", {{"n", 3}}) gives "● 3 client(s) connected". A
// placeholder without a matching value stays visible in the text, and a value without a
// placeholder is ignored.
QString t(std::string_view key, TValues values) {
    return tr_lookup(TR, key, LANG, values);
}

// The counterpart of t() for list values. A missing key and a plain text such as help_s1_title
// both give an empty list, whereas t("help_s1") would give the key back.
QList<HelpLine> help_body(std::string_view key) {
    const TrValue* v = find_value(TR, key, LANG);
    if (v == nullptr || !std::holds_alternative<QList<HelpLine>>(*v)) return {};
    // Returned by value, so the caller may change its list without touching the table.
    return std::get<QList<HelpLine>>(*v);
}

// Takes the keys from the built map and not from kTexts, so the help bodies and help_smartscreen
// are included. The strings are copies the caller owns, in the map's byte order: help_s1 comes
// before help_s1_title.
std::vector<std::string> tr_keys() {
    std::vector<std::string> keys;
    keys.reserve(TR.size());
    for (const auto& [key, entry] : TR)
        keys.push_back(key);
    return keys;
}

// Looks into the entry directly, because find_value would fall back to Italian and so hide a
// missing translation. An empty text still counts as present.
bool tr_has(std::string_view key, const QString& lang) {
    const auto entry = TR.find(key);
    // The end test has to come first: entry may be dereferenced only when the key was found.
    return entry != TR.end() && entry->second.contains(lang);
}

}  // namespace vn
