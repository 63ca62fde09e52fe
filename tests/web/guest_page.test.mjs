// The guest page's own logic, without a browser: packets, the on-air face's timing, the
// level meter's arithmetic, the receive buffer, and the texts it shares with the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const page = path.join(here, '..', '..', 'relay', 'web', 'guest');
const P = await import(path.join(page, 'protocol.js'));
const { RemoteFace } = await import(path.join(page, 'onair.js'));
const M = await import(path.join(page, 'meter.js'));
const { PlayoutBuffer, FRAME } = await import(path.join(page, 'playout.js'));
const S = await import(path.join(page, 'strings.js'));
const { ReportMaker } = await import(path.join(page, 'report.js'));
const Rt = await import(path.join(page, 'rate.js'));

const hex = (u8) => Buffer.from(u8).toString('hex').match(/../g).join(' ');

test('packets carry the bytes the program writes and reads', () => {
  const radio1 = P.roomBytes('radio1');
  assert.equal(hex(P.keepalive(radio1)), '02 52 41 44 49 4f 31');
  assert.equal(hex(P.join(P.roomBytes('ab'), P.ROLE_REMOTO)), '01 41 42 20 20 20 20 01');
  assert.equal(hex(P.roomBytes('studio7b')), '53 54 55 44 49 4f');
  assert.throws(() => P.roomBytes('càfe'), RangeError);

  const a = P.audio(radio1, 0xffffffff, new Uint8Array([9, 8]));
  assert.equal(hex(a), '03 52 41 44 49 4f 31 ff ff ff ff 09 08');
  assert.deepEqual(P.parse(a).seq, 0xffffffff);
  assert.equal(P.parse(P.audio(radio1, 2 ** 32, new Uint8Array(1))).seq, 0, 'numbers wrap');
  assert.equal(P.parse(new Uint8Array([3, 0, 0, 0, 0, 0, 0, 1, 2, 3])), null, 'short AUDIO');
});

test('REPORT carries the bytes the program writes and reads', () => {
  const radio1 = P.roomBytes('radio1');
  // The program's own example: from the relay, QUEUE, 500 ms, 0x1234 kbps, 65535 ms, 25, 3.
  const r = { from: 1, flags: 1, windowMs: 500, arrivalKbps: 0x1234, queueMs: 65535, packets: 25, lost: 3 };
  const bytes = P.report(radio1, r);
  assert.equal(hex(bytes), '15 52 41 44 49 4f 31 01 01 01 f4 12 34 ff ff 00 19 00 03');
  assert.deepEqual(P.parse(bytes), { type: 21, ...r });
  // Counts past 16 bits saturate; fractions go down.
  const big = P.parse(P.report(radio1, { from: 0, flags: 2, windowMs: 70000.7, arrivalKbps: 135.9,
    queueMs: 1e9, packets: 65536, lost: 0 }));
  assert.deepEqual([big.windowMs, big.arrivalKbps, big.queueMs, big.packets, big.flags],
    [65535, 135, 65535, 65535, 2]);
  const longer = new Uint8Array([...bytes, 7, 7, 7]);
  assert.deepEqual(P.parse(longer), { type: 21, ...r }, 'a later version\'s fields are skipped');
  const from2 = bytes.slice();
  from2[7] = 2;
  assert.equal(P.parse(from2), null, 'an unknown sender is not ours');
  assert.equal(P.parse(bytes.subarray(0, 18)), null, 'cut short');
});

test('received packets are read as the program reads them', () => {
  const cases = [
    ['CUE without a value', [17, 0, 0, 0, 0, 0, 0], { type: 17, onAir: true }],
    ['CUE 0', [17, 0, 0, 0, 0, 0, 0, 0], { type: 17, onAir: false }],
    ['CUE 5', [17, 0, 0, 0, 0, 0, 0, 5], { type: 17, onAir: true }],
    ['CHAT nick cut short by the packet', [20, 0, 0, 0, 0, 0, 0, 5, 0x41, 0x42],
      { type: 20, nick: 'AB', message: '' }],
    ['CHAT with bad UTF-8', [20, 0, 0, 0, 0, 0, 0, 1, 0x41, 0xff, 0x68],
      { type: 20, nick: 'A', message: '\uFFFDh' }],
    ['CHAT with an empty body', [20, 0, 0, 0, 0, 0, 0], null],
    ['JOIN_ACK alone', [6], { type: 6, token: null }],
    ['JOIN_ACK with a token', [6, ...Buffer.from('0123456789ABCDEF0123')],
      { type: 6, token: '0123456789ABCDEF0123' }],
    ['reserved code', [18, 0, 0, 0, 0, 0, 0], { type: 18 }],
  ];
  for (const [name, bytes, want] of cases)
    assert.deepEqual(P.parse(new Uint8Array(bytes)), want, name);
});

