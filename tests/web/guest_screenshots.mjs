// Screenshots of the guest page for docs/screenshots/, run by hand (not in CI):
//   npm ci --prefix tests/web && node tests/web/guest_screenshots.mjs [OUT_DIR]
// In each language: the page before Connect, and linked with the studio's cue on, a chat
// both ways and the send rate stepped down by a QUEUE report, against the stand-in relay of the browser test, at a laptop's window size and
// at a phone's.
import puppeteer from 'puppeteer-core';
import { WebSocketServer } from 'ws';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { TOKEN, KEY, toneWav, standInRelay, launchBrowser } from './stand_in.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] ?? path.join(here, '..', '..', 'docs', 'screenshots');
const room = Buffer.from('RADIO1');
const dir = mkdtempSync(path.join(tmpdir(), 'vn-guest-shots-'));
toneWav(path.join(dir, 'tone.wav'), 30, 1000, -12);
const relay = standInRelay(WebSocketServer);
await new Promise((r) => relay.server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${relay.server.address().port}/${TOKEN}/guest`;
const browser = await launchBrowser(puppeteer, path.join(dir, 'tone.wav'));

const until = async (page, fn) => page.waitForFunction(fn, { timeout: 15000 });
const sizes = { '': { width: 1100, height: 720 }, _phone: { width: 390, height: 844, deviceScaleFactor: 2, isMobile: true } };
try {
  for (const lang of ['it', 'en']) {
    for (const [suffix, viewport] of Object.entries(sizes)) {
      const page = await browser.newPage();
      await page.setViewport(viewport);
      await page.evaluateOnNewDocument((l) => { localStorage.setItem('vn.lang', l); localStorage.setItem('vn.nick', 'Giulia'); }, lang);
      await page.goto(`${base}#${KEY}`);
      await until(page, () => !document.getElementById('connect').disabled);
      await page.screenshot({ path: path.join(out, `guest_${lang}_idle${suffix}.png`), fullPage: true });

      await page.click('#connect');
      await until(page, () => window.vnGuest.phase === 'peer');
      const studio = relay.seen.sockets.at(-1);
      studio.send(Buffer.concat([Buffer.from([20]), room, Buffer.from([6]), Buffer.from('Studio'),
        Buffer.from(lang === 'it' ? 'ciao Giulia, tra un minuto sei in onda' : 'hi Giulia, on air in a minute')]));
      await until(page, () => window.vnGuest.chatLines().some((l) => l.includes('Studio')));
      await page.type('#message', lang === 'it' ? 'pronta 👍' : 'ready 👍');
      await page.click('#send');
      // The receive buffer settled (a start's burst is cut after 10 s on a steady path).
      await page.waitForFunction(() => (window.vnGuest.stats?.latencyMs ?? 999) <= 130, { timeout: 40000 });
      studio.send(Buffer.concat([Buffer.from([17]), room, Buffer.from([1])]));
      // The studio sees a queue: the send rate steps down and says why.
      studio.send(Buffer.from([21, ...room, 0, 1, 0x00, 0xfa, 0, 100, 0, 80, 0, 12, 0, 0]));
      await until(page, () => window.vnGuest.face?.indicator.text === 'onair_live');
      await new Promise((r) => setTimeout(r, 1500));
      await page.screenshot({ path: path.join(out, `guest_${lang}_linked${suffix}.png`), fullPage: true });
      await page.click('#connect');
      await page.close();
    }
  }
} finally {
  await browser.close();
  relay.server.close();
  for (const s of relay.seen.sockets) s.terminate();
  rmSync(dir, { recursive: true, force: true });
}
console.log(`screenshots in ${out}`);
