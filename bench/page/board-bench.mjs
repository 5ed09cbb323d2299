// Page benchmark: a project of 1,000 clips (state file and sprite sheets made
// here, no analysis) opened through the real application in chromium.
// Prints the time to open and render the board, frame times while scrolling
// through it, and the time one board edit takes to show. Figures only; it
// never fails on speed.
//
//   node bench/page/board-bench.mjs [clips=1000] [compact]   (OSTREL_BIN picks the binary)
//
// With `compact` the board is opened in its compact view; the window is
// 1,280 × 800 and the number of clips seen on the first screen is printed.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {execFileSync} from 'node:child_process';
import {makeSandbox, writeAuthSettings, makeClip, startApp, launchBrowser, openPage} from '../../tests/e2e/page-support.mjs';

const N = Number(process.argv[2] || 1000);
const COMPACT = process.argv[3] === 'compact';
const box = makeSandbox('ostrel-pagebench-');
let app, browser;

function stamp() {
  const d = new Date(), p = n => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

// Writes a registry with one project whose state holds N clips in groups of
// 1 to 12 clips, and a sprite sheet per clip (hard links to six sheets).
function makeProject() {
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

try {
  const {id, groups} = makeProject();
  app = await startApp(box);
  browser = await launchBrowser();
  const page = await openPage(browser, app.url, {width: 1280, height: 800});
  await page.evaluate(on => localStorage.setItem('ostrel.compact', on ? '1' : '0'), COMPACT);
  await page.reload();
  await page.waitForSelector('.pcard');
  // Main-thread work of the renderer (script, style, layout), from the
  // DevTools protocol: steadier than frame times on a busy machine.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map(m => [m.name, m.value]));
  const work = (a, b) => ({script: (b.ScriptDuration - a.ScriptDuration) * 1000, style: (b.RecalcStyleDuration - a.RecalcStyleDuration) * 1000,
    layout: (b.LayoutDuration - a.LayoutDuration) * 1000, task: (b.TaskDuration - a.TaskDuration) * 1000});
  const fmt = w => `script ${w.script.toFixed(0)} ms, style ${w.style.toFixed(0)} ms, layout ${w.layout.toFixed(0)} ms, all main-thread tasks ${w.task.toFixed(0)} ms`;

  // Backend alone: the open call (state read, payload built) as the page sees it.
  const backendMs = await page.evaluate(async pid => {
    const t0 = performance.now();
    await window.api.open_project(pid);
    return performance.now() - t0;
  }, id);

  // Click to the painted board (its first screen of cards in place).
  const mOpen0 = await metrics();
  const open = await page.evaluate(async () => {
    const t0 = performance.now();
    document.querySelector('.pcard .btn.primary').click();
    await new Promise(r => { const c = () => (document.querySelector('.clip') ? r() : requestAnimationFrame(c)); c(); });
    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    const sc = document.querySelector('.bscroll').getBoundingClientRect();
    const seen = [...document.querySelectorAll('.clip')].filter(c => { const r = c.getBoundingClientRect(); return r.width && r.top >= sc.top && r.bottom <= sc.bottom; }).length;
    return {ms: performance.now() - t0, cards: document.querySelectorAll('.clip').length, seen};
  });
  const openMs = open.ms;
  const openWork = work(mOpen0, await metrics());
  // Visible sprites loaded.
  const spritesMs = await page.evaluate(async () => {
    const t0 = performance.now();
    const vis = [...document.querySelectorAll('.clip .thumb')].filter(t => { const r = t.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; });
    await Promise.all(vis.map(t => new Promise(res => {
      const wait = () => { const m = /url\("?([^")]+)"?\)/.exec(t.style.backgroundImage); if (!m) return setTimeout(wait, 10); const i = new Image(); i.onload = i.onerror = res; i.src = m[1]; };
      wait();
    })));
    return performance.now() - t0;
  });

  // Scroll from top to bottom, one step per frame, recording frame times.
  const mScroll0 = await metrics();
  const scroll = await page.evaluate(async () => {
    const sc = document.querySelector('.bscroll');
    sc.scrollTop = 0;
    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    const step = 60, frames = [];
    let last = performance.now();
    const t0 = last;
    while (sc.scrollTop + sc.clientHeight < sc.scrollHeight - 1 && frames.length < 3000) {
      sc.scrollTop += step;
      await new Promise(r => requestAnimationFrame(r));
      const now = performance.now();
      frames.push(now - last);
      last = now;
    }
    const loaded = [...document.querySelectorAll('.clip .thumb')].filter(t => t.style.backgroundImage).length;
    return {frames, height: sc.scrollHeight, totalMs: performance.now() - t0, loaded, cards: document.querySelectorAll('.clip').length};
  });

  const scrollWork = work(mScroll0, await metrics());

  // One board edit (select a clip, move it to a new group) until painted.
  const mEdit0 = await metrics();
  const editMs = await page.evaluate(async () => {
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
  });
  const editWork = work(mEdit0, await metrics());
  const heap = await page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize / 1048576 : 0));
  const f = scroll.frames;
  console.log(`page benchmark: ${N} clips in ${groups} groups, ${COMPACT ? 'compact' : 'full'} view, 1280 × 800 (chromium headless, software rendering, ${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(1)})`);
  console.log(`  open_project call alone        ${backendMs.toFixed(0)} ms`);
  console.log(`  click to painted board          ${openMs.toFixed(0)} ms  (${open.cards} cards built for the first screen)`);
  console.log(`    page work: ${fmt(openWork)}`);
  console.log(`  clips wholly on the first screen ${open.seen}`);
  console.log(`  visible sprites loaded after    ${spritesMs.toFixed(0)} ms`);
  console.log(`  scroll ${scroll.height} px in ${f.length} frames: median ${pct(f, 50).toFixed(1)} ms, p95 ${pct(f, 95).toFixed(1)} ms, max ${Math.max(...f).toFixed(1)} ms, ${f.filter(x => x > 33.4).length} frames over 33 ms`);
  console.log(`    page work per frame: script ${(scrollWork.script / f.length).toFixed(1)} ms, style ${(scrollWork.style / f.length).toFixed(1)} ms, layout ${(scrollWork.layout / f.length).toFixed(1)} ms`);
  console.log(`  after scrolling to the end: ${scroll.cards} of ${N} cards built, ${scroll.loaded} sprite sheets requested`);
  console.log(`  one edit (move a clip to a new group) painted in ${editMs.toFixed(1)} ms`);
  console.log(`    page work: ${fmt(editWork)}`);
  console.log(`  JS heap ${heap.toFixed(1)} MB`);
  if (page.errors.length) console.log(`  page errors: ${page.errors.join('; ')}`);
} finally {
  await browser?.close();
  await app?.stop();
  box.cleanup();
}