test('chat is trimmed and cut before it is sent', () => {
  const room = P.roomBytes('r');
  const read = (p) => P.parse(p);
  assert.equal(P.chat(room, 'me', '   '), null, 'spaces only: nothing sent');
  const long = read(P.chat(room, 'n'.repeat(30), 'm'.repeat(600)));
  assert.equal(long.nick.length, 24);
  assert.equal(long.message.length, 500);
  const emoji = read(P.chat(room, '  🎙️x ', ' ciao 👋 '));
  assert.equal(emoji.nick, '🎙️x');
  assert.equal(emoji.message, 'ciao 👋');
  // 24 four-byte characters are 96 bytes: within the one-byte length.
  const wide = P.chat(room, '😀'.repeat(30), 'x');
  assert.equal(wide[7], 96);
  assert.equal(read(P.chat(room, '', 'hi')).nick, '');
});

// A clock for timers: run(t) fires everything due up to t in order; intervals repeat.
function fakeTimers() {
  let now = 0, id = 0;
  const due = new Map();
  const clear = (i) => due.delete(i);
  return {
    setTimeout(fn, ms) { due.set(++id, { at: now + ms, fn }); return id; },
    setInterval(fn, ms) { due.set(++id, { at: now + ms, fn, every: ms }); return id; },
    clearTimeout: clear,
    clearInterval: clear,
    run(until) {
      for (;;) {
        let next = null;
        for (const [i, d] of due) if (d.at <= until && (!next || d.at < next[1].at)) next = [i, d];
        if (!next) break;
        const [i, d] = next;
        now = d.at;
        if (d.every) d.at += d.every;
        else due.delete(i);
        d.fn();
      }
      now = until;
    },
  };
}

test('the on-air face lights, blinks, ends and returns its hint like the program', () => {
  const timers = fakeTimers();
  let view;
  const face = new RemoteFace((v) => { view = v; }, timers);
  const at = (ms) => { timers.run(ms); return view; };

  face.cue(true);
  const bgs = [[0, '#ff0000'], [199, '#ff0000'], [200, '#6e0000'], [400, '#ff0000'],
    [600, '#6e0000'], [800, '#ff0000'], [1000, '#6e0000'], [1300, '#6e0000']];
  for (const [ms, bg] of bgs) assert.equal(at(ms).indicator.bg, bg, `at ${ms} ms`);
  assert.equal(view.indicator.text, 'onair_live');
  assert.deepEqual(view.hint, { text: 'onair_live_hint', colour: 'red' });

  // On, then off 500 ms later: the ended look stays, no red flash follows.
  face.cue(true);
  timers.run(1800);
  face.cue(false);
  for (const ms of [1900, 2100, 2300, 2600])
    assert.equal(at(ms).indicator.bg, '#0d1117', `at ${ms} ms`);
  assert.equal(view.indicator.text, 'onair_end');
  assert.equal(at(4799).hint.text, 'onair_end_hint');
  assert.deepEqual(at(4800).hint, { text: 'onair_hint', colour: 'muted' });
  assert.equal(view.indicator.text, 'onair_end', 'the indicator keeps the end');

  // Off, then on a second later: the live hint stays past the 3 s mark.
  face.cue(false);
  timers.run(5800);
  face.cue(true);
  assert.deepEqual(at(9000).hint, { text: 'onair_live_hint', colour: 'red' });

  face.reset();
  assert.equal(at(12000).indicator.text, 'onair_wait');
  assert.equal(view.hint.text, 'onair_hint');
});

test('the meter reads levels like the program', () => {
  const px = [[-60, 0], [-48, 98], [-24, 294], [-18, 343], [-12, 392], [-6, 441], [-3, 465],
    [0, 490], [3, 490], [-80, 0]];
  for (const [db, x] of px) assert.equal(M.dbToPx(db, 490), x, `${db} dB`);
  const text = [[-6.5, '-6 dB'], [-7.5, '-8 dB'], [-59.5, '-60 dB'], [-0.3, '-0 dB'],
    [0, '+0 dB'], [0.4, '+0 dB'], [-60, '— dB'], [-80, '— dB'], [-18.2, '-18 dB']];
  for (const [db, want] of text) assert.equal(M.readout(db), want, `${db} dB`);
  assert.equal(M.linToDb(0), -80);
  assert.equal(M.linToDb(-1), -80);
  assert.equal(M.linToDb(1), 0);
  assert.equal(M.zoneOf(M.linToDb(10 ** (-12 / 20))), 'yellow');
  assert.equal(M.zoneOf(-12.01), null);
});

// Frames of a ramp that never repeats, so any sample out of place shows.
function frameOf(seq) {
  const l = new Float32Array(FRAME), r = new Float32Array(FRAME);
  for (let n = 0; n < FRAME; ++n) {
    l[n] = ((seq * FRAME + n) % 10007) / 10007;
    r[n] = -l[n];
  }
  return [l, r];
}

function renderFrames(buf, frames) {
  const out = [];
  const l = new Float32Array(128), r = new Float32Array(128);
  for (let q = 0; q < (frames * FRAME) / 128; ++q) {
    buf.render(l, r);
    out.push(...l);
  }
  return Float32Array.from(out);
}

