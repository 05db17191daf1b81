// What the browser tests and the browser desk's benchmarks share: free ports, the test
// certificates, the programs as child processes, router lines over UDP, playwright-core.
import { execFileSync, spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { existsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { createRequire } from 'node:module';

export function playwright() {
  const require = createRequire(import.meta.url);
  try {
    return require('playwright-core');
  } catch (e) {
    throw new Error('playwright-core is missing: run `npm ci` in tests/web (scripts/test does)');
  }
}

export function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function freeUdpPort() {
  const s = createSocket('udp4');
  await new Promise((r) => s.bind(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

export function which(name) {
  for (const d of (process.env.PATH || '').split(':')) {
    if (d && existsSync(join(d, name))) return join(d, name);
  }
  throw new Error(name + ' is not on PATH');
}

// A CA and a server certificate it signed for 127.0.0.1 and localhost.
export function makeCertificates(dir) {
  const o = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  o(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.crt',
    '-days', '2', '-subj', '/CN=Telvane test CA']);
  o(['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr',
    '-subj', '/CN=127.0.0.1']);
  writeFileSync(join(dir, 'san.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  o(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.crt', '-days', '2', '-extfile', 'san.ext']);
  const spki = execFileSync('sh', ['-c',
    'openssl x509 -in server.crt -pubkey -noout | openssl pkey -pubin -outform der | ' +
    'openssl dgst -sha256 -binary | base64'], { cwd: dir }).toString().trim();
  return spki;
}

export class Proc {
  // bin: the programs' folder; dir: the working folder.
  constructor(bin, dir, name, args, marker) {
    this.name = name;
    this.out = '';
    this.child = spawn(join(bin, name), args, { cwd: dir, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (d) => { this.out += d; });
    this.child.stderr.on('data', (d) => { this.out += d; });
    this.ready = this.wait(marker, 30000);
  }
  wait(marker, ms) {
    return new Promise((resolve, reject) => {
      const t0 = Date.now();
      const tick = () => {
        if (this.out.includes(marker)) return resolve();
        if (this.child.exitCode !== null) {
          return reject(new Error(this.name + ' ended: ' + this.out));
        }
        if (Date.now() - t0 > ms) return reject(new Error(this.name + ' not ready: ' + this.out));
        setTimeout(tick, 50);
      };
      tick();
    });
  }
  async stop() {
    if (this.child.exitCode !== null) return this.child.exitCode;
    const ended = new Promise((r) => this.child.once('exit', (code) => r(code)));
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 15000);
    const code = await ended;
    clearTimeout(timer);
    return code;
  }
}

export function sendLine(line, port, from = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const s = createSocket('udp4');
    s.bind(0, from, () => {
      s.send(Buffer.isBuffer(line) ? line : Buffer.from(line, 'latin1'), port, '127.0.0.1', (err) => {
        s.close();
        if (err) reject(err);
        else resolve();
      });
    });
  });
}
// Shift_JIS bytes of a text, as the router and the desks send them.
export const sjis = (text) => execFileSync('iconv', ['-f', 'UTF-8', '-t', 'CP932'], { input: text });
export const callLine = (number) => '<30>TEL1 InComing Call from ' + number + ' ring';

