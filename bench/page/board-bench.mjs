// Page benchmark: projects of 1,000 and 5,000 clips (state file and sprite
// sheets made here, no analysis) opened through the real application, in
// chromium and in the application's own window (WebKitGTK, driven through
// WebKitWebDriver under Xvfb). Prints the time from the click on the project
// to the painted board, frame times while scrolling through it, and the time
// one board edit takes to show. Figures only; it never fails on speed.
//
//   node bench/page/board-bench.mjs [clips=1000,5000] [engines=chromium,webkit] [compact] [profile]
//   (OSTREL_BIN picks the binary)
//
// With `compact` the board is opened in its compact view; the window is
// 1,280 × 800 and the number of clips wholly on the first screen is printed.
// With `profile` chromium also prints the page functions that took the most
// time during the edit (self time, from the DevTools profiler).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {execFileSync} from 'node:child_process';
import {makeSandbox, writeAuthSettings, makeClip, startApp, launchBrowser, openPage} from '../../tests/e2e/page-support.mjs';
import {openWindow, DRIVER} from '../../tests/webkit/window-driver.mjs';

const COMPACT = process.argv.includes('compact');
const PROFILE = process.argv.includes('profile');
const ARGS = process.argv.slice(2).filter(a => a !== 'compact' && a !== 'profile');
const SIZES = (ARGS[0] || '1000,5000').split(',').map(Number);
// The window is measured where WebKitWebDriver is installed.
const ENGINES = (ARGS[1] || (fs.existsSync(DRIVER) ? 'chromium,webkit' : 'chromium')).split(',');

function stamp() {
  const d = new Date(), p = n => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

// Writes a registry with one project whose state holds N clips in groups of
// 1 to 12 clips, and a sprite sheet per clip (hard links to six sheets).
function makeProject(box, N) {
  writeAuthSettings(box, {required: false});
  const src = path.join(box.home, 'clips');
  fs.mkdirSync(src, {recursive: true});
  const id = 'bench0000001';
  const proj = path.join(box.appData, 'proj', id);
  const sprites = path.join(proj, 'sprites');
  fs.mkdirSync(sprites, {recursive: true});
  fs.mkdirSync(path.join(proj, 'fp'), {recursive: true});
  const sheets = [];
  const clip = path.join(box.tmp, 'sheet.mp4');
  for (let k = 0; k < 6; k++) {
    makeClip(clip, `testsrc2=size=320x180:rate=10,hue=h=${k * 60}`, {seconds: 3});
    const sheet = path.join(box.tmp, `sheet${k}.jpg`);
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-i', clip, '-vf', 'fps=4.0,scale=240:-1,tile=12x1',
      '-frames:v', '1', '-qscale:v', '4', sheet]);
    sheets.push(sheet);
  }
  const meta = {}, groups = [];
  let g = null;
  for (let i = 0; i < N; i++) {
    const orig = `shot_${String(i).padStart(5, '0')}.mp4`;
    const sig = i.toString(16).padStart(16, '0');
    fs.linkSync(sheets[i % 6], path.join(sprites, `${sig}.jpg`));
    meta[orig] = {sig, rel: orig, committed: false, isNew: i % 17 === 0, tag: i % 5 === 0 ? 'wide' : '', prompt: '', frame: 6,
      seconds: 3 + (i % 6), cols: 12, aspect: 0.5625};
    if (!g || g.origs.length >= 1 + ((groups.length * 7) % 12)) { g = {name: groups.length % 3 ? '' : `镜头 ${groups.length + 1}`, note: '', prompt: '', origs: []}; groups.push(g); }
    g.origs.push(orig);
  }
  fs.writeFileSync(path.join(proj, 'state.json'), JSON.stringify({groups, meta, last_scan: '', lib: '千条素材'}, null, 1));
  const now = stamp();
  fs.writeFileSync(path.join(box.appData, 'projects.json'),
    JSON.stringify([{id, name: '千条素材', folder: src, created: now, last_opened: now}], null, 1));
  return {id, groups: groups.length};
}

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]; };