test('the receive buffer plays frames in order from its target, then covers a missing one', () => {
  const buf = new PlayoutBuffer(3);
  buf.push(10, ...frameOf(10));
  buf.push(11, ...frameOf(11));
  assert.ok(renderFrames(buf, 1).every((v) => v === 0), 'silent below the target');
  buf.push(13, ...frameOf(13));
  buf.push(12, ...frameOf(12));
  const out = renderFrames(buf, 3);
  const want = frameOf(11)[0]; // after the fade-in of frame 10 comes frame 11 untouched
  assert.ok(Math.abs(out[FRAME + 100] - want[100]) < 1e-3, 'frame 11 follows frame 10');
  assert.ok(out[0] === 0 && out[239] < frameOf(10)[0][239], 'the start fades in');

  // 14 never comes; 15 and 16 do: 14 is covered, 15 plays in its place.
  buf.push(15, ...frameOf(15));
  buf.push(16, ...frameOf(16));
  renderFrames(buf, 3);
  const s = buf.stats();
  assert.equal(s.concealed, 1);
  assert.equal(s.underruns, 0);
  buf.push(12, ...frameOf(12));
  assert.equal(buf.stats().late, 1, 'a frame after its turn is counted, not played');
});

test('after an underrun the buffer refills and skips the numbers the sender dropped', () => {
  const buf = new PlayoutBuffer(2);
  for (const s of [0, 1, 2]) buf.push(s, ...frameOf(s));
  renderFrames(buf, 4); // three frames, then dry
  assert.equal(buf.stats().underruns, 1);
  const concealed = buf.stats().concealed;
  // The sender dropped 3..49 while the path stalled.
  for (const s of [50, 51]) buf.push(s, ...frameOf(s));
  renderFrames(buf, 2);
  assert.equal(buf.stats().concealed, concealed, 'no frame played for each skipped number');
  assert.equal(buf.stats().late, 0);
});

test('the rate follows the fill against a sender whose clock runs 300 ppm fast', () => {
  const buf = new PlayoutBuffer(4);
  let seq = 0, sent = 0, played = 0;
  const l = new Float32Array(128), r = new Float32Array(128);
  // Ten minutes of audio: the sender makes 1.0003 frames per frame played.
  for (let q = 0; q < (600 * 48000) / 128; ++q) {
    played += 128;
    while (sent < played * 1.0003 + 4 * FRAME) {
      buf.push(seq, ...frameOf(seq));
      seq = (seq + 1) >>> 0;
      sent += FRAME;
    }
    buf.render(l, r);
  }
  const s = buf.stats();
  assert.equal(s.underruns, 0);
  assert.equal(s.dropped, 0, 'the buffer never overflowed');
  assert.ok(s.ppm > 200 && s.ppm < 400, `correction ${s.ppm} ppm`);
});

test('a burst far above the target is cut back to it on a steady path, without a click', () => {
  const sine = (seq) => {
    const l = new Float32Array(FRAME);
    for (let n = 0; n < FRAME; ++n) l[n] = 0.5 * Math.sin((2 * Math.PI * 440 * (seq * FRAME + n)) / 48000);
    return [l, l];
  };
  // Steady frames, then a burst (a page that started late, a stalled socket) on top of them;
  // with `hole`, one frame of the steady run never came (a path that just failed once).
  const cases = [
    { burst: 18, hole: false, cut: true },
    { burst: 2, hole: false, cut: false },
    { burst: 18, hole: true, cut: false },
  ];
  for (const c of cases) {
    const buf = new PlayoutBuffer(4);
    let seq = 0;
    const send = () => { if (!(c.hole && seq === 480)) buf.push(seq, ...sine(seq)); ++seq; };
    for (; seq < 4;) send();
    const l = new Float32Array(128), r = new Float32Array(128);
    let played = 0, prev = 0, worstStep = 0, latencyBefore = 0;
    for (let q = 0; q < (16 * 48000) / 128; ++q) {
      buf.render(l, r);
      for (let k = 0; k < 128; ++k) {
        if (q > 0 || k > 300) worstStep = Math.max(worstStep, Math.abs(l[k] - prev)); // past the fade-in
        prev = l[k];
      }
      played += 128;
      let due = 4 + Math.floor(played / FRAME);
      if (played >= 10.5 * 48000) due += c.burst; // the burst, 10.5 s in
      while (seq < due) send();
      if (q === Math.floor((10.6 * 48000) / 128)) latencyBefore = buf.stats().latencyMs;
    }
    const s = buf.stats();
    const what = JSON.stringify(c);
    assert.ok(latencyBefore > 80 + c.burst * 20 - 30, `${what}: the burst held ${latencyBefore} ms`);
    // (The covered hole has its own step: the repeat's start.)
    if (!c.hole) assert.ok(worstStep < 0.04, `${what}: a step of ${worstStep.toFixed(3)} in the output`);
    if (c.cut) {
      // 90 ms wanted (the target and half a frame); the rate alone would still hold ~440.
      assert.ok(s.cut >= 10, `${what}: ${s.cut} frames cut`);
      assert.ok(s.latencyMs <= 130, `${what}: ${s.latencyMs} ms held`);
      assert.equal(s.underruns, 0);
    } else {
      assert.equal(s.cut, 0, `${what}: left to the rate`);
    }
  }
});

