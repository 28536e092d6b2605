// Shared pieces of the browser tests: a harness process per "machine", a fresh browser,
// and the harness's bridge endpoints for scripting dialogs and reading the calls made.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const distDir = path.join(repoRoot, 'apps/desktop/dist');
const webDir = path.join(repoRoot, 'apps/desktop/web');
const shimSource = fs.readFileSync(path.join(here, 'bridge-shim.js'), 'utf8');

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
];

function newestSource(dir) {
  let newest = 0;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (entry.name === 'node_modules') continue;
    const p = path.join(dir, entry.name);
    newest = Math.max(newest, entry.isDirectory() ? newestSource(p) : fs.statSync(p).mtimeMs);
  }
  return newest;
}

// The built page is what is under test: rebuild it when a source is newer.
export function ensurePageBuilt() {
  const stamp = path.join(distDir, 'index.html');
  if (!fs.existsSync(path.join(webDir, 'node_modules'))) {
    throw new Error(`${webDir}/node_modules is missing: run npm ci there (scripts/build-web.sh does)`);
  }
  if (!fs.existsSync(stamp) || newestSource(webDir) > fs.statSync(stamp).mtimeMs) {
    execFileSync('npm', ['run', 'build', '--silent'], { cwd: webDir, stdio: 'inherit' });
  }
}

const madeDirs = [];

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `vorsel-web-${prefix}-`));
  madeDirs.push(dir);
  return dir;
}

export function removeTempDirs() {
  for (const dir of madeDirs.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
}

// The native harness when it is built (VORSEL_WEB_HARNESS), else the mock of this folder.
function harnessCommand(args) {
  const native = process.env.VORSEL_WEB_HARNESS;
  if (native && fs.existsSync(native)) return [native, args];
  return [process.execPath, [path.join(here, 'mock-harness.mjs'), ...args]];
}

// The token of each running harness, by its address: the page's shim needs it.
const harnessTokens = new Map();

export async function startHarness({ data, network } = {}) {
  const dataDir = data ?? tempDir('data');
  const args = ['--port', '0', '--dist', distDir, '--data', dataDir];
  if (network && !process.env.VORSEL_WEB_HARNESS) args.push('--network', network);
  const [cmd, argv] = harnessCommand(args);
  const child = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'inherit'] });
  const [url, token] = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`harness did not start: ${out}`)), 30000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+) token ([0-9a-f]+)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve([m[1], m[2]]);
      }
    });
    child.on('exit', (code) => reject(new Error(`harness exited with ${code}: ${out}`)));
  });
  child.stdout.resume();
  harnessTokens.set(url, token);
  const headers = { 'x-vorsel-harness-token': token };
  const post = async (p, body) => {
    const r = await fetch(`${url}${p}`, {
      method: 'POST',
      headers: { ...headers, 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    return r.status === 204 ? null : r.json();
  };
  return {
    url,
    token,
    dataDir,
    async dialogs(script) {
      await post('/__bridge/dialogs', { open: script.open ?? [], save: script.save ?? [] });
    },
    async calls() {
      return (await fetch(`${url}/__bridge/calls`, { headers })).json();
    },
    // The calls once one of them is `cmd`; a loaded machine may take its time, so the bound
    // is generous and only ends a wait that would never end.
    async callsUntil(cmd, timeoutMs = 60000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const calls = await this.calls();
        if (calls.some((c) => c.cmd === cmd) || Date.now() > deadline) return calls;
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    async invoke(cmd, args = {}) {
      const reply = await post('/__bridge/invoke', { cmd, args });
      if (!reply.ok) throw new Error(reply.error);
      return reply.value;
    },
    async stop() {
      if (child.exitCode !== null) return;
      const done = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await done;
    },
  };
}

export async function openBrowser() {
  const profile = tempDir('profile');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1200, height: 800 },
  });
  context.setDefaultTimeout(20000);
  return {
    context,
    async page(url, { shim = true } = {}) {
      const page = await context.newPage();
      page.on('pageerror', (e) => console.error('[page error]', e.message));
      if (shim) {
        const token = harnessTokens.get(new URL(url).origin) ?? '';
        await page.addInitScript({ content: `window.__VORSEL_HARNESS_TOKEN__ = ${JSON.stringify(token)};\n${shimSource}` });
      }
      await page.goto(url);
      return page;
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function writeConfig(dataDir, cfg) {
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify(cfg, null, 2));
}

export function readConfig(dataDir) {
  return JSON.parse(fs.readFileSync(path.join(dataDir, 'config.json'), 'utf8'));
}

export function storedConfig(dataDir, extra = {}) {
  return {
    data_dir: path.join(dataDir, 'storage'),
    quota_bytes: 10737418240,
    bootstrap_addrs: [],
    listen_port: 0,
    privacy_mode: 'normal',
    ...extra,
  };
}

// A short mono 16-bit WAV: a tone the media element can decode and seek in.
export function makeWav(seconds, rate = 8000) {
  const samples = seconds * rate;
  const buf = Buffer.alloc(44 + samples * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + samples * 2, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i += 1) buf.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return buf;
}

export const usingNativeHarness = () => Boolean(process.env.VORSEL_WEB_HARNESS && fs.existsSync(process.env.VORSEL_WEB_HARNESS));

// The js bootstrap peer of tests/bootstrap (Kademlia, relay and rendezvous server), which
// real engines need to find each other; its first address carries its peer id.
export async function startBootstrapPeer() {
  const dir = path.join(repoRoot, 'tests/bootstrap/js');
  const child = spawn(process.execPath, ['--import', './polyfill.mjs', 'bootstrap.mjs'], {
    cwd: dir,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const addr = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`bootstrap peer did not start: ${out}`)), 60000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      for (const line of out.split('\n')) {
        try {
          const msg = JSON.parse(line);
          if (msg.event === 'ready') {
            clearTimeout(timer);
            resolve(msg.addrs.find((a) => a.includes('/p2p/')) ?? `${msg.addrs[0]}/p2p/${msg.peer_id}`);
          }
        } catch {
          // A partial line: wait for the rest.
        }
      }
    });
    child.on('exit', (code) => reject(new Error(`bootstrap peer exited with ${code}`)));
  });
  child.stdout.resume();
  return {
    addr,
    async stop() {
      if (child.exitCode !== null) return;
      const done = new Promise((r) => child.once('exit', r));
      child.stdin.end();
      await done;
    },
  };
}