// The measurements, run inside the page the same way in both engines.
const PAGE = {
  // Backend alone: the open call (state read, payload built) as the page sees it.
  openCall: async function (pid) {
    const t0 = performance.now();
    await window.api.open_project(pid);
    return performance.now() - t0;
  },
  // Click on the project to the painted board (its first screen of cards).
  openBoard: async function () {
    const t0 = performance.now();
    document.querySelector('.pcard .btn.primary').click();
    await new Promise(r => { const c = () => (document.querySelector('.clip') ? r() : requestAnimationFrame(c)); c(); });
    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    const sc = document.querySelector('.bscroll').getBoundingClientRect();
    const seen = [...document.querySelectorAll('.clip')].filter(c => { const r = c.getBoundingClientRect(); return r.width && r.top >= sc.top && r.bottom <= sc.bottom; }).length;
    return {ms: performance.now() - t0, cards: document.querySelectorAll('.clip').length, seen};
  },
  // The board's density is read when the page starts: stored before a reload.
  setCompact: function (on) { localStorage.setItem('ostrel.compact', on ? '1' : '0'); },
  // Sprite sheets of the visible cards loaded.
  sprites: async function () {
    const t0 = performance.now();
    const vis = [...document.querySelectorAll('.clip .thumb')].filter(t => { const r = t.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; });
    await Promise.all(vis.map(t => new Promise(res => {
      const wait = () => { const m = /url\("?([^")]+)"?\)/.exec(t.style.backgroundImage); if (!m) return setTimeout(wait, 10); const i = new Image(); i.onload = i.onerror = res; i.src = m[1]; };
      wait();
    })));
    return performance.now() - t0;
  },
  // Scroll down 60 px per frame (150 frames at most), recording frame times.
  scroll: async function (limit) {
    const sc = document.querySelector('.bscroll');
    sc.scrollTop = 0;
    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    const step = 60, frames = [];
    let last = performance.now();
    const t0 = last;
    while (sc.scrollTop + sc.clientHeight < sc.scrollHeight - 1 && frames.length < limit && last - t0 < 60000) {
      sc.scrollTop += step;
      await new Promise(r => requestAnimationFrame(r));
      const now = performance.now();
      frames.push(now - last);
      last = now;
    }
    const loaded = [...document.querySelectorAll('.clip .thumb')].filter(t => t.style.backgroundImage).length;
    return {frames, px: sc.scrollTop, height: sc.scrollHeight, totalMs: performance.now() - t0, loaded, cards: document.querySelectorAll('.clip').length};
  },
  // One board edit (select a clip, move it to a new group) until painted.
  edit: async function () {
    const sc = document.querySelector('.bscroll');
    sc.scrollTop = 0;
    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    const card = document.querySelector('.clip .cname');
    const r = card.getBoundingClientRect();
    const opts = {bubbles: true, clientX: r.left + 5, clientY: r.top + 5, pointerId: 1, button: 0, isPrimary: true};
    card.dispatchEvent(new PointerEvent('pointerdown', opts));
    window.dispatchEvent(new PointerEvent('pointerup', opts));
    const t0 = performance.now();
    document.dispatchEvent(new KeyboardEvent('keydown', {key: 'n', bubbles: true}));
    await new Promise(res => requestAnimationFrame(() => requestAnimationFrame(res)));
    return performance.now() - t0;
  },
};
const FRAMES = 150;

// Runs the measurements through `run(fn, ...args)` and prints them.
async function measure(engine, run, N, groups, id, extra = {}) {
  const backendMs = await run(PAGE.openCall, id);
  const w0 = await extra.work?.();
  const open = await run(PAGE.openBoard);
  const openWork = extra.work && extra.diff(w0, await extra.work());
  const spritesMs = await run(PAGE.sprites);
  const s0 = await extra.work?.();
  const scroll = await run(PAGE.scroll, FRAMES);
  const scrollWork = extra.work && extra.diff(s0, await extra.work(), scroll.frames.length);
  const e0 = await extra.work?.();
  await extra.profileStart?.();
  const editMs = await run(PAGE.edit);
  const editWork = extra.work && extra.diff(e0, await extra.work());
  const editProfile = await extra.profileStop?.();
  const f = scroll.frames;
  console.log(`${engine}: ${N} clips in ${groups} groups, ${COMPACT ? 'compact' : 'full'} view (${extra.setting}, ${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(1)})`);
  console.log(`  open_project call alone        ${backendMs.toFixed(0)} ms`);
  console.log(`  click to painted board          ${open.ms.toFixed(0)} ms  (${open.cards} cards built for the first screen)`);
  if (openWork) console.log(`    page work: ${openWork}`);
  console.log(`  clips wholly on the first screen ${open.seen}`);
  console.log(`  visible sprites loaded after    ${spritesMs.toFixed(0)} ms`);
  console.log(`  scroll ${scroll.px} of ${scroll.height} px in ${f.length} frames: median ${pct(f, 50).toFixed(1)} ms, p95 ${pct(f, 95).toFixed(1)} ms, max ${Math.max(...f).toFixed(1)} ms, ${f.filter(x => x > 33.4).length} frames over 33 ms`);
  if (scrollWork) console.log(`    page work: ${scrollWork}`);
  console.log(`  after scrolling: ${scroll.cards} of ${N} cards built, ${scroll.loaded} sprite sheets requested`);
  console.log(`  one edit (move a clip to a new group) painted in ${editMs.toFixed(1)} ms`);
  if (editWork) console.log(`    page work: ${editWork}`);
  if (editProfile) console.log(`    most self time: ${editProfile}`);
}