test('numbers that wrap past 2^32 keep their order', () => {
  const buf = new PlayoutBuffer(2);
  for (const s of [0xfffffffe, 0xffffffff, 0, 1]) buf.push(s, ...frameOf(s));
  const out = renderFrames(buf, 3);
  for (const [k, s] of [[1, 0xffffffff], [2, 0]])
    assert.ok(Math.abs(out[k * FRAME + 7] - frameOf(s)[0][7]) < 1e-3, `frame ${s} in place ${k}`);
  const st = buf.stats();
  assert.equal(st.concealed, 0);
  assert.equal(st.late, 0);
});

// The program's string table, read from its source: rows of a key and two literals.
function programTexts() {
  const src = readFileSync(path.join(here, '..', '..', 'console', 'strings.cpp'), 'utf8');
  const lit = String.raw`"(?:[^"\\]|\\.)*"`;
  const row = new RegExp(String.raw`\{"(\w+)",\s*((?:${lit}\s*)+),\s*((?:${lit}\s*)+)\}`, 'g');
  const unquote = (s) => JSON.parse(`"${[...s.matchAll(new RegExp(lit, 'g'))]
    .map((m) => m[0].slice(1, -1)).join('').replace(/\\u([0-9A-Fa-f]{4})/g, '\\u$1')}"`);
  const out = {};
  for (const m of src.matchAll(row)) out[m[1]] = [unquote(m[2]), unquote(m[3])];
  return out;
}

test('texts the page shares with the program are the program\'s texts', () => {
  const program = programTexts();
  assert.ok(Object.keys(program).length > 80, 'the program table was read');
  let shared = 0;
  for (const [key, pair] of Object.entries(S.TEXTS)) {
    if (!(key in program)) continue;
    assert.deepEqual(pair, program[key], key);
    ++shared;
  }
  assert.ok(shared >= 40, `${shared} shared keys`);
  S.setLang('en');
  assert.equal(S.t('status_peer', { room: 'RADIO1' }), '✔ PEER CONNECTED  ·  room RADIO1');
  assert.equal(S.t('buf_label'), 'Buffer: {lvl} frames / {ms} ms  ·  {codec}');
  assert.equal(S.t('no_such_key'), 'no_such_key');
  S.setLang('it');
});

const L = await import(path.join(page, 'link.js'));

// A WebSocket stand-in: records what the page sends; the test plays the relay.
class FakeSocket {
  static last = null;
  constructor(url) {
    this.url = url;
    this.sent = [];
    this.readyState = 0;
    FakeSocket.last = this;
  }
  send(d) { this.sent.push(typeof d === 'string' ? d : Array.from(d)); }
  close() { this.readyState = 3; }
  open() { this.readyState = 1; this.onopen(); }
  text(s) { this.onmessage({ data: s }); }
  packet(bytes) { this.onmessage({ data: new Uint8Array(bytes).buffer }); }
  drop(code) { this.readyState = 3; this.onclose({ code, reason: '' }); }
}

function guestLink() {
  const timers = fakeTimers();
  let clock = 0;
  const phases = [];
  const packets = [];
  const tokens = [];
  const link = new L.GuestLink({
    url: 'wss://relay.example:7444/0123456789ABCDEF0123/ws',
    key: 'FEDCBA9876543210FEDC',
    WebSocketImpl: FakeSocket,
    timers,
    now: () => clock,
    events: {
      phase: (name, detail, attempt) => phases.push([name, detail, attempt].filter((x) => x !== undefined && x !== 0).join(' ')),
      packet: (p) => packets.push(p),
      token: (tk) => tokens.push(tk),
    },
  });
  return { link, timers, phases, packets, tokens, advance: (ms) => { clock += ms; timers.run(clock); } };
}

