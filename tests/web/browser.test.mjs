// The browser desk in Debian's chromium: the real daemon relays router lines to the real
// telvane-web, on a fresh demo database of the suite's MariaDB. chromium trusts the
// test certificate's key (--ignore-certificate-errors-spki-list), nothing more.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { connect as tlsConnect } from 'node:tls';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Proc, callLine, freePort, freeUdpPort, makeCertificates, playwright, sendLine, sjis, which } from './harness.mjs';

const { chromium } = playwright();

const bin = process.env.TELVANE_BIN;
assert.ok(bin, 'TELVANE_BIN names the build\'s bin folder');
let dir;
const password = 'correct-horse-7';

function account(args, input) {
  return execFileSync(join(bin, 'telvane-web'), ['--config', join(dir, 'telvane-web.ini'), ...args],
    { input: input ?? '', stdio: ['pipe', 'pipe', 'pipe'] }).toString();
}

function setIni(key, value) {
  const path = join(dir, 'telvane-web.ini');
  const text = readFileSync(path, 'latin1');
  const re = new RegExp('^' + key + '=[^\\r\\n]*', 'm');
  assert.match(text, re);
  writeFileSync(path, text.replace(re, key + '=' + value), 'latin1');
}

let udpWeb, udpDaemon, httpsPort, base, spki, fixture, daemon, web, browser;

async function startWeb() {
  web = new Proc(bin, dir, 'telvane-web', ['--config', join(dir, 'telvane-web.ini')], 'telvane-web: https://');
  await web.ready;
}

