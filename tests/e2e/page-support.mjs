// What the page tests share: a private home and data folder, tiny clips made
// by ffmpeg, the real application in browser mode, and Debian's chromium.
import {spawn, execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export function ostrelBin() {
  return process.env.OSTREL_BIN || path.join(repo, 'build', 'ostrel');
}

// Pictures go beside the binary under test (the build folder), so a test run
// leaves the work tree as it was; `make screenshots` points this at
// docs/screenshots to renew the README's pictures.
export const shotsDir = process.env.OSTREL_SHOTS_DIR
  ? path.resolve(process.env.OSTREL_SHOTS_DIR)
  : path.join(path.dirname(ostrelBin()), 'screenshots');

// A fresh folder holding home/, data/ (XDG_DATA_HOME) and tmp/.
export function makeSandbox(prefix = 'ostrel-e2e-') {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const dirs = {root, home: path.join(root, 'home'), data: path.join(root, 'data'), tmp: path.join(root, 'tmp')};
  for (const d of [dirs.home, dirs.data, dirs.tmp]) fs.mkdirSync(d, {recursive: true});
  dirs.appData = path.join(dirs.data, 'Fennory');
  dirs.cleanup = () => fs.rmSync(root, {recursive: true, force: true});
  return dirs;
}

// Writes the account settings file (auth.json) of the sandbox.
export function writeAuthSettings(box, settings) {
  fs.mkdirSync(box.appData, {recursive: true});
  fs.writeFileSync(path.join(box.appData, 'auth.json'), JSON.stringify(settings));
}

// The sandbox's folder of settings for every user of the computer (in place
// of /etc/xdg: the application sees no settings of this computer).
export const systemConfigDir = box => path.join(box.root, 'xdg');

// Writes the account settings for every user (ostrel/auth.json there).
export function writeSystemAuthSettings(box, settings) {
  fs.mkdirSync(path.join(systemConfigDir(box), 'ostrel'), {recursive: true});
  fs.writeFileSync(path.join(systemConfigDir(box), 'ostrel', 'auth.json'), JSON.stringify(settings));
}

// The lavfi sources of the test shots: takes of one shot share a source and
// differ a little (start offset, length). Each moves, so that takes started
// at other instants show other pictures (the same still pictures would be
// copies of one take).
const SHOTS = {
  bars: 'testsrc2=size=160x90:rate=10',
  smpte: 'smptebars=size=160x90:rate=10,scroll=h=0.02',
  fractal: 'mandelbrot=size=160x90:rate=10',
  life: 'life=size=160x90:rate=10:seed=7:mold=10:life_color=#00ff00:death_color=#aa00aa',
  rgb: 'rgbtestsrc=size=160x90:rate=10',
};

export function makeClip(file, shot, {seconds = 2, offset = 0} = {}) {
  const src = SHOTS[shot] || shot;
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', src,
    '-ss', String(offset), '-t', String(seconds), '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', file]);
}

// Makes clips named `${shot}_${take}.mp4` in dir, for each [shot, takes].
export function makeClips(dir, plan) {
  fs.mkdirSync(dir, {recursive: true});
  const names = [];
  for (const [shot, takes, seconds = 2] of plan) {
    for (let t = 1; t <= takes; t++) {
      const name = `${shot}_${t}.mp4`;
      makeClip(path.join(dir, name), shot, {seconds: seconds + (t % 2) * 0.5, offset: t * 0.3});
      names.push(name);
    }
  }
  return names;
}

// Starts `ostrel --browser --no-open` in the sandbox (with `open`, without
// --no-open); resolves with the page address it prints.
export function startApp(box, extraEnv = {}, {open = false} = {}) {
  const env = {...process.env, HOME: box.home, XDG_DATA_HOME: box.data, XDG_CONFIG_HOME: path.join(box.root, 'config'),
    XDG_CONFIG_DIRS: systemConfigDir(box), XDG_CACHE_HOME: path.join(box.root, 'cache'), TMPDIR: box.tmp,
    // No real account service is asked unless a test says so.
    OSTREL_AUTH_URL: 'http://127.0.0.1:9', ...extraEnv};
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const proc = spawn(ostrelBin(), open ? ['--browser'] : ['--browser', '--no-open'], {env, stdio: ['ignore', 'pipe', 'pipe']});
  let out = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { proc.kill(); reject(new Error(`ostrel printed no address:\n${out}`)); }, 20000);
    const look = chunk => {
      out += chunk;
      const m = /(http:\/\/127\.0\.0\.1:\d+\/index\.html#token=[0-9A-Za-z_-]+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({url: m[1], proc, output: () => out,
          stop: () => new Promise(r => { if (proc.exitCode !== null) return r(); proc.once('exit', r); proc.kill('SIGTERM'); setTimeout(() => proc.kill('SIGKILL'), 3000).unref(); })});
      }
    };
    proc.stdout.on('data', look);
    proc.stderr.on('data', look);
    proc.once('exit', code => { clearTimeout(timer); reject(new Error(`ostrel ended (${code}) before serving:\n${out}`)); });
  });
}

// Debian's chromium with a fresh profile; `newPage` and `close` as on a browser.
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: {width: 1140, height: 860},
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    newPage: () => context.newPage(),
    async close() { await context.close(); fs.rmSync(profile, {recursive: true, force: true}); },
  };
}

// A page that records uncaught page errors (tests assert there are none),
// and the progress panels it showed (phase and counter texts).
export async function openPage(browser, url, viewport = {width: 1140, height: 860}) {
  const page = await browser.newPage();
  await page.setViewportSize(viewport);
  page.errors = [];
  page.on('pageerror', e => page.errors.push(e.message));
  await page.addInitScript(recordProgress);
  await page.goto(url);
  return page;
}

// Run in the page: keeps the phase and counter texts of every progress
// panel shown from now on in window.__progressSeen.
export function recordProgress() {
  window.__progressSeen = [];
  new MutationObserver(() => {
    const p = document.querySelector('.progress-panel');
    if (!p) return;
    const t = `${p.querySelector('.p-phase')?.textContent}|${p.querySelector('.p-count')?.textContent}`;
    if (window.__progressSeen[window.__progressSeen.length - 1] !== t) window.__progressSeen.push(t);
  }).observe(document, {subtree: true, childList: true, characterData: true});
}

// Writes shotsDir/NAME as a small palette PNG (ffmpeg quantises it).
export async function screenshot(page, name, opts = {}) {
  fs.mkdirSync(shotsDir, {recursive: true});
  // Notices left by earlier steps are not part of the picture.
  await page.evaluate(() => document.querySelectorAll('.toast').forEach(t => t.remove()));
  const raw = path.join(os.tmpdir(), `ostrel-shot-${process.pid}-${name}`);
  await page.screenshot({path: raw, ...opts});
  try {
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-i', raw, '-vf',
      'split[a][b];[a]palettegen=max_colors=192:stats_mode=full[p];[b][p]paletteuse=dither=none', path.join(shotsDir, name)]);
  } finally {
    fs.rmSync(raw, {force: true});
  }
}

// Finds a file under dir (recursively) whose name matches re.
export function findFiles(dir, re = /./) {
  const out = [];
  if (!fs.existsSync(dir)) return out;
  for (const e of fs.readdirSync(dir, {withFileTypes: true})) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...findFiles(p, re));
    else if (re.test(e.name)) out.push(p);
  }
  return out;
}