test('the guest link hands over its key, joins as the remote end and follows the room', () => {
  const g = guestLink();
  g.link.start();
  const ws = FakeSocket.last;
  ws.open();
  assert.deepEqual(ws.sent, ['FEDCBA9876543210FEDC'], 'the key goes first, alone');
  ws.text('ok RADIO1');
  assert.deepEqual(ws.sent[1], [1, 0x52, 0x41, 0x44, 0x49, 0x4f, 0x31, 1], 'JOIN as the remote end');
  ws.packet([6, ...Buffer.from('0123456789ABCDEF0123')]);
  ws.packet([4]);
  ws.packet([4]);
  assert.deepEqual(g.phases, ['connecting', 'relay', 'peer']);
  assert.deepEqual(g.tokens, ['0123456789ABCDEF0123']);
  assert.ok(g.link.peerReady);

  ws.packet(Array.from(P.audio(P.roomBytes('RADIO1'), 0, new Uint8Array([1]))));
  ws.packet([17, 0, 0, 0, 0, 0, 0, 1]);
  ws.packet([2, 0, 0, 0, 0, 0, 0]);
  ws.packet(Array.from(P.report(P.roomBytes('RADIO1'), { from: 0, flags: 1, windowMs: 250, arrivalKbps: 90,
    queueMs: 60, packets: 12, lost: 0 })));
  ws.packet([21, 0, 0, 0, 0, 0, 0, 0, 1]); // a REPORT cut short
  assert.deepEqual(g.packets.map((p) => p.type), [3, 17, 21], 'keepalives are not reported');
  assert.equal(g.packets[2].arrivalKbps, 90);

  g.advance(2500);
  assert.equal(g.link.phase, 'silent', 'no audio for 2 s');
  ws.packet(Array.from(P.audio(P.roomBytes('RADIO1'), 1, new Uint8Array([1]))));
  assert.equal(g.link.phase, 'peer');
  g.advance(8000);
  assert.ok(ws.sent.some((s) => Array.isArray(s) && s[0] === 2), 'a keepalive within 8 s');

  g.link.stop();
  assert.deepEqual(ws.sent.at(-1), [5, 0x52, 0x41, 0x44, 0x49, 0x4f, 0x31], 'BYE on leaving');
  assert.equal(g.link.phase, 'idle');
});

test('a lost guest link joins again with a growing wait; a refused key does not retry', () => {
  const g = guestLink();
  g.link.start();
  let ws = FakeSocket.last;
  ws.open();
  ws.text('ok RADIO1');
  ws.packet([4]);
  ws.drop(1006);
  assert.equal(g.phases.at(-1), 'lost reason_closed 1');
  g.advance(999);
  assert.equal(FakeSocket.last, ws, 'not before a second');
  g.advance(1);
  assert.notEqual(FakeSocket.last, ws, 'joined again after a second');
  ws = FakeSocket.last;
  ws.drop(1006); // never opened: the relay is away
  assert.equal(g.phases.at(-1), 'rejoin reason_connect 2');
  g.advance(1999);
  assert.equal(FakeSocket.last, ws);
  g.advance(1);
  ws = FakeSocket.last;
  ws.open();
  ws.text('ok RADIO1');
  ws.packet([4]);
  assert.equal(g.link.phase, 'peer');

  ws.drop(4404);
  assert.equal(g.link.phase, 'noroom', 'the studio left: waiting for it');
  g.advance(5000);
  ws = FakeSocket.last;
  ws.open();
  ws.drop(L.CLOSE.BAD_KEY);
  assert.equal(g.phases.at(-1), 'refused guest_bad_key');
  g.advance(60000);
  assert.equal(FakeSocket.last, ws, 'a refused key is not tried again');
  assert.deepEqual(L.statusOf('refused', 'guest_bad_key', 0, 'X'), { key: 'guest_bad_key', led: 'red' });
});

// The far end's AUDIO over a path: frame n leaves at 20 n ms and arrives `delay(n)` later,
// in order as on TCP. The page's tick polls every 10 ms. Returns the reports with their time.
function overPath(frames, delay, { maker = new ReportMaker(), first = 0, bytes = 340, skip = () => false } = {}) {
  const out = [];
  let last = -Infinity, polled = 0;
  const poll = (until) => {
    for (; polled <= until; polled += 10) {
      const r = maker.poll(polled);
      if (r) out.push({ at: polled, ...r });
    }
  };
  for (let i = 0; i < frames; ++i) {
    const n = first + i;
    if (skip(n)) continue;
    const at = Math.max(last, 20 * i + delay(i));
    last = at;
    poll(at);
    const r = maker.audio(n >>> 0, bytes, at);
    if (r) out.push({ at, ...r });
  }
  poll(last + 1500);
  return out;
}
const QUEUE = P.REPORT_QUEUE, DRAINING = P.REPORT_DRAINING;
const flagsOf = (rs) => rs.map((r) => r.flags);

test('the report maker tells a steady path by a report a second, with what arrived', () => {
  const rs = overPath(500, () => 30);
  assert.equal(rs.length, 10);
  for (const r of rs) {
    assert.deepEqual({ ...r, at: 0 }, { at: 0, from: 0, flags: 0, windowMs: 1000, arrivalKbps: 136,
      queueMs: 0, packets: 50, lost: 0 });
  }
  // Nothing arrives: nothing is said (the last frame's slot is the last report).
  assert.ok(rs.at(-1).at <= 20 * 499 + 30 + 1000);
});