// The functions with the most self time in a DevTools CPU profile.
function topFunctions(profile, k = 10) {
  const self = new Map();
  const byId = new Map(profile.nodes.map(n => [n.id, n]));
  const dt = profile.timeDeltas;
  profile.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) || 0) + (dt[i] || 0) / 1000);
  });
  return [...self].sort((a, b) => b[1] - a[1]).slice(0, k).map(([key, ms]) => `${key} ${ms.toFixed(0)} ms`).join('; ');
}

async function inChromium(box, N, groups, id) {
  const app = await startApp(box);
  const browser = await launchBrowser();
  try {
    const page = await openPage(browser, app.url, {width: 1280, height: 800});
    await page.waitForSelector('.pcard');
    await page.evaluate(PAGE.setCompact, COMPACT);
    await page.reload();
    await page.waitForSelector('.pcard');
    // Main-thread work of the renderer (script, style, layout), from the
    // DevTools protocol: steadier than frame times on a busy machine.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const work = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map(m => [m.name, m.value]));
    const diff = (a, b) => `script ${((b.ScriptDuration - a.ScriptDuration) * 1000).toFixed(0)} ms, style ${((b.RecalcStyleDuration - a.RecalcStyleDuration) * 1000).toFixed(0)} ms, ` +
      `layout ${((b.LayoutDuration - a.LayoutDuration) * 1000).toFixed(0)} ms, all main-thread tasks ${((b.TaskDuration - a.TaskDuration) * 1000).toFixed(0)} ms`;
    const profiling = PROFILE ? {
      profileStart: async () => { await cdp.send('Profiler.enable'); await cdp.send('Profiler.setSamplingInterval', {interval: 200}); await cdp.send('Profiler.start'); },
      profileStop: async () => topFunctions((await cdp.send('Profiler.stop')).profile),
    } : {};
    await measure('chromium', (fn, ...args) => page.evaluate(fn, ...args), N, groups, id,
      {setting: 'headless, software rendering', work, diff, ...profiling});
    if (page.errors.length) console.log(`  page errors: ${page.errors.join('; ')}`);
  } finally {
    await browser.close();
    await app.stop();
  }
}

async function inWebKit(box, N, groups, id) {
  const w = await openWindow(box);
  try {
    await w.timeouts(300000);
    // The same 1,280 × 800 page as in chromium.
    const [iw, ih] = await w.run(() => [innerWidth, innerHeight]);
    const rect = await w.cmd('GET', '/window/rect');
    await w.cmd('POST', '/window/rect', {width: rect.width + 1280 - iw, height: rect.height + 800 - ih});
    await w.waitForSelector('.pcard');
    await w.run(PAGE.setCompact, COMPACT);
    await w.refresh();
    await w.waitForSelector('.pcard');
    // CPU time of the application's processes: steadier than frame times
    // on a busy machine.
    const diff = (a, b, frames) => `CPU of the application's processes ${(b - a).toFixed(0)} ms` +
      (frames ? `, ${((b - a) / frames).toFixed(1)} ms per frame` : '');
    await measure('webkitgtk', (fn, ...args) => w.runAsync(fn, ...args), N, groups, id,
      {setting: `the application's window under Xvfb, started in ${w.startMs.toFixed(0)} ms`, work: () => w.cpuMs(), diff});
  } finally {
    await w.close();
  }
}

for (const N of SIZES) {
  const box = makeSandbox('ostrel-pagebench-');
  try {
    const {id, groups} = makeProject(box, N);
    for (const engine of ENGINES) {
      try {
        await (engine === 'webkit' ? inWebKit : inChromium)(box, N, groups, id);
      } catch (e) {
        console.log(`${engine}: ${N} clips: not measured: ${e.message}`);
        process.exitCode = 1;
      }
    }
  } finally {
    box.cleanup();
  }
}
