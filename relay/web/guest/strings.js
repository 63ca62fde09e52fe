// The page's texts, Italian and English. The keys shared with the program carry the same
// texts as the program's own table (a test holds them equal).

export const TEXTS = {
  btn_lang: ['EN', 'IT'],
  sec_conn: ['📡  CONNESSIONE', '📡  CONNECTION'],
  lbl_room: ['Stanza:', 'Room:'],
  role_remoto: ['📍  REMOTO  (postazione esterna)', '📍  REMOTE  (external location)'],
  lbl_bitrate: ['Bitrate:', 'Bitrate:'],
  codec_ok: ['✔  Opus attivo', '✔  Opus active'],
  codec_fail: ['⚠  Opus non trovato — uso PCM+zlib', '⚠  Opus not found — using PCM+zlib'],
  sec_tx: ['🎙\uFE0F  TRASMISSIONE', '🎙\uFE0F  TRANSMISSION'],
  lbl_input: ['Ingresso:', 'Input:'],
  lbl_vu_in: ['Livello ingresso:', 'Input level:'],
  sec_rx: ['🔊  RICEZIONE', '🔊  RECEPTION'],
  lbl_output: ['Uscita:', 'Output:'],
  lbl_vu_out: ['Livello uscita (dal peer):', 'Output level (from peer):'],
  recv_chk: ['Ricevi audio dal peer', 'Receive audio from peer'],
  btn_connect: ['▶   CONNETTI', '▶   CONNECT'],
  btn_disconnect: ['■   DISCONNETTI', '■   DISCONNECT'],
  recv_bidir: ['— bidirezionale', '— bidirectional'],
  recv_simplex: ['— solo trasmissione (nessun ritorno audio)', '— transmit only (no return audio)'],
  status_ready: ['Pronto', 'Ready'],
  status_disconn: ['Disconnesso', 'Disconnected'],
  status_relay: ['📡 Relay raggiunto  ·  stanza {room}  ·  in attesa del peer...',
    '📡 Relay reached  ·  room {room}  ·  waiting for peer...'],
  status_peer: ['✔ PEER CONNESSO  ·  stanza {room}', '✔ PEER CONNECTED  ·  room {room}'],
  status_silent: ['⚠ PEER SILENZIOSO  ·  stanza {room}  ·  nessun audio ricevuto',
    '⚠ PEER SILENT  ·  room {room}  ·  no audio received'],
  status_lost: ['✖ COLLEGAMENTO PERSO  ·  stanza {room}  ·  {why}', '✖ LINK LOST  ·  room {room}  ·  {why}'],
  status_rejoin: ['✖ COLLEGAMENTO PERSO  ·  stanza {room}  ·  riconnessione, tentativo {n}  ·  {why}',
    '✖ LINK LOST  ·  room {room}  ·  reconnecting, attempt {n}  ·  {why}'],
  reason_closed: ['il relay ha chiuso la connessione', 'the relay closed the connection'],
  reason_connect: ['connessione non riuscita', 'connection failed'],
  buf_label: ['Buffer: {lvl} frame / {ms} ms  ·  {codec}', 'Buffer: {lvl} frames / {ms} ms  ·  {codec}'],
  buf_empty: ['Buffer: —', 'Buffer: —'],
  onair_wait: ['⬛  IN ATTESA', '⬛  WAITING'],
  onair_live: ['🔴  ON AIR', '🔴  ON AIR'],
  onair_end: ['⬛  FINE DIRETTA', '⬛  END OF BROADCAST'],
  onair_hint: ['Attendi il segnale dallo studio', 'Waiting for signal from studio'],
  onair_live_hint: ['Sei in diretta!', "You're on air!"],
  onair_end_hint: ['Diretta terminata', 'Broadcast ended'],
  sec_chat: ['💬  CHAT', '💬  CHAT'],
  chat_nick_lbl: ['Nome:', 'Name:'],
  chat_btn_send: ['Invia', 'Send'],
  chat_empty: ['— Nessun messaggio. Connettiti per chattare con il peer. —',
    '— No messages. Connect to chat with the peer. —'],
  chat_offline: ['⚠ Connettiti al relay per inviare messaggi', '⚠ Connect to the relay to send messages'],
  chat_no_nick: ['⚠ Inserisci il tuo nome prima di inviare', '⚠ Enter your name before sending'],
  no_device: ['nessun dispositivo audio trovato', 'no audio device found'],

  // The page's own texts.
  status_connecting: ['Connessione al relay...', 'Connessione al relay...'],
  guest_title: ['Velmora Nuvessa — ospite', 'Velmora Nuvessa — guest'],
  guest_subtitle: ['Collegamento con lo studio dal browser', 'Link to the studio from your browser'],
  guest_out_default: ['uscita predefinita del sistema', "the system's default output"],
  guest_bad_key: ['✖ Link ospite non valido: chiedi allo studio un nuovo link',
    '✖ Invalid guest link: ask the studio for a new link'],
  guest_no_key: ['✖ Il link ospite è incompleto: manca la chiave dopo il #',
    '✖ The guest link is incomplete: the key after # is missing'],
  guest_no_room: ['⚠ Lo studio non è ancora collegato  ·  nuovo tentativo tra poco',
    '⚠ The studio is not connected yet  ·  trying again shortly'],
  guest_taken: ['✖ Il posto del REMOTO è già occupato in questa stanza',
    '✖ The REMOTE place of this room is already taken'],
  guest_https: ['⚠ Il browser consente il microfono solo su una connessione sicura: apri {url}',
    '⚠ The browser allows the microphone only over a secure connection: open {url}'],
  guest_https_none: ['⚠ Il browser consente il microfono solo su una connessione sicura (HTTPS)',
    '⚠ The browser allows the microphone only over a secure connection (HTTPS)'],
  guest_no_codec: ['✖ Questo browser non può collegarsi: manca l\'audio WebCodecs o la compressione',
    '✖ This browser cannot join: it lacks WebCodecs audio or compression streams'],
  send_label: ['Invio: {kbps} kbps  ·  {why}', 'Sending: {kbps} kbps  ·  {why}'],
  rate_chosen: ['come scelto', 'as chosen'],
  rate_far_queue: ['l\'altro capo vede una coda', 'the far end sees a queue'],
  rate_relay_dropped: ['il relay ha scartato audio per l\'altro capo', 'the relay dropped audio for the far end'],
  rate_own_socket: ['la linea verso il relay non regge', 'the path to the relay does not take it'],
  rate_climbing: ['la linea regge', 'the path keeps up'],
  guest_mic_denied: ['✖ Accesso al microfono negato: consentilo nelle impostazioni del sito',
    '✖ Microphone access denied: allow it in the site settings'],
};

let lang = 'it';
export const getLang = () => lang;
export function setLang(l) { lang = l === 'en' ? 'en' : 'it'; }

// The text of `key` in the current language, placeholders filled when values are given.
export function t(key, values) {
  const row = TEXTS[key];
  let text = row ? row[lang === 'en' ? 1 : 0] : key;
  if (values) text = text.replace(/\{(\w+)\}/g, (m, name) => (name in values ? String(values[name]) : m));
  return text;
}