test('the report maker sees a queue build, stand and drain', () => {
  // From frame 100 the path carries 4/5 of what is sent: each frame 5 ms later than the last,
  // for 100 frames (500 ms of queue); the queue then stands for 2 s and drains at 4 ms a frame.
  const delay = (i) => i < 100 ? 30 : i < 200 ? 30 + 5 * (i - 100) : i < 300 ? 530
    : Math.max(30, 530 - 4 * (i - 300));
  const rs = overPath(600, delay);
  const building = rs.filter((r) => r.at > 2030 && r.at <= 4030);
  const first = building.find((r) => r.flags & QUEUE);
  // A rise of 60 ms over the slots before it: within three slots.
  assert.ok(first && first.at <= 2030 + 3 * 250, `QUEUE within three slots, at ${first?.at}`);
  assert.ok(first.queueMs >= 60 && first.queueMs < 250, `${first.queueMs} ms`);
  // Up to four a second while it builds, each with a larger queue and what arrived.
  const q = building.filter((r) => r.at >= first.at);
  assert.ok(q.length >= 6 && q.every((r) => r.flags === QUEUE), JSON.stringify(q));
  assert.ok(q.slice(1).every((r) => r.windowMs === 250), JSON.stringify(q));
  for (let i = 1; i < q.length; ++i) assert.ok(q[i].queueMs > q[i - 1].queueMs);
  assert.ok(q.every((r) => r.arrivalKbps === 108), 'the 4/5 the path carried');

  // Standing: still QUEUE, every slot.
  const standing = rs.filter((r) => r.at > 4500 && r.at <= 6530);
  assert.ok(standing.length >= 5 && standing.every((r) => r.flags === QUEUE && r.queueMs >= 440), JSON.stringify(standing));

  // Draining: DRAINING while above 20 ms and falling, then one plain report at the change, then quiet.
  const after = rs.filter((r) => r.at > 6530);
  const draining = after.filter((r) => r.flags === DRAINING);
  assert.ok(draining.length >= 6 && after[0].flags === DRAINING, JSON.stringify(after));
  for (let i = 1; i < draining.length; ++i) assert.ok(draining[i].queueMs < draining[i - 1].queueMs);
  assert.ok(after.every((r) => !(r.flags & QUEUE)), 'a draining queue is not a queue');
  const calm = after.findIndex((r) => r.flags === 0);
  assert.ok(calm > 0 && after[calm].queueMs < 20, JSON.stringify(after[calm]));
  assert.ok(after.slice(calm).every((r) => r.flags === 0));
  const gaps = after.slice(calm + 1).map((r, i) => r.at - after[calm + i].at);
  assert.ok(gaps.every((g) => g === 1000), `quiet again: ${gaps}`);
});

test('a queue filling fast is reported within a few frames, with what the path carries', () => {
  // 340-byte frames into a narrow path from t = 2 s on: each takes 340 × 8 / kbps ms to cross.
  for (const [kbps, within] of [[64, 250], [24, 700], [96, 600]]) {
    const cross = (340 * 8) / kbps;
    let free = 0;
    const rs = overPath(200, (i) => {
      free = i < 100 ? 20 * i : Math.max(free, 20 * i) + cross;
      return free - 20 * i;
    });
    const q = rs.find((r) => r.flags & QUEUE);
    assert.ok(q && q.at - 2000 <= within, `${kbps} kbit/s: QUEUE at ${q?.at}`);
    assert.ok(Math.abs(q.arrivalKbps - kbps) <= kbps * 0.15, `${kbps} kbit/s: ${q.arrivalKbps} arrived`);
  }
});

