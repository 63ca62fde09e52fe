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
