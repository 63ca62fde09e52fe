// The page's stand-in relay, fake-microphone file and browser, shared by the browser tests and the
// screenshot script: serves the page as the relay does, seats a guest with KEY, answers as
// the studio and sends the guest's own audio back.
import http from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageDir = path.join(here, '..', '..', 'relay', 'web', 'guest');
export const TOKEN = '0123456789ABCDEF0123';
export const KEY = 'FEDCBA9876543210FEDC';

// A 48 kHz stereo 16-bit WAV of a steady tone, for the fake microphone. With a marker, the
// first `markMs` of every second play at `markHz` instead (the phase starts again each second).
export function toneWav(file, seconds, hz, dbfs, { markHz = 0, markMs = 20 } = {}) {
  const n = 48000 * seconds;
  const b = Buffer.alloc(44 + n * 4);
  b.write('RIFF', 0); b.writeUInt32LE(36 + n * 4, 4); b.write('WAVE', 8);
  b.write('fmt ', 12); b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(2, 22);
  b.writeUInt32LE(48000, 24); b.writeUInt32LE(48000 * 4, 28); b.writeUInt16LE(4, 32); b.writeUInt16LE(16, 34);
  b.write('data', 36); b.writeUInt32LE(n * 4, 40);
  const amp = 32767 * 10 ** (dbfs / 20);
  const markLen = (48000 * markMs) / 1000;
  for (let i = 0; i < n; ++i) {
    const t = markHz ? i % 48000 : i;
    const f = markHz && t < markLen ? markHz : hz;
    const v = Math.round(amp * Math.sin((2 * Math.PI * f * t) / 48000));
    b.writeInt16LE(v, 44 + i * 4);
    b.writeInt16LE(v, 46 + i * 4);
  }
  writeFileSync(file, b);
}

// Debian's Chromium, headless, with a fake microphone playing `wavFile`.
export function launchBrowser(puppeteer, wavFile, executablePath = process.env.VN_CHROMIUM ?? '/usr/bin/chromium') {
  return puppeteer.launch({
    executablePath,
    headless: true,
    args: ['--no-sandbox', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      `--use-file-for-fake-audio-capture=${wavFile}`,
      '--autoplay-policy=no-user-gesture-required'],
  });
}

// Serves the page as the relay does, and plays the relay and the studio on its socket.
// `seen` keeps the keys, JOINs' roles, AUDIO ([number, bytes] each), REPORTs and CHATs.
export function standInRelay(WebSocketServer) {
  const types = { js: 'text/javascript', css: 'text/css' };
  const seen = { keys: [], joins: [], audio: 0, sent: [], reports: [], chats: [], sockets: [] };
  const server = http.createServer((req, res) => {
    const m = /^\/([0-9A-F]{20})\/guest(?:\/([\w-]+)\.(js|css))?$/.exec(req.url);
    if (!m) { res.writeHead(404); res.end(); return; }
    if (!m[2]) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(readFileSync(path.join(pageDir, 'index.html'), 'utf8').replace('__VN_HTTPS_PORT__', ''));
      return;
    }
    res.writeHead(200, { 'content-type': types[m[3]] });
    res.end(readFileSync(path.join(pageDir, `${m[2]}.${m[3]}`)));
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, sock, head) => {
    if (req.url !== `/${TOKEN}/ws`) { sock.destroy(); return; }
    wss.handleUpgrade(req, sock, head, (ws) => {
      seen.sockets.push(ws);
      let seated = false;
      ws.on('message', (data, binary) => {
        if (!seated) {
          const key = data.toString();
          seen.keys.push(key);
          if (binary || key !== KEY) { ws.close(4401); return; }
          seated = true;
          ws.send('ok RADIO1');
          return;
        }
        const p = new Uint8Array(data);
        if (p[0] === 1) {
          seen.joins.push(p[7]);
          ws.send(Buffer.concat([Buffer.from([6]), Buffer.from(TOKEN)]));
          ws.send(Buffer.from([4]));
        } else if (p[0] === 3) {
          seen.audio++;
          seen.sent.push([Buffer.from(p).readUInt32BE(7), p.length]); // number, bytes
          ws.send(p); // the studio answers with what it heard
        } else if (p[0] === 21) {
          seen.reports.push(Buffer.from(p));
        } else if (p[0] === 20) {
          const n = p[7];
          seen.chats.push([Buffer.from(p.subarray(8, 8 + n)).toString(), Buffer.from(p.subarray(8 + n)).toString()]);
        }
      });
    });
  });
  return { server, seen };
}