// A plain HTTPS request that trusts the test CA only.
function fetchRaw(path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: httpsPort, path, headers, agent: false,
      ca: readFileSync(join(dir, 'ca.crt')) }, (res) => {
      let body = '';
      res.on('data', (d) => {
        body += d;
        if (res.headers['content-type']?.startsWith('text/event-stream')) res.destroy();
      });
      res.on('close', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.dialogs = [];
  page.on('dialog', (d) => { page.dialogs.push(d.message()); d.dismiss(); });
  return { context, page };
}

async function login(page, user, pass) {
  await page.goto(base + '/login');
  await page.fill('#user', user);
  await page.fill('#password', pass);
  const [response] = await Promise.all([
    page.waitForNavigation(),
    page.click('#login'),
  ]);
  return response;
}

const cardWith = (page, text) => page.locator('.card', { hasText: text });

for (const engine of ['mysql', 'firebird-embedded']) describe('telvane-web in chromium on ' + engine, () => {
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'telvane-web-' + engine + '-'));
    console.log(engine + ': ' + dir);
    udpWeb = await freeUdpPort();
    udpDaemon = await freeUdpPort();
    httpsPort = await freePort();
    base = 'https://127.0.0.1:' + httpsPort;
    spki = makeCertificates(dir);
    fixture = JSON.parse(execFileSync(join(bin, 'web_fixture'),
      [dir, engine, String(udpWeb), String(udpDaemon), String(httpsPort)]).toString());
    account(['--add-user', 'alice', '--user-id', '001'], password + '\n' + password + '\n');
    daemon = new Proc(bin, dir, 'TelvaneService', ['--config', join(dir, 'sr.ini'), '--event-log',
      join(dir, 'event.log'), '--open-delay', '50'], 'database open');
    await daemon.ready;
    await startWeb();
    browser = await chromium.launch({
      executablePath: which('chromium'),
      args: ['--ignore-certificate-errors-spki-list=' + spki, '--no-sandbox'],
    });
  });

  after(async () => {
    if (browser) await browser.close();
    if (web) await web.stop();
    if (daemon) await daemon.stop();
    browser = web = daemon = undefined;
  });

  test('the account file is its owner\'s alone', () => {
    const mode = execFileSync('stat', ['-c', '%a', join(dir, 'accounts')]).toString().trim();
    assert.equal(mode, '600');
    assert.doesNotMatch(readFileSync(join(dir, 'accounts'), 'utf8'), new RegExp(password));
    assert.match(account(['--list-users']), /^alice\t001$/m);
  });

  test('a wrong password and an unknown user are refused alike; the right one signs in', async () => {
    const { context, page } = await newPage();
    const wrong = await login(page, 'alice', 'not-the-password');
    const wrongText = await page.textContent('#message');
    const t0 = Date.now();
    const unknown = await login(page, 'mallory', 'not-the-password');
    const unknownText = await page.textContent('#message');
    assert.ok(Date.now() - t0 > 5, 'an unknown user is hashed too');
    assert.equal(wrong.status(), 401);
    assert.equal(unknown.status(), 401);
    assert.equal(wrongText, 'ユーザー名またはパスワードが違います。');
    assert.equal(unknownText, wrongText);
    assert.equal(new URL(page.url()).pathname, '/login');

    const ok = await login(page, 'alice', password);
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(ok.status(), 200);
    const h = ok.headers();
    assert.equal(h['content-security-policy'].startsWith(
      "default-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'"), true);
    assert.equal(h['x-content-type-options'], 'nosniff');
    assert.equal(h['cache-control'], 'no-store');
    assert.match(h['strict-transport-security'], /max-age=\d+/);
    await page.waitForSelector('#user:has-text("alice")');
    const cookies = await context.cookies();
    const sid = cookies.find((c) => c.name === '__Host-tvsid');
    assert.ok(sid && sid.httpOnly && sid.secure && sid.sameSite === 'Strict');
    await context.close();
  });

  test('no page and no push channel without a session, nor from another origin', async () => {
    const { context, page } = await newPage();
    await page.goto(base + '/');
    assert.equal(new URL(page.url()).pathname, '/login');
    for (const path of ['/api/events', '/api/me', '/api/history?tel=0312345678', '/log']) {
      const r = await fetchRaw(path);
      assert.ok(r.status === 401 || r.status === 303, path + ' gave ' + r.status);
    }
    await login(page, 'alice', password);
    const sid = (await context.cookies()).find((c) => c.name === '__Host-tvsid').value;
    const cookie = '__Host-tvsid=' + sid;
    const same = await fetchRaw('/api/events', { Cookie: cookie });
    assert.equal(same.status, 200);
    assert.match(same.headers['content-type'], /^text\/event-stream/);
    const foreign = await fetchRaw('/api/events', { Cookie: cookie, Origin: 'https://evil.example' });
    assert.equal(foreign.status, 403);
    const crossSite = await fetchRaw('/api/me', { Cookie: cookie, 'Sec-Fetch-Site': 'cross-site' });
    assert.equal(crossSite.status, 403);
    const forged = await fetchRaw('/api/events', { Cookie: '__Host-tvsid=' + 'a'.repeat(64) });
    assert.equal(forged.status, 401);
    await context.close();
  });

  test('request heads, bodies and connections per address are bounded', async () => {
    const ca = readFileSync(join(dir, 'ca.crt'));
    const raw = (text) => new Promise((resolve) => {
      const s = tlsConnect({ host: '127.0.0.1', port: httpsPort, ca, servername: 'localhost' }, () => s.write(text));
      let got = '';
      s.on('data', (d) => { got += d; });
      s.on('error', () => {});
      s.on('close', () => resolve(got));
    });
    const head = await raw('GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ' + 'a'.repeat(9000) + '\r\n\r\n');
    assert.match(head, /^HTTP\/1\.1 431 /);
    const body = 'a'.repeat(5000);
    const big = await raw('POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ' + body.length + '\r\n\r\n' + body);
    assert.match(big, /^HTTP\/1\.1 413 /);
    // Up to 32 connections from one address are held (the browser's earlier ones may
    // still count); the next is closed unanswered, and a place is free again once some close.
    const tryOpen = () => new Promise((resolve) => {
      const s = tlsConnect({ host: '127.0.0.1', port: httpsPort, ca, servername: 'localhost' }, () => resolve(s));
      s.on('error', () => resolve(null));
      s.on('close', () => resolve(null));
    });
    const open = [];
    try {
      let refused = false;
      for (let i = 0; i < 33 && !refused; i++) {
        const s = await tryOpen();
        if (s) open.push(s);
        else refused = true;
      }
      assert.ok(refused, 'the 33rd connection from one address was refused');
      assert.ok(open.length >= 25, 'only ' + open.length + ' connections were held');
      open.pop().destroy();
      await new Promise((r) => setTimeout(r, 500));
      const again = await tryOpen();
      assert.ok(again, 'a closed connection frees its place');
      open.push(again);
    } finally {
      for (const s of open) s.destroy();
    }
    await new Promise((r) => setTimeout(r, 500));
  });

  test('a router line sent to the daemon shows the customer\'s card; hostile names stay text', async () => {
    const { context, page } = await newPage();
    await login(page, 'alice', password);
    await page.waitForFunction(() => document.getElementById('status').textContent === '接続中');
    await sendLine(callLine(fixture.known), udpDaemon);
    const card = cardWith(page, fixture.known);
    await card.waitFor({ timeout: 15000 });
    await page.waitForFunction((n) => [...document.querySelectorAll('.card')].some(
      (c) => c.textContent.includes(n) && c.textContent.includes('㈱山田製作所')), fixture.known,
    { timeout: 15000 });
    assert.match(await card.textContent(), /佐藤　一郎/);
    assert.match(await card.textContent(), /請求書は月末締め/);

    await new Promise((r) => setTimeout(r, 1200)); // the daemon's hold-off between calls
    await sendLine(callLine(fixture.hostile), udpDaemon);
    await new Promise((r) => setTimeout(r, 1200));
    await sendLine(callLine(fixture.kanji), udpDaemon);
    await sendLine(sjis('Speak:<b>会議</b>は<br>15時から'), udpDaemon);
    await page.waitForFunction(() => document.querySelectorAll('.card:not(.pending)').length >= 3 &&
      document.querySelector('.speak'), null, { timeout: 15000 });
    const hostile = cardWith(page, fixture.hostile);
    await page.waitForFunction((n) => [...document.querySelectorAll('.card')].some(
      (c) => c.textContent.includes(n) && c.textContent.includes('<img src=x onerror=alert(1)>')),
    fixture.hostile, { timeout: 15000 });
    assert.equal(await hostile.locator('.card-names').textContent(), '<img src=x onerror=alert(1)>');
    await page.waitForFunction((n) => [...document.querySelectorAll('.card')].some(
      (c) => c.textContent.includes(n) && c.textContent.includes('髙﨑①㈱本店')), fixture.kanji,
    { timeout: 15000 });
    assert.equal(await cardWith(page, fixture.kanji).locator('.card-names').textContent(), '髙﨑①㈱');
    assert.equal(await page.locator('.card img, .speak b').count(), 0);
    assert.match(await page.locator('.speak-text').first().textContent(), /<b>会議<\/b>は/);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(page.dialogs, []);

    for (const [name, width, height] of [['phone', 390, 844], ['desktop', 1920, 1080]]) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: join(dir, 'calls-' + name + '.png'), fullPage: true });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      assert.equal(overflow, false, 'the cards fit ' + width + ' pixels');
    }
    await context.close();
  });

  test('the call log gains the row of a call and then its charge', async () => {
    const { context, page } = await newPage();
    await login(page, 'alice', password);
    await page.goto(base + '/log');
    await page.waitForSelector('#logRows tr');
    await sendLine('<30>TEL2 Calling 0455551234 ok', udpDaemon);
    const row = page.locator('#logRows tr', { hasText: '0455551234' }).first();
    await row.waitFor({ timeout: 15000 });
    assert.equal(await row.locator('td').nth(2).textContent(), '送');
    assert.equal(await row.locator('td').nth(3).textContent(), '山田製作所 横浜工場');
    assert.equal(await row.locator('td').nth(7).textContent(), '');
    await sendLine('<30>TEL2 Charge is 80 yen', udpDaemon);
    await page.waitForFunction(() => [...document.querySelectorAll('#logRows tr')].some(
      (tr) => tr.textContent.includes('0455551234') && tr.children[7].textContent === '80'),
    null, { timeout: 15000 });
    // The hostile customer's call of the earlier test, as text in the grid.
    const hostile = page.locator('#logRows tr', { hasText: fixture.hostile }).first();
    assert.equal(await hostile.locator('td').nth(3).textContent(), '<img src=x onerror=alert(1)>');
    assert.equal(await page.locator('#logRows img').count(), 0);
    for (const [name, width, height] of [['phone', 390, 844], ['desktop', 1920, 1080]]) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: join(dir, 'log-' + name + '.png') });
    }
    await context.close();
    const fresh = await newPage();
    await fresh.page.goto(base + '/login');
    for (const [name, width, height] of [['phone', 390, 844], ['desktop', 1920, 1080]]) {
      await fresh.page.setViewportSize({ width, height });
      await fresh.page.screenshot({ path: join(dir, 'login-' + name + '.png') });
    }
    await fresh.context.close();
  });

  test('a datagram not from the daemon\'s address shows nothing', async () => {
    const { context, page } = await newPage();
    await login(page, 'alice', password);
    await page.waitForFunction(() => document.getElementById('status').textContent === '接続中');
    await sendLine(callLine('0366660001'), udpWeb, '127.0.0.2');
    // The same line from the daemon's address right after shows: the first had its chance.
    await new Promise((r) => setTimeout(r, 1000));
    await sendLine(callLine('0366660002'), udpWeb, '127.0.0.1');
    await cardWith(page, '0366660002').waitFor({ timeout: 15000 });
    assert.equal(await cardWith(page, '0366660001').count(), 0);
    await context.close();
  });

  test('offline across 20 calls and a restart of the web server: the missed calls show', async () => {
    const { context, page } = await newPage();
    await login(page, 'alice', password);
    await page.waitForFunction(() => document.getElementById('status').textContent === '接続中');
    await context.setOffline(true);
    const numbers = Array.from({ length: 20 }, (_, i) => '0677' + String(100000 + i));
    for (const n of numbers.slice(0, 10)) await sendLine(callLine(n), udpDaemon);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await web.stop(), 0);
    await startWeb();
    for (const n of numbers.slice(10)) await sendLine(callLine(n), udpDaemon);
    await new Promise((r) => setTimeout(r, 1500));
    await context.setOffline(false);
    for (const n of numbers) await cardWith(page, n).waitFor({ timeout: 30000 });
    assert.equal(new URL(page.url()).pathname, '/');
    await context.close();
  });

  test('history and customer search read the desk\'s database', async () => {
    const { context, page } = await newPage();
    await login(page, 'alice', password);
    await page.goto(base + '/search?by=name&q=' + encodeURIComponent('<img'));
    await page.waitForSelector('#searchRows tr');
    assert.equal(await page.locator('#searchRows td', { hasText: '<img src=x onerror=alert(1)>' }).count() > 0, true);
    await page.goto(base + '/history?tel=' + fixture.known);
    await page.waitForSelector('#historyRows tr', { timeout: 15000 });
    assert.match(await page.textContent('#historyRows'), new RegExp(fixture.known));
    await context.close();
  });

  test('a signed-in user changes their own password; other sessions end', async () => {
    const other = await newPage();
    await login(other.page, 'alice', password);
    const { context, page } = await newPage();
    await login(page, 'alice', password);
    await page.goto(base + '/password');
    await page.fill('#current', 'not-the-password');
    await page.fill('#fresh', 'brand-new-pass-8');
    await page.fill('#again', 'brand-new-pass-8');
    await page.click('#change');
    await page.waitForFunction(() => document.getElementById('passwordNote').textContent !== '');
    assert.equal(await page.textContent('#passwordNote'), '今のパスワードが違います。');
    await page.fill('#current', password);
    await page.fill('#fresh', 'brand-new-pass-8');
    await page.fill('#again', 'brand-new-pass-8');
    await page.click('#change');
    await page.waitForFunction(() => document.getElementById('passwordNote').textContent === 'パスワードを変更しました。');
    // This browser stays signed in (a new session); the other one goes to the login.
    await page.goto(base + '/');
    assert.equal(new URL(page.url()).pathname, '/');
    await other.page.waitForURL(/\/login$/, { timeout: 20000 });
    assert.equal((await login(other.page, 'alice', password)).status(), 401);
    assert.equal(new URL((await login(other.page, 'alice', 'brand-new-pass-8')).url()).pathname, '/');
    assert.doesNotMatch(readFileSync(join(dir, 'accounts'), 'utf8'), /brand-new-pass-8/);
    await other.context.close();
    await context.close();
    account(['--passwd', 'alice'], password + '\n' + password + '\n');
  });

  test('a removed account and an idle session go back to the login', async () => {
    const { context, page } = await newPage();
    await login(page, 'alice', password);
    await page.waitForFunction(() => document.getElementById('status').textContent === '接続中');
    account(['--remove-user', 'alice']);
    await page.waitForURL(/\/login$/, { timeout: 20000 });
    const refused = await login(page, 'alice', password);
    assert.equal(refused.status(), 401);

    account(['--add-user', 'alice'], password + '\n' + password + '\n');
    await web.stop();
    setIni('IdleSeconds', '4');
    await startWeb();
    await login(page, 'alice', password);
    assert.equal(new URL(page.url()).pathname, '/');
    await page.waitForURL(/\/login$/, { timeout: 20000 });
    await context.close();
    await web.stop();
    setIni('IdleSeconds', '28800');
    await startWeb();
  });
});
