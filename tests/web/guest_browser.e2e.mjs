// The guest page in the system's Chromium, with a fake microphone playing a tone, against
// a stand-in relay that seats it, answers as the studio and sends the guest's own audio
// back: the tone goes through the page's capture, Opus, the socket, decoding and playout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { TOKEN, KEY, toneWav, standInRelay, launchBrowser } from './stand_in.mjs';

// The browser driver comes from npm (tests/web/package-lock.json: `npm ci --prefix tests/web`).
let puppeteer = null, WebSocketServer = null;
try {
  puppeteer = (await import('puppeteer-core')).default;
  ({ WebSocketServer } = await import('ws'));
} catch { /* reported below */ }

const TONE_HZ = 1000;
const TONE_DBFS = -12;
const CHROMIUM = process.env.VN_CHROMIUM ?? '/usr/bin/chromium';
const room = Buffer.from('RADIO1');
const missing = !puppeteer ? 'the test packages (npm ci --prefix tests/web)'
  : !existsSync(CHROMIUM) ? CHROMIUM : null;
if (missing && process.env.VN_REQUIRE_BROWSER) throw new Error(`missing: ${missing}`);
const skip = missing ? `missing: ${missing}` : false;

async function waitFor(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

let dir, relay, browser, base;
before(async () => {
  if (skip) return;
  dir = mkdtempSync(path.join(tmpdir(), 'vn-guest-'));
  toneWav(path.join(dir, 'tone.wav'), 10, TONE_HZ, TONE_DBFS);
  relay = standInRelay(WebSocketServer);
  await new Promise((r) => relay.server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${relay.server.address().port}/${TOKEN}/guest`;
  browser = await launchBrowser(puppeteer, path.join(dir, 'tone.wav'), CHROMIUM);
});
after(async () => {
  await browser?.close();
  relay?.server.close();
  for (const s of relay?.seen.sockets ?? []) s.terminate();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function openPage(key, lang = 'en') {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.evaluateOnNewDocument((l) => localStorage.setItem('vn.lang', l), lang);
  await page.goto(`${base}#${key}`);
  await page.waitForFunction(() => !document.getElementById('connect').disabled, { timeout: 15000 });
  return { page, errors };
}

// The dominant frequency and the peak level of what the page plays.
const listen = (page) => page.evaluate(() => {
  const a = window.vnGuest.analyser;
  const f = new Float32Array(a.frequencyBinCount);
  a.getFloatFrequencyData(f);
  let best = 0;
  for (let i = 1; i < f.length; ++i) if (f[i] > f[best]) best = i;
  const t = new Float32Array(a.fftSize);
  a.getFloatTimeDomainData(t);
  let peak = 0;
  for (const v of t) peak = Math.max(peak, Math.abs(v));
  return { hz: (best * a.context.sampleRate) / a.fftSize, dbfs: 20 * Math.log10(peak) };
});

test('the guest page joins as the remote end, sends its tone and plays what comes back', { skip }, async () => {
  const { page, errors } = await openPage(KEY);
  await page.click('#connect');
  await waitFor('the peer', () => page.evaluate(() => window.vnGuest.phase === 'peer'));
  assert.deepEqual(relay.seen.joins, [1], 'joined once, as REMOTO');
  assert.match(await page.$eval('#status', (e) => e.textContent), /PEER CONNECTED {2}· {2}room RADIO1/);

  await waitFor('a second of audio', () => relay.seen.audio >= 50);
  const heard = await waitFor('the tone played back', async () => {
    const h = await listen(page);
    return h.dbfs > -30 ? h : null;
  });
  console.log(`played back: ${heard.hz.toFixed(1)} Hz at ${heard.dbfs.toFixed(2)} dBFS, ${relay.seen.audio} packets sent`);
  assert.ok(Math.abs(heard.hz - TONE_HZ) < TONE_HZ * 0.01, `${heard.hz} Hz`);
  assert.ok(Math.abs(heard.dbfs - TONE_DBFS) < 1, `${heard.dbfs.toFixed(2)} dBFS`);
  const stats = await page.evaluate(() => window.vnGuest.stats);
  assert.ok(stats && stats.level >= 1, 'the buffer readout has a fill');

  // The studio's cue lights the face, its end clears it.
  const studio = relay.seen.sockets.at(-1);
  studio.send(Buffer.concat([Buffer.from([17]), room, Buffer.from([1])]));
  await waitFor('on air', () => page.evaluate(() => window.vnGuest.face?.indicator.text === 'onair_live'));
  assert.equal(await page.$eval('#onair', (e) => e.textContent), '🔴  ON AIR');
  studio.send(Buffer.concat([Buffer.from([17]), room, Buffer.from([0])]));
  await waitFor('the end', () => page.evaluate(() => window.vnGuest.face?.indicator.text === 'onair_end'));

  // Chat both ways, the nick kept by the browser.
  studio.send(Buffer.concat([Buffer.from([20]), room, Buffer.from([6]), Buffer.from('Studio'), Buffer.from('ciao 👋')]));
  await waitFor('the studio\'s line', () => page.evaluate(() => window.vnGuest.chatLines().some((l) => l.endsWith('Studio: ciao 👋'))));
  await page.type('#nick', 'Guest');
  await page.type('#message', '  pronto  ');
  await page.click('#send');
  await waitFor('the guest\'s line', () => relay.seen.chats.length > 0);
  assert.deepEqual(relay.seen.chats.at(-1), ['Guest', 'pronto']);
  assert.equal(await page.evaluate(() => localStorage.getItem('vn.nick')), 'Guest');

  await page.click('#connect');
  assert.equal(await page.$eval('#status', (e) => e.textContent), 'Disconnected');
  assert.deepEqual(errors, []);
  await page.close();
});

// A REPORT as the program reads it (protocol.md, "REPORT (21)").
const readReport = (b) => ({ from: b[7], flags: b[8], windowMs: b.readUInt16BE(9), arrivalKbps: b.readUInt16BE(11),
  queueMs: b.readUInt16BE(13), packets: b.readUInt16BE(15), lost: b.readUInt16BE(17) });

test('the page reports what it receives and steps its encoder down when the far end sees a queue', { skip }, async () => {
  const { page, errors } = await openPage(KEY);
  const sentFrom = relay.seen.sent.length;
  const reportsFrom = relay.seen.reports.length;
  await page.click('#connect');
  await waitFor('the peer', () => page.evaluate(() => window.vnGuest.phase === 'peer'));
  const studio = relay.seen.sockets.at(-1);

  // The stand-in sends the page's own audio back: the page tells what it sees of it, about
  // once a second on a clean local path.
  await waitFor('three reports from the page', () => relay.seen.reports.length - reportsFrom >= 3, 20000);
  const reports = relay.seen.reports.slice(reportsFrom).map((b) => { assert.equal(b.length, 19); return readReport(b); });
  console.log('the page reports:', JSON.stringify(reports));
  for (const r of reports.slice(1)) {
    assert.equal(r.from, 0);
    assert.equal(r.lost, 0);
    assert.ok(r.windowMs >= 250 && r.windowMs <= 1500, `window ${r.windowMs} ms`);
    // 50 frames a second; what they carry is what the page sends (128 kbit/s and headers).
    assert.ok(Math.abs(r.packets - r.windowMs / 20) <= 4, JSON.stringify(r));
    assert.ok(r.arrivalKbps > 60 && r.arrivalKbps < 200, JSON.stringify(r));
  }
  const before = await page.evaluate(() => window.vnGuest.send);
  assert.deepEqual([before.kbps, before.encoding, before.why], [128, 128, 'rate_chosen']);

  // The studio sees a queue, its audio arriving at 100 kbit/s: the page steps down at once to
  // min(128 x 3/4, 100 x 0.8 - 6) = 74, down to 72. The packets after the handover are smaller.
  const stepAt = relay.seen.sent.length;
  studio.send(Buffer.from([21, ...room, 0, 1, 0x00, 0xfa, 0, 100, 0, 80, 0, 12, 0, 0]));
  await waitFor('the new rate', () => page.evaluate(() => window.vnGuest.send?.kbps === 72));
  await waitFor('the new encoder', () => page.evaluate(() => window.vnGuest.send?.encoding === 72));
  assert.equal(await page.$eval('#send-rate', (e) => e.textContent), 'Sending: 72 kbps  ·  the far end sees a queue');
  const switched = relay.seen.sent.length;
  await waitFor('a second at the new rate', () => relay.seen.sent.length >= switched + 60);

  const kbps = (list) => (list.reduce((sum, [, n]) => sum + n - 11, 0) * 8 * 50) / list.length / 1000;
  const old = kbps(relay.seen.sent.slice(stepAt - 50, stepAt));
  const now = kbps(relay.seen.sent.slice(switched + 10, switched + 60));
  console.log(`Opus payloads: ${old.toFixed(1)} kbit/s before the step, ${now.toFixed(1)} after`);
  assert.ok(old > 100 && old < 140, `${old} kbit/s at 128`);
  assert.ok(now > 50 && now < 80, `${now} kbit/s at 72`);

  // The handover leaves no number out and sends none twice.
  const numbers = relay.seen.sent.slice(sentFrom).map(([n]) => n);
  const breaks = numbers.filter((n, i) => i > 0 && n !== numbers[i - 1] + 1);
  assert.deepEqual(breaks, [], 'numbers in order, one by one');
  assert.equal(numbers[0], 0);
  const stats = await page.evaluate(() => window.vnGuest.stats);
  console.log(`playout: ${stats.concealed} frames covered, ${stats.underruns} underruns`);

  await page.click('#connect');
  assert.deepEqual(errors, []);
  await page.close();
});

// A 997 Hz tone through the page's OpusSender, its rate changed at frame 75, decoded again:
// each 2.5 ms block against the best-fitting sine of the tone (level and phase free, so a
// shift of the codec's delay is no fault) gives what is not the tone, in dB under it.
// WebCodecs' own configure() on the running encoder is measured alongside, for comparison.
const throughRateChange = (page, to, mode) => page.evaluate(async (to, mode) => {
  const { OpusSender } = await import(new URL('guest/codec.js', location.href));
  const FRAME = 960, SR = 48000, HZ = 997, A = 0.25, N = 150, AT = 75;
  const packets = [];
  const s = new OpusSender(128, (n, d) => packets.push([n, d]), () => {});
  for (let n = 0; n < N; ++n) {
    if (n === AT) {
      if (mode === 'handover') s.setBitrate(to);
      else s.cur.enc.configure({ codec: 'opus', sampleRate: SR, numberOfChannels: 2, bitrate: to * 1000,
        opus: { frameDuration: 20000, complexity: 9 } });
    }
    const planar = new Float32Array(2 * FRAME);
    for (let i = 0; i < FRAME; ++i) planar[i] = planar[FRAME + i] = A * Math.sin((2 * Math.PI * HZ * (n * FRAME + i)) / SR);
    s.encode(n, planar);
    await new Promise((r) => setTimeout(r, 2));
  }
  const end = Date.now() + 5000;
  while (packets.length < N && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
  s.close();
  const out = new Float32Array(N * FRAME);
  const dec = new AudioDecoder({
    output: (a) => {
      const f = new Float32Array(a.numberOfFrames);
      a.copyTo(f, { planeIndex: 0, format: 'f32-planar' });
      out.set(f.subarray(0, FRAME), Math.round(a.timestamp / 20000) * FRAME);
      a.close();
    },
    error: () => {},
  });
  dec.configure({ codec: 'opus', sampleRate: SR, numberOfChannels: 2 });
  for (const [n, d] of packets) dec.decode(new EncodedAudioChunk({ type: 'key', timestamp: n * 20000, data: d }));
  await dec.flush();
  const B = 120, off = [];
  for (let k = 0; k < out.length / B; ++k) {
    let ss = 0, cc = 0, sc = 0, ys = 0, yc = 0, yy = 0;
    for (let i = k * B; i < k * B + B; ++i) {
      const w = (2 * Math.PI * HZ * i) / SR, si = Math.sin(w), co = Math.cos(w), y = out[i];
      ss += si * si; cc += co * co; sc += si * co; ys += y * si; yc += y * co; yy += y * y;
    }
    const det = ss * cc - sc * sc;
    const e = yy - ((ys * cc - yc * sc) / det) * ys - ((yc * ss - ys * sc) / det) * yc;
    off.push(10 * Math.log10(Math.max(e, 1e-12) / B / ((A * A) / 2)));
  }
  const worst = (lo, hi) => Math.max(...off.slice(lo * 8, hi * 8));
  return { numbers: packets.map(([n]) => n), before: worst(10, AT - 3), change: worst(AT - 3, AT + 10),
    settled: worst(AT + 4, AT + 15), after: worst(AT + 10, N - 2) };
}, to, mode);

test('a new bit rate takes over without a gap or a click', { skip }, async () => {
  const { page, errors } = await openPage(KEY);
  const rows = [];
  for (const to of [72, 16]) {
    for (const mode of ['handover', 'configure']) {
      const r = await throughRateChange(page, to, mode);
      rows.push(`128 -> ${to} kbit/s, ${mode}: ${r.before.toFixed(1)} dB before, ${r.change.toFixed(1)} dB at `
        + `the change, ${r.settled.toFixed(1)} dB from the frame after the takeover, ${r.after.toFixed(1)} dB after`);
      if (mode !== 'handover') continue;
      assert.deepEqual(r.numbers, Array.from({ length: 150 }, (_, i) => i), 'every frame once, in order');
      // Within CELT's rates nothing but the codec's own noise. Into SILK's (16) the codec
      // changes mode, which costs the takeover frame itself (a decoder that was in CELT gets
      // SILK without the transition frame one encoder would send); the next ones are clean.
      if (to === 72) assert.ok(r.change < -30, rows.at(-1));
      else assert.ok(r.settled < -25, rows.at(-1));
    }
  }
  console.log(rows.join('\n'));
  assert.deepEqual(errors, []);
  await page.close();
});

test('a wrong key is refused on the page and never joins', { skip }, async () => {
  const joins = relay.seen.joins.length;
  const { page, errors } = await openPage('0000000000000000BAD0', 'it');
  await page.click('#connect');
  await waitFor('the refusal', () => page.evaluate(() => window.vnGuest.phase === 'refused'));
  assert.equal(await page.$eval('#status', (e) => e.textContent),
    '✖ Link ospite non valido: chiedi allo studio un nuovo link');
  assert.equal(relay.seen.joins.length, joins);
  assert.deepEqual(errors, []);
  await page.close();
});
