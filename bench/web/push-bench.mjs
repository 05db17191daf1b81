// 200 push clients at once on telvane-web: 199 plain HTTPS clients of the event stream
// and one chromium page, each signed in. Calls go to the web server's UDP port from the
// daemon's address (127.0.0.1) at a stated rate: every client must see every call's
// card; the server's memory in use (VmRSS) after call 10,000 is compared with that after
// call 1,000.
//
//   TELVANE_BIN=build-run/bin TELVANE_FIXTURE_BIN=build-test/bin \
//     node bench/web/push-bench.mjs [clients] [calls] [rate per s]
//
// Needs the test servers (scripts/test-servers) and `npm ci` in tests/web.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import {
  Proc, callLine, freePort, freeUdpPort, makeCertificates, playwright, sendLine, which,
} from '../../tests/web/harness.mjs';

const { chromium } = playwright();
const bin = resolve(process.env.TELVANE_BIN || 'build-test/bin');
const fixtureBin = resolve(process.env.TELVANE_FIXTURE_BIN || bin);
const clients = Number(process.argv[2] || 200);
const calls = Number(process.argv[3] || 10000);
const rate = Number(process.argv[4] || 200);
const checked = Math.min(1000, calls); // every client is checked over the first calls
const password = 'bench-password-1';

const dir = mkdtempSync(join(tmpdir(), 'telvane-push-bench-'));
const udpWeb = await freeUdpPort();
const httpsPort = await freePort();
const spki = makeCertificates(dir);
const ca = readFileSync(join(dir, 'ca.crt'));
execFileSync(join(fixtureBin, 'web_fixture'), [dir, 'mysql', String(udpWeb), String(await freeUdpPort()), String(httpsPort)]);
// Every client comes from 127.0.0.1 here; the backlog holds the checked calls.
const iniPath = join(dir, 'telvane-web.ini');
writeFileSync(iniPath, readFileSync(iniPath, 'latin1') +
  `MaxConnectionsPerAddress=${clients + 50}\r\nBacklog=${2 * checked}\r\n`, 'latin1');
execFileSync(join(bin, 'telvane-web'), ['--config', iniPath, '--add-user', 'bench'],
  { input: password + '\n' + password + '\n' });
const web = new Proc(bin, dir, 'telvane-web', ['--config', iniPath], 'telvane-web: https://');
await web.ready;
const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${web.child.pid}/status`, 'utf8'))[1]);

function https(path, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((ok, fail) => {
    const req = request({ host: '127.0.0.1', port: httpsPort, path, method, headers, ca }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => ok({ res, text }));
    });
    req.on('error', fail);
    if (body) req.write(body);
    req.end();
  });
}

async function signIn() {
  const page = await https('/login');
  const token = /name="csrf" value="([0-9a-f]+)"/.exec(page.text)[1];
  const pre = page.res.headers['set-cookie'][0].split(';')[0];
  const body = `csrf=${token}&user=bench&password=${password}`;
  const r = await https('/login', {
    method: 'POST', body,
    headers: { Cookie: pre, 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': body.length },
  });
  return r.res.headers['set-cookie'].find((c) => c.startsWith('__Host-tvsid=')).split(';')[0];
}

// A plain client of the event stream: the calls' cards it has seen.
function streamClient(cookie) {
  const seen = new Set();
  let buffer = '';
  const req = request({ host: '127.0.0.1', port: httpsPort, path: '/api/events', ca,
    headers: { Cookie: cookie, Accept: 'text/event-stream' } }, (res) => {
    res.setEncoding('utf8');
    res.on('data', (d) => {
      buffer += d;
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const frame = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const data = frame.split('\n').find((l) => l.startsWith('data: '));
        if (!data) continue;
        const ev = JSON.parse(data.slice(6));
        if (ev.type === 'call') seen.add(ev.telNo);
      }
    });
  });
  req.end();
  return { seen, close: () => req.destroy() };
}

const cookies = [];
for (let i = 0; i < clients - 1; i++) cookies.push(await signIn());
const streams = cookies.map(streamClient);
const browser = await chromium.launch({
  executablePath: which('chromium'),
  args: ['--ignore-certificate-errors-spki-list=' + spki, '--no-sandbox'],
});
const page = await browser.newPage();
await page.goto('https://127.0.0.1:' + httpsPort + '/login');
await page.fill('#user', 'bench');
await page.fill('#password', password);
await Promise.all([page.waitForNavigation(), page.click('#login')]);
await page.waitForFunction(() => document.getElementById('status').textContent === '接続中');
await page.evaluate(() => {
  window.seenCalls = new Set();
  new MutationObserver(() => {
    for (const c of document.querySelectorAll('.card-tel')) window.seenCalls.add(c.textContent);
  }).observe(document.getElementById('cards'), { childList: true, subtree: true });
});
await new Promise((r) => setTimeout(r, 2000));

const number = (i) => '07' + String(10000000 + i);
let rssAt1000 = 0;
const t0 = Date.now();
for (let i = 0; i < calls; i++) {
  await sendLine(callLine(number(i)), udpWeb);
  const due = t0 + ((i + 1) * 1000) / rate;
  if (due > Date.now()) await new Promise((r) => setTimeout(r, due - Date.now()));
  if (i + 1 === checked) {
    // Every client has every card of the checked calls before going on.
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline && streams.some((s) => s.seen.size < checked)) {
      await new Promise((r) => setTimeout(r, 200));
    }
    const missing = streams.filter((s) => s.seen.size < checked).length;
    const browserSeen = await page.evaluate(() => window.seenCalls.size);
    console.log(`${clients} clients, ${checked} calls at ${rate}/s: ${clients - 1 - missing} of ${clients - 1} ` +
      `stream clients and the browser (${browserSeen} cards) saw every call`);
    await new Promise((r) => setTimeout(r, 3000));
    rssAt1000 = rss();
  }
}
await new Promise((r) => setTimeout(r, 5000));
const rssEnd = rss();
console.log(`VmRSS of telvane-web: ${(rssAt1000 / 1024).toFixed(1)} MiB after call ${checked}, ` +
  `${(rssEnd / 1024).toFixed(1)} MiB after call ${calls} (${((rssEnd - rssAt1000) / 1024).toFixed(1)} MiB more)`);
for (const s of streams) s.close();
await browser.close();
await web.stop();
