// Shared set-up of the page tests: Debian's chromium driven by
// playwright-core, and `ostrel --browser --no-open` on a temporary home.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export const CHROMIUM_PATH = process.env.OSTREL_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The binary under test: $OSTREL_BIN, else build/ostrel.
export function ostrelBinary() {
  return process.env.OSTREL_BIN || path.join(REPO_ROOT, 'build', 'ostrel');
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A fresh browser profile per launch. Returns { context, newPage, close }.
export async function launchBrowser() {
  const profile = tempDir('ostrel-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      page.pageErrors = [];
      page.on('pageerror', (e) => page.pageErrors.push(e));
      return page;
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

const ADDRESS = /http:\/\/127\.0\.0\.1:(\d+)\/index\.html#token=([0-9a-f]+)/;

// Starts `ostrel --browser --no-open` with its own HOME, XDG_DATA_HOME,
// XDG_CONFIG_DIRS and TMPDIR, and waits for the address it prints.
// Returns { url, origin, port, token, home, child, output(), stop() }.
export async function startOstrel({ bin = ostrelBinary(), args = [], env = {}, timeoutMs = 60000 } = {}) {
  const home = tempDir('ostrel-home-');
  fs.mkdirSync(path.join(home, 'tmp'));
  const child = spawn(bin, ['--browser', '--no-open', ...args], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      TMPDIR: path.join(home, 'tmp'),
      XDG_CONFIG_DIRS: path.join(home, 'xdg'),
      OSTREL_AUTH_URL: 'http://127.0.0.1:9',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const found = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`ostrel printed no address in time:\n${out}\n${err}`)), timeoutMs);
    const look = () => {
      const m = ADDRESS.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout.on('data', (d) => { out += d; look(); });
    child.stderr.on('data', (d) => { err += d; });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`ostrel ended (${code ?? signal}) before printing an address:\n${out}\n${err}`));
    });
  });
  const port = Number(found[1]);
  return {
    url: found[0],
    origin: `http://127.0.0.1:${port}`,
    port,
    token: found[2],
    home,
    child,
    output: () => ({ stdout: out, stderr: err }),
    // Ends it as Ctrl+C would; resolves to its exit { code, signal }.
    async stop(signal = 'SIGTERM') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      const result = await exited;
      fs.rmSync(home, { recursive: true, force: true });
      return result;
    },
  };
}

// A short test clip made by ffmpeg (1 s, 160x90).
export function makeClip(file, seconds = 1) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=160x90:rate=10:duration=${seconds}`,
    '-pix_fmt', 'yuv420p', file], { stdio: 'ignore' });
}

// Opens the page of a running ostrel and waits for its bridge.
export async function openPage(browser, app) {
  const page = await browser.newPage();
  await page.goto(app.url);
  await page.waitForFunction(() => window.api && window.ostrelBridge);
  return page;
}