test('a stall\'s release and jitter are not taken for a queue', () => {
  // The path stops for 1.2 s and then lets everything through at once.
  const stall = overPath(400, (i) => i >= 100 && i < 160 ? 30 + (160 - i) * 20 : 30);
  assert.deepEqual(flagsOf(stall).filter((f) => f !== 0), [], JSON.stringify(stall));
  // No report during the stall (no AUDIO arrived); the one after counts the whole window.
  const release = stall.find((r) => r.at > 3000);
  assert.ok(release.windowMs > 1200, JSON.stringify(release));

  // Every frame 0-80 ms late at random, in order.
  let x = 12345;
  const rnd = () => ((x = (x * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
  const jitter = overPath(3000, () => 30 + 80 * rnd());
  assert.deepEqual(flagsOf(jitter).filter((f) => f !== 0), []);
  assert.ok(jitter.length >= 55 && jitter.length <= 61, `${jitter.length} reports in 60 s`);
  // Each chunk held 0-100 ms but never let go before the one ahead of it, as behind TCP's
  // order: lateness comes in runs that keep whole slots late. Ten minutes of it.
  let released = 0;
  const runs = overPath(30000, (i) => {
    released = Math.max(released, i * 20 + 100 * rnd());
    return released - i * 20;
  });
  assert.deepEqual(runs.filter((r) => r.flags & QUEUE).map((r) => r.at), []);

  // A sender whose clock runs 300 ppm slow sends a little later every second: over five
  // minutes that is 90 ms, which the creeping base follows.
  const slow = overPath(15000, (i) => 30 + i * 20 * 300e-6);
  assert.deepEqual(flagsOf(slow).filter((f) => f !== 0), []);
  assert.ok(slow.every((r) => r.queueMs < 10), `${Math.max(...slow.map((r) => r.queueMs))} ms`);
});

test('the report maker counts lost numbers, follows the wrap and starts again on a new numbering', () => {
  // 30 numbers skipped at 200: 29 lost, told at that slot's end rather than a second later.
  const rs = overPath(500, () => 30, { skip: (n) => n > 200 && n < 230 });
  const lossy = rs.filter((r) => r.lost > 0);
  assert.equal(lossy.length, 1);
  assert.equal(lossy[0].lost, 29);
  assert.ok(lossy[0].windowMs < 1000);
  assert.ok(rs.every((r) => r.flags === 0), 'the frames after the gap are on time');

  // Across 2^32: no loss, no queue.
  const wrap = overPath(500, () => 30, { first: 2 ** 32 - 250 });
  assert.ok(wrap.every((r) => r.flags === 0 && r.lost === 0), JSON.stringify(wrap));

  // A new numbering, back to 0 after 300 frames, or 1000 ahead: no lost frames, no queue.
  for (const jump of [-300, 1000, -51, 51]) {
    const m = new ReportMaker();
    const a = overPath(300, () => 30, { maker: m });
    const b = [];
    for (let i = 0; i < 200; ++i) {
      const at = 6000 + 20 * i + 30;
      const r = m.audio((299 + jump + i) >>> 0, 340, at);
      if (r) b.push(r);
    }
    assert.ok(a.length > 0 && b.length >= 3);
    assert.ok(b.every((r) => r.flags === 0 && r.lost === 0 && r.queueMs < 5), `${jump}: ${JSON.stringify(b)}`);
  }
  // 50 ahead is still the same numbering: 49 lost.
  const m = new ReportMaker();
  overPath(300, () => 30, { maker: m });
  const seen = [];
  for (let i = 0; i < 100; ++i) { const r = m.audio(349 + i, 340, 6030 + 20 * i); if (r) seen.push(r); }
  assert.equal(seen.reduce((s, r) => s + r.lost, 0), 49);
});

test('the send rate steps down at once, to what the path carried, and not twice in a second', () => {
  const far = (flags, arrivalKbps, queueMs = flags & QUEUE ? 80 : 0) =>
    ({ from: P.FROM_FAR_END, flags, windowMs: 250, arrivalKbps, queueMs, packets: 12, lost: 0 });
  const relay = (lost, arrivalKbps) =>
    ({ from: P.FROM_RELAY, flags: 0, windowMs: 250, arrivalKbps, queueMs: 300, packets: 10, lost });
  const cases = [
    // [name, chosen, report, kbps, why]
    ['a far-end queue, 3/4 the lower', 128, far(QUEUE, 150), 96, Rt.WHY.FAR_QUEUE],
    ['a far-end queue, what arrived the lower', 128, far(QUEUE, 100), 72, Rt.WHY.FAR_QUEUE],
    ['a narrow path, never under 16', 128, far(QUEUE, 20), 16, Rt.WHY.FAR_QUEUE],
    ['an outage, never under 16', 64, far(QUEUE, 0), 16, Rt.WHY.FAR_QUEUE],
    ['the relay dropped audio', 128, relay(4, 90), 64, Rt.WHY.RELAY_DROPPED],
    ['the relay dropped nothing', 128, relay(0, 90), 128, Rt.WHY.CHOSEN],
    ['the far end drains: not a step down', 128, far(DRAINING, 60, 100), 128, Rt.WHY.CHOSEN],
    ['the far end lost frames but sees no queue', 128, { ...far(0, 60), lost: 5 }, 128, Rt.WHY.CHOSEN],
  ];
  for (const [name, chosen, r, kbps, why] of cases) {
    const rate = new Rt.SendRate(chosen);
    assert.equal(rate.report(r, 5000), kbps, name);
    assert.equal(rate.why, why, name);
  }

  const rate = new Rt.SendRate(128);
  assert.equal(rate.report(far(QUEUE, 150), 5000), 96);
  assert.equal(rate.report(far(QUEUE, 150), 5999), 96, 'within 1 s: what queued still drains');
  assert.equal(rate.report(relay(3, 150), 5999), 96, 'the relay neither');
  assert.equal(rate.report(far(QUEUE, 150), 6000), 72);
  assert.equal(rate.socket(true, 40, 6500), 72, 'the own socket neither');
  assert.equal(rate.socket(true, 40, 7000), 24);
  assert.equal(rate.why, Rt.WHY.OWN_SOCKET);
  assert.equal(new Rt.SendRate(0).report(far(QUEUE, 10), 0), 0, 'a codec without a rate');

  // A queue while all we send arrives: the far end's clock is slow, the path is wide.
  const slowClock = new Rt.SendRate(128);
  assert.equal(slowClock.report(far(QUEUE, 125), 5000, 134), 128);
  assert.equal(slowClock.report(far(QUEUE, 64), 6000, 134), 40, 'a narrow path still steps');
});

test('the send rate holds while the far end drains, climbs to the ceiling and probes past it', () => {
  const far = (flags, queueMs, arrivalKbps = 100) =>
    ({ from: P.FROM_FAR_END, flags, windowMs: 1000, arrivalKbps, queueMs, packets: 50, lost: 0 });
  const rate = new Rt.SendRate(128);
  assert.equal(rate.report(far(QUEUE, 200), 0), 72); // min(96, 100 * 0.8 - 6 = 74) down to 8
  // Draining, or the queue still standing at 40 ms or more: held, however long.
  for (let t = 1000; t <= 9000; t += 250) {
    assert.equal(rate.report(t < 6000 ? far(DRAINING, 150) : far(0, 45), t), 72, `at ${t}`);
  }
  // The far end sees no queue: the first step at once (over 3 s since the change), +16 or
  // x1.5 up to the ceiling, 0.9 of what arrived less the overhead (84, to the nearest 8: 88).
  const steps = [];
  for (let t = 9250; t <= 60000; t += 250) {
    const k = rate.report(far(0, 0), t);
    if (k !== steps.at(-1)?.[1]) steps.push([t, k]);
  }
  assert.deepEqual(steps, [[9250, 88], [19250, 128]], 'one step to the ceiling, a probe after 10 s calm');
  assert.equal(rate.why, Rt.WHY.CLIMBING);
});

// Reports every 250 ms from `from` to `until`; `say(t, kbps)` makes each. Returns the steps.
function drive(rate, from, until, say) {
  const steps = [];
  for (let t = from; t <= until; t += 250) {
    const before = rate.kbps;
    const k = rate.report(say(t, before), t);
    if (k !== before) steps.push([t, k]);
  }
  return steps;
}
const farSays = (flags, arrivalKbps = 100, queueMs = flags & P.REPORT_QUEUE ? 80 : 0) =>
  ({ from: P.FROM_FAR_END, flags, windowMs: 250, arrivalKbps, queueMs, packets: 12, lost: 0 });

test('the send rate climbs by steps after an outage, and probes less often after each that failed', () => {
  // Next to nothing carried teaches no ceiling: steps every 2 s after the first 3 s, +16 or
  // x1.5 down to a multiple of 8, up to the chosen rate.
  const rate = new Rt.SendRate(128);
  assert.equal(rate.report({ from: P.FROM_RELAY, flags: 0, windowMs: 250, arrivalKbps: 8, queueMs: 900,
    packets: 2, lost: 9 }, 0), 16);
  assert.deepEqual(drive(rate, 250, 20000, () => farSays(0)),
    [[3000, 32], [5000, 48], [7000, 72], [9000, 104], [11000, 128]]);
  assert.equal(rate.why, Rt.WHY.CLIMBING);

  // A path that carries 100 kbit/s: down to 72, up to the ceiling of 88, then a probe to the
  // chosen 128 after 10 s, which the far end answers by a queue a second later. Each failed
  // probe doubles the wait before the next, up to 40 s.
  const narrow = new Rt.SendRate(128);
  let probedAt = null;
  const steps = drive(narrow, 0, 200000, (t, kbps) => {
    if (t > 0 && kbps > 88 && probedAt === null) probedAt = t;
    if (probedAt !== null && t - probedAt >= 1000) { probedAt = null; return farSays(P.REPORT_QUEUE); }
    return t === 0 ? farSays(P.REPORT_QUEUE) : farSays(0);
  });
  const probes = steps.filter(([, k]) => k === 128).map(([t]) => t);
  const climbs = steps.filter(([, k]) => k === 88).map(([t]) => t);
  assert.deepEqual(steps.filter(([, k]) => k !== 128 && k !== 88 && k !== 72), [], JSON.stringify(steps));
  assert.deepEqual(climbs.slice(0, 4), [3000, 17250, 41500, 85750], JSON.stringify(steps));
  assert.deepEqual(probes.slice(0, 4).map((t, i) => t - climbs[i]), [10000, 20000, 40000, 40000]);
});

test('the send rate holds only while the far end is heard, and takes its own socket into account', () => {
  const rate = new Rt.SendRate(128);
  rate.report(farSays(P.REPORT_QUEUE), 0);
  assert.equal(rate.kbps, 72);
  rate.report(farSays(P.REPORT_DRAINING, 100, 150), 500);
  // The far end's reports stop (the studio left): its last one does not hold the climb for ever.
  assert.equal(rate.socket(false, 70, 3400), 72, 'held: the far end was heard 2.9 s ago');
  assert.equal(rate.socket(false, 70, 3500), 88, 'its report is 3 s old');

  // The socket holds back 200 ms of audio at the rate sent, and more each time: behind; once
  // the backlog shrinks it is let drain.
  const w = new Rt.SocketWatch();
  const seen = [];
  let buffered = 0;
  for (let t = 250; t <= 3000; t += 250) {
    const sent = (128 * 250) / 8; // 4000 bytes every 250 ms
    buffered = t <= 2000 ? buffered + 2000 : Math.max(0, buffered - 3000);
    seen.push(w.sample(buffered, sent, t, 128));
  }
  assert.deepEqual(seen.map((s) => s.behind),
    [false, true, true, true, true, true, true, true, false, false, false, false]);
  assert.equal(Math.round(seen[6].carriedKbps), 64, 'half of what was sent went through');
  assert.equal(Math.round(seen[11].carriedKbps), 224, 'the backlog going out');
});
