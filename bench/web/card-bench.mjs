// Router line -> card painted in chromium, through the real daemon and telvane-web, on a
// fresh demo database of the suite's MariaDB and on embedded Firebird.
//
//   TELVANE_BIN=build-run/bin TELVANE_FIXTURE_BIN=build-test/bin \
//     node bench/web/card-bench.mjs [calls] [engine...]
//
// Each call is a router line sent to the daemon (one every 1.1 s: its hold-off between
// incoming calls is 1 s); the page notes when the card's frame is painted (two animation
// frames after it was put in) on its own clock, performance.timeOrigin + now(), which on
// the same machine is the sender's clock. Needs the test servers (scripts/test-servers)
// and `npm ci` in tests/web.
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { performance } from 'node:perf_hooks';
import {
  Proc, callLine, freePort, freeUdpPort, makeCertificates, playwright, sendLine, which,
} from '../../tests/web/harness.mjs';

const { chromium } = playwright();
const bin = resolve(process.env.TELVANE_BIN || 'build-test/bin');
// web_fixture is built with the tests (a Release tree without them has none).
const fixtureBin = resolve(process.env.TELVANE_FIXTURE_BIN || bin);
const calls = Number(process.argv[2] || 100);
const engines = process.argv.length > 3 ? process.argv.slice(3) : ['mysql', 'firebird-embedded'];
const password = 'bench-password-1';
// The demo office's registered numbers, in turn: the same one comes again after 5.5 s,
// past the 3 s in which a repeated number is the same call.
const numbers = ['0312345678', '0455551234', '0612345678', '0399990001', '0399990002'];

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function bench(engine) {
  const dir = mkdtempSync(join(tmpdir(), 'telvane-card-bench-'));
  const udpWeb = await freeUdpPort();
  const udpDaemon = await freeUdpPort();
  const httpsPort = await freePort();
  const spki = makeCertificates(dir);
  execFileSync(join(fixtureBin, 'web_fixture'), [dir, engine, String(udpWeb), String(udpDaemon), String(httpsPort)]);
  execFileSync(join(bin, 'telvane-web'), ['--config', join(dir, 'telvane-web.ini'), '--add-user', 'bench'],
    { input: password + '\n' + password + '\n' });
  const daemon = new Proc(bin, dir, 'TelvaneService', ['--config', join(dir, 'sr.ini'), '--event-log',
    join(dir, 'event.log'), '--open-delay', '50'], 'database open');
  await daemon.ready;
  const web = new Proc(bin, dir, 'telvane-web', ['--config', join(dir, 'telvane-web.ini')], 'telvane-web: https://');
  await web.ready;
  const browser = await chromium.launch({
    executablePath: which('chromium'),
    args: ['--ignore-certificate-errors-spki-list=' + spki, '--no-sandbox'],
  });
  try {
    const page = await browser.newPage();
    const base = 'https://127.0.0.1:' + httpsPort;
    await page.goto(base + '/login');
    await page.fill('#user', 'bench');
    await page.fill('#password', password);
    await Promise.all([page.waitForNavigation(), page.click('#login')]);
    await page.waitForFunction(() => document.getElementById('status').textContent === '接続中');
    let waiting = null;
    await page.exposeFunction('cardPainted', (telNo, at) => {
      if (waiting && waiting.telNo === telNo) waiting.resolve(at);
    });
    await page.evaluate(() => {
      new MutationObserver((records) => {
        for (const r of records) {
          for (const n of r.addedNodes) {
            if (!n.classList || !n.classList.contains('card')) continue;
            const tel = n.querySelector('.card-tel').textContent;
            requestAnimationFrame(() => requestAnimationFrame(() => {
              window.cardPainted(tel, performance.timeOrigin + performance.now());
            }));
          }
        }
      }).observe(document.getElementById('cards'), { childList: true });
    });
    const times = [];
    for (let i = 0; i < calls; i++) {
      const telNo = numbers[i % numbers.length];
      const painted = new Promise((r) => { waiting = { telNo, resolve: r }; });
      const sent = performance.timeOrigin + performance.now();
      await sendLine(callLine(telNo), udpDaemon);
      const at = await Promise.race([painted, new Promise((r) => setTimeout(() => r(null), 5000))]);
      if (at === null) throw new Error('no card for call ' + (i + 1) + ' (' + telNo + ')');
      times.push(at - sent);
      await new Promise((r) => setTimeout(r, Math.max(0, 1100 - (at - sent))));
    }
    const sorted = [...times].sort((a, b) => a - b);
    console.log(`${engine}: ${calls} calls, router line -> card painted: p50 ${percentile(sorted, 50).toFixed(1)} ms, ` +
      `p99 ${percentile(sorted, 99).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`);
  } finally {
    await browser.close();
    await web.stop();
    await daemon.stop();
  }
}

for (const engine of engines) await bench(engine);
