// The link's packets, as the program's engine writes and reads them. Over the relay's
// WebSocket each binary message is one packet, without the TCP length prefix.

export const PKT = Object.freeze({
  JOIN: 1, KEEPALIVE: 2, AUDIO: 3, PEER_READY: 4, BYE: 5, JOIN_ACK: 6,
  COMMAND: 16, CUE: 17, LEVEL: 18, STATUS: 19, CHAT: 20, REPORT: 21,
});
export const ROLE_STUDIO = 0;
export const ROLE_REMOTO = 1;
export const ROOM_CODE_LEN = 6;
export const HDR_CTRL = 7;
export const HDR_AUDIO = 11;
export const KEEPALIVE_INTERVAL_MS = 8000;
export const MAX_PACKET = 65536;
// A REPORT's sender and flags.
export const FROM_FAR_END = 0;
export const FROM_RELAY = 1;
export const REPORT_QUEUE = 0x01;
export const REPORT_DRAINING = 0x02;
export const REPORT_LEN = HDR_CTRL + 12;
// Each AUDIO packet's length prefix on the program's TCP link: counted in what a path carries.
export const HDR_LEN = 4;
const NICK_CHARS = 24;
const NICK_BYTES = 255;
const MESSAGE_CHARS = 500;

const utf8 = new TextEncoder();
const lenient = new TextDecoder('utf-8'); // invalid sequences become U+FFFD

// The six bytes of a typed room code: upper case, ASCII only, cut and padded with spaces.
export function roomBytes(code) {
  const up = String(code).toUpperCase();
  const out = new Uint8Array(ROOM_CODE_LEN).fill(0x20);
  for (let i = 0; i < up.length; ++i) {
    const c = up.charCodeAt(i);
    if (c > 0x7f) throw new RangeError('the room code may hold ASCII characters only');
    if (i < ROOM_CODE_LEN) out[i] = c;
  }
  return out;
}

export function roomText(bytes) {
  return String.fromCharCode(...bytes).replace(/ +$/, '');
}

export function control(type, room, body = []) {
  const p = new Uint8Array(HDR_CTRL + body.length);
  p[0] = type;
  p.set(room, 1);
  p.set(body, HDR_CTRL);
  return p;
}

export const join = (room, role) => control(PKT.JOIN, room, [role]);
export const keepalive = (room) => control(PKT.KEEPALIVE, room);
export const bye = (room) => control(PKT.BYE, room);
export const cue = (room, onAir) => control(PKT.CUE, room, [onAir ? 1 : 0]);

export function audio(room, seq, payload) {
  const p = new Uint8Array(HDR_AUDIO + payload.length);
  p[0] = PKT.AUDIO;
  p.set(room, 1);
  new DataView(p.buffer).setUint32(7, seq >>> 0, false);
  p.set(payload, HDR_AUDIO);
  return p;
}

// What this end saw of the far end's AUDIO (fields as ReportMaker gives them). The counts
// saturate rather than wrap: a long window reads as the most, not as a small number.
export function report(room, r) {
  const p = control(PKT.REPORT, room, new Uint8Array(REPORT_LEN - HDR_CTRL));
  const v = new DataView(p.buffer);
  const u16 = (at, x) => v.setUint16(at, Math.max(0, Math.min(0xffff, Math.floor(x) || 0)), false);
  p[7] = r.from ?? FROM_FAR_END;
  p[8] = r.flags & 0xff;
  u16(9, r.windowMs);
  u16(11, r.arrivalKbps);
  u16(13, r.queueMs);
  u16(15, r.packets);
  u16(17, r.lost);
  return p;
}

// Leading and trailing white space off, then at most `n` code points.
function trimCut(text, n) {
  return Array.from(String(text).trim()).slice(0, n).join('');
}

// The nick's UTF-8, cut on a character boundary so its length fits one byte.
function nickBytes(nick) {
  const chars = Array.from(trimCut(nick, NICK_CHARS));
  let bytes = utf8.encode(chars.join(''));
  while (bytes.length > NICK_BYTES) {
    chars.pop();
    bytes = utf8.encode(chars.join(''));
  }
  return bytes;
}

// A CHAT packet, or null when the message holds nothing to send.
export function chat(room, nick, message) {
  const msg = trimCut(message, MESSAGE_CHARS);
  if (msg.length === 0) return null;
  const n = nickBytes(nick);
  const m = utf8.encode(msg);
  const body = new Uint8Array(1 + n.length + m.length);
  body[0] = n.length;
  body.set(n, 1);
  body.set(m, 1 + n.length);
  return control(PKT.CHAT, room, body);
}

// What a received packet means to an end; null for a packet to skip.
export function parse(packet) {
  const p = packet instanceof Uint8Array ? packet : new Uint8Array(packet);
  if (p.length === 0) return null;
  const type = p[0];
  switch (type) {
    case PKT.JOIN_ACK: {
      // The listen token follows the type byte; an older relay sends the type byte alone.
      const tok = String.fromCharCode(...p.subarray(1, 21));
      return { type, token: /^[0-9A-F]{20}$/.test(tok) ? tok : null };
    }
    case PKT.PEER_READY:
      return { type };
    case PKT.CUE:
      return { type, onAir: p.length > HDR_CTRL ? p[HDR_CTRL] !== 0 : true };
    case PKT.CHAT: {
      if (p.length <= HDR_CTRL) return null;
      const n = p[HDR_CTRL];
      const nickEnd = Math.min(p.length, HDR_CTRL + 1 + n);
      return {
        type,
        nick: lenient.decode(p.subarray(HDR_CTRL + 1, nickEnd)),
        message: lenient.decode(p.subarray(nickEnd)),
      };
    }
    case PKT.REPORT: {
      // Shorter: not ours to read; longer: a later version's fields, skipped.
      if (p.length < REPORT_LEN || p[7] > FROM_RELAY) return null;
      const v = new DataView(p.buffer, p.byteOffset, p.length);
      return {
        type, from: p[7], flags: p[8], windowMs: v.getUint16(9, false),
        arrivalKbps: v.getUint16(11, false), queueMs: v.getUint16(13, false),
        packets: v.getUint16(15, false), lost: v.getUint16(17, false),
      };
    }
    case PKT.AUDIO:
      if (p.length < HDR_AUDIO) return null;
      return {
        type,
        seq: new DataView(p.buffer, p.byteOffset, p.length).getUint32(7, false),
        payload: p.subarray(HDR_AUDIO),
      };
    default:
      return { type };
  }
}
