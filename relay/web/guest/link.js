// The guest's link through the relay's WebSocket: the key first, then the same packets as
// the program's TCP link, one per message. Phases and texts follow the program's status
// line; a lost link is joined again by itself, a refused key is not.
import * as P from './protocol.js';

// Close codes the relay gives a guest it will not seat.
export const CLOSE = Object.freeze({ BAD_KEY: 4401, NO_ROOM: 4404, TAKEN: 4409, SLOW_DOWN: 4429 });
const SILENCE_MS = 2000;
const BACKOFF_MS = [1000, 2000, 4000, 8000];
const NO_ROOM_RETRY_MS = 5000;

export class GuestLink {
  // events: phase(name, detail), packet(parsed), token(string)
  constructor({ url, key, events, WebSocketImpl = globalThis.WebSocket, timers = globalThis,
    now = () => Date.now() }) {
    Object.assign(this, { url, key, events, WS: WebSocketImpl, timers, now });
    this.ws = null;
    this.room = null;
    this.phase = 'idle';
    this.attempt = 0;
    this.timer = null;
    this.keepTimer = null;
    this.lastAudio = 0;
    this.everPeer = false;
  }

  start() {
    this.stopped = false;
    this.attempt = 0;
    this.open();
  }

  stop() {
    this.stopped = true;
    this.clearTimers();
    if (this.ws) {
      if (this.ws.readyState === 1 && this.room) this.ws.send(P.bye(this.room));
      this.detach();
    }
    this.setPhase('idle');
  }

  send(packet) {
    if (this.ws && this.ws.readyState === 1 && packet) this.ws.send(packet);
  }

  // What the socket has not yet handed to the network: our own view of a narrow uplink.
  get bufferedAmount() { return this.ws?.bufferedAmount ?? 0; }

  // Only once the peer is in the room, like the program.
  get peerReady() { return this.phase === 'peer' || this.phase === 'silent'; }

  open() {
    this.clearTimers();
    this.room = null;
    this.joined = { ack: false, peer: false };
    if (this.attempt === 0) this.setPhase('connecting');
    const ws = new this.WS(this.url);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => ws.send(this.key);
    ws.onmessage = (e) => this.onMessage(e.data);
    ws.onclose = (e) => this.onClose(e.code, e.reason);
    ws.onerror = () => {}; // the close that follows says what happened
  }

  onMessage(data) {
    if (typeof data === 'string') {
      // The relay's answer to the key: the room the guest is seated in.
      const m = /^ok ([\x21-\x7e ]{1,6})$/.exec(data);
      if (!m || this.room) return;
      this.room = P.roomBytes(m[1]);
      this.roomName = m[1].trimEnd();
      this.ws.send(P.join(this.room, P.ROLE_REMOTO));
      this.keepTimer = this.timers.setInterval(() => this.send(P.keepalive(this.room)),
        P.KEEPALIVE_INTERVAL_MS);
      return;
    }
    const p = P.parse(new Uint8Array(data));
    if (!p) return;
    if (p.type === P.PKT.JOIN_ACK && !this.joined.ack) {
      this.joined.ack = true;
      if (p.token) this.events.token?.(p.token);
      if (!this.joined.peer) this.setPhase('relay');
    } else if (p.type === P.PKT.PEER_READY && !this.joined.peer) {
      this.joined.peer = true;
      this.attempt = 0;
      this.everPeer = true;
      this.lastAudio = this.now();
      this.setPhase('peer');
      this.timer = this.timers.setInterval(() => this.watchSilence(), 250);
    } else if (p.type === P.PKT.AUDIO) {
      this.lastAudio = this.now();
      if (this.phase === 'silent') this.setPhase('peer');
      this.events.packet(p);
    } else if (p.type === P.PKT.CUE || p.type === P.PKT.CHAT || p.type === P.PKT.REPORT) {
      this.events.packet(p);
    }
  }

  watchSilence() {
    if (this.phase === 'peer' && this.now() - this.lastAudio > SILENCE_MS) this.setPhase('silent');
  }

  onClose(code, reason) {
    this.detach();
    if (this.stopped) return;
    if (code === CLOSE.BAD_KEY) {
      this.setPhase('refused', 'guest_bad_key');
      return;
    }
    if (code === CLOSE.TAKEN) {
      this.setPhase('refused', 'guest_taken');
      return;
    }
    if (code === CLOSE.NO_ROOM) {
      this.setPhase('noroom');
      this.timer = this.timers.setTimeout(() => this.open(), NO_ROOM_RETRY_MS);
      return;
    }
    const why = this.room ? 'reason_closed' : 'reason_connect';
    this.attempt++;
    this.setPhase(this.attempt === 1 && this.everPeer ? 'lost' : 'rejoin', why);
    const wait = BACKOFF_MS[Math.min(this.attempt - 1, BACKOFF_MS.length - 1)];
    this.timer = this.timers.setTimeout(() => {
      this.setPhase('rejoin', why);
      this.open();
    }, code === CLOSE.SLOW_DOWN ? Math.max(wait, 10000) : wait);
  }

  detach() {
    const ws = this.ws;
    this.ws = null;
    if (!ws) return;
    ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
    if (ws.readyState <= 1) ws.close();
    this.clearTimers();
  }

  clearTimers() {
    // One id space serves both kinds of timer.
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    if (this.keepTimer !== null) this.timers.clearInterval(this.keepTimer);
    this.timer = this.keepTimer = null;
  }

  setPhase(name, detail) {
    this.phase = name;
    this.events.phase(name, detail, this.attempt);
  }
}

// What the status line and LED show for a phase (texts are keys of the table).
export function statusOf(phase, detail, attempt, room) {
  switch (phase) {
    case 'connecting': return { key: 'status_connecting', led: 'yellow' };
    case 'relay': return { key: 'status_relay', values: { room }, led: 'orange' };
    case 'peer': return { key: 'status_peer', values: { room }, led: 'green' };
    case 'silent': return { key: 'status_silent', values: { room }, led: 'orange' };
    case 'lost': return { key: 'status_lost', values: { room, why: detail }, led: 'red', whyKey: true };
    case 'rejoin':
      return { key: 'status_rejoin', values: { room, n: attempt, why: detail }, led: 'red', whyKey: true };
    case 'noroom': return { key: 'guest_no_room', led: 'yellow' };
    case 'refused': return { key: detail, led: 'red' };
    default: return { key: 'status_ready', led: 'muted' };
  }
}
