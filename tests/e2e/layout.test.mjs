// How the page fits a 1,280 x 800 window and tells what it knows: the start
// screen's cards, the help panel, the threshold plot on the slider, the media
// summary side by side (sizes written readably), and the buttons that need a desktop where there is
// none (no file manager on the search path, no session bus, no window).
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeAuthSettings, makeClips, startApp, launchBrowser, openPage} from './page-support.mjs';

let box, app, browser, page, src;
const STAMP = /\d{4}-\d\d-\d\d \d\d:\d\d/;

before(async () => {
  box = makeSandbox('ostrel-layout-');
  writeAuthSettings(box, {required: false});
  src = path.join(box.home, 'takes');
  makeClips(src, [['bars', 2], ['smpte', 2], ['fractal', 1]]);
  // A search path with the media tools and nothing else.
  const bin = path.join(box.root, 'bin');
  fs.mkdirSync(bin);
  for (const tool of ['ffmpeg', 'ffprobe']) {
    fs.symlinkSync(execFileSync('sh', ['-c', `command -v ${tool}`]).toString().trim(), path.join(bin, tool));
  }
  app = await startApp(box, {PATH: bin, DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(box.root, 'no-bus')}`});
  browser = await launchBrowser();
  page = await openPage(browser, app.url, {width: 1280, height: 800});
});

after(async () => {
  await browser?.close();
  await app?.stop();
  box?.cleanup();
});

const rect = loc => loc.evaluate(e => { const r = e.getBoundingClientRect(); return {x: r.x, y: r.y, w: r.width, h: r.height}; });
// Waits for the notice of a finished re-grouping, then clears the notices.
const regrouped = async re => {
  await page.locator('.toast.ok', {hasText: re}).first().waitFor({timeout: 15000});
  await page.evaluate(() => document.querySelectorAll('.toast').forEach(t => t.remove()));
};
const errorToast = async re => {
  const t = page.locator('.toast.error').last();
  await t.waitFor();
  assert.match(await t.textContent(), re);
  await page.evaluate(() => document.querySelectorAll('.toast').forEach(t => t.remove()));
};

test('without a dialog the folder button says so; analysis shows its time in the header', async () => {
  await page.waitForSelector('.pempty');
  await page.click('.newproj .btn >> text=选择文件夹…');
  await page.waitForFunction(() => document.querySelector('.newproj .err').textContent.length > 0);
  assert.match(await page.textContent('.newproj .err'), /无法打开选择文件夹的对话框/);
  await page.fill('.newproj .path', src);
  await page.click('.newproj .btn.primary');
  await page.waitForSelector('.board-empty .btn.primary');
  await page.click('.board-empty .btn.primary');
  await page.waitForSelector('.group .clip', {timeout: 90000});
  const sub = await page.textContent('.bsub');
  assert.match(sub, new RegExp(`上次分析：${STAMP.source}`));
  assert.match(sub, /上次扫描：从未/);
});

test('the threshold plot puts a threshold at the slider thumb\'s x, and the bar keeps its height', async () => {
  await page.waitForSelector('.th-plot path.th-line');
  const slider = page.locator('.th-slider');
  const s = await rect(slider);
  const plot = await rect(page.locator('.th-plot'));
  assert.ok(Math.abs(plot.x - s.x) < 1 && Math.abs(plot.w - s.w) < 1, `plot ${JSON.stringify(plot)} slider ${JSON.stringify(s)}`);
  // The suggestion's mark under the slider and its line in the plot.
  const mark = await rect(page.locator('.th-mark'));
  const sug = await rect(page.locator('.th-plot .th-sug'));
  assert.ok(Math.abs(mark.x + mark.w / 2 - (sug.x + sug.w / 2)) <= 2, `mark ${mark.x + mark.w / 2}, plot ${sug.x + sug.w / 2}`);

  // The thumb is put far away, then the slider is clicked at the plot's x
  // of the suggestion: the browser centres the thumb there, and the value
  // it reads off is the suggestion, within a few pixels.
  const {min, max, suggested} = await page.evaluate(() => {
    const el = document.querySelector('.th-slider');
    const [lo, hi] = [+el.min, +el.max];
    const sug = +document.querySelector('.th-mark').title.replace(/[^\d.-]/g, '');  // may be below 0
    el.value = String(sug - lo > hi - sug ? lo : hi);
    return {min: lo, max: hi, suggested: sug};
  });
  const barBefore = await rect(page.locator('.btools'));
  const hidden = await page.locator('.th-suggest').evaluate(e => getComputedStyle(e).visibility);
  await page.mouse.click(sug.x + sug.w / 2, s.y + s.h / 2);
  const got = +await slider.inputValue();
  const offPx = Math.abs(got - suggested) / (max - min) * s.w;
  assert.ok(offPx <= 3, `clicked at the plot's ${suggested}, slider reads ${got} (${offPx.toFixed(1)} px away)`);
  await regrouped(/已按阈值/);

  // Far from the suggestion "用建议值" shows; the bar is as high as before.
  assert.equal(hidden, 'hidden');
  await slider.fill(String(max));
  await regrouped(new RegExp(`已按阈值 ${max.toFixed(3).replace('.', '\\.')}`));
  assert.equal(await page.locator('.th-suggest').evaluate(e => getComputedStyle(e).visibility), 'visible');
  const barAfter = await rect(page.locator('.btools'));
  assert.equal(barAfter.h, barBefore.h);
  // The current threshold's line in the plot sits on the thumb at the far right.
  const cur = await rect(page.locator('.th-plot .th-cur'));
  assert.ok(Math.abs(cur.x + cur.w / 2 - (s.x + s.w - 7)) <= 2, `line at ${cur.x}, slider ends at ${s.x + s.w}`);
});

test('the help panel fits the window and scrolls when the window is smaller', async () => {
  await page.keyboard.press('?');
  const body = page.locator('.modal.help .mbody');
  await body.waitFor();
  const fit = () => page.evaluate(() => {
    const m = document.querySelector('.modal.help');
    const b = m.querySelector('.mbody');
    const last = [...b.querySelectorAll('p')].pop().getBoundingClientRect();
    const r = m.getBoundingClientRect();
    const br = b.getBoundingClientRect();
    return {top: r.top, bottom: r.bottom, height: innerHeight, scrolls: b.scrollHeight > b.clientHeight + 1,
      lastShown: last.bottom <= br.bottom + 0.5, body: br, lastBottom: last.bottom};
  });
  let f = await fit();
  assert.ok(f.top >= 0 && f.bottom <= f.height, JSON.stringify(f));
  assert.ok(!f.scrolls && f.lastShown, `at 1280 x 800 everything shows: ${JSON.stringify(f)}`);

  await page.setViewportSize({width: 1280, height: 480});
  f = await fit();
  assert.ok(f.top >= 0 && f.bottom <= f.height, JSON.stringify(f));
  assert.ok(f.scrolls && !f.lastShown, JSON.stringify(f));
  await body.evaluate(b => { b.scrollTop = b.scrollHeight; });
  f = await fit();
  assert.ok(f.lastShown, `scrolled to the end: ${JSON.stringify(f)}`);
  assert.ok(await page.locator('.modal.help .mactions .btn').isVisible());
  await page.setViewportSize({width: 1280, height: 800});
  await page.keyboard.press('Escape');
  await page.waitForSelector('.modal.help', {state: 'detached'});
});

test('the compare view lists bit rate and date in one order for both clips', async () => {
  const clips = page.locator('.clip');
  await clips.nth(0).locator('.cname').click();
  await clips.nth(1).locator('.cname').click({modifiers: ['Control']});
  await page.keyboard.press('c');
  await page.waitForSelector('.compare .infobox >> nth=1 >> table.info');
  const tables = await page.locator('.compare table.info').evaluateAll(ts => ts.map(t =>
    [...t.querySelectorAll('tr')].map(r => [r.querySelector('th').textContent, r.querySelector('td').textContent])));
  assert.equal(tables.length, 2);
  const keys = tables.map(t => t.map(([k]) => k));
  assert.deepEqual(keys[0], keys[1]);
  assert.deepEqual(keys[0], ['文件名', '分辨率', '时长(秒)', '帧率', '码率(kbps)', '视频编码', '音频编码', '文件大小', '修改时间', '路径']);
  for (const t of tables) {
    const row = Object.fromEntries(t);
    assert.ok(+row['码率(kbps)'] > 0, JSON.stringify(row));
    assert.match(row['修改时间'], STAMP);
    // A clip of a few dozen KB is told in KB, not as "0 MB".
    assert.match(row['文件大小'], /^\d+(\.\d)? KB$/, JSON.stringify(row));
  }
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
});

test('without a file manager the library button says so', async () => {
  await page.click('.bactions .btn >> text=打开素材库');
  await errorToast(/无法打开文件管理器.*takes/);
});

test('the start screen cards tell clips, groups and the last analysis, and their buttons fit', async () => {
  const groups = await page.locator('.group').count();
  await page.click('.bhead .btn.ghost');
  await page.waitForSelector('.pcard');
  // A second project, never analysed.
  fs.mkdirSync(path.join(box.home, 'later'));
  await page.fill('.newproj .path', path.join(box.home, 'later'));
  await page.click('.newproj .btn.primary');
  await page.waitForSelector('.board-empty');
  await page.click('.bhead .btn.ghost');
  await page.waitForFunction(() => document.querySelectorAll('.pcard').length === 2);

  const done = page.locator('.pcard', {hasText: 'takes'});
  assert.equal(await done.locator('.pcounts').textContent(), `5 个素材 · ${groups} 组`);
  assert.match(await done.textContent(), new RegExp(`上次分析 ${STAMP.source}`));
  const fresh = page.locator('.pcard', {hasText: 'later'});
  assert.equal(await fresh.locator('.pcounts').textContent(), '还没有分析');
  assert.match(await fresh.textContent(), /上次分析 从未/);

  // Every card's buttons stay on one line inside the card, none wrapped.
  for (const card of await page.locator('.pcard').all()) {
    const c = await rect(card);
    const btns = await card.locator('.pacts .btn').evaluateAll(bs => bs.map(b => { const r = b.getBoundingClientRect(); return {t: b.textContent, y: r.y, h: r.height, right: r.right}; }));
    assert.equal(btns.length, 5);
    for (const b of btns) {
      assert.equal(b.y, btns[0].y, `${b.t} on another line: ${JSON.stringify(btns)}`);
      assert.equal(b.h, btns[0].h, `${b.t} wraps its text`);
      assert.ok(b.right <= c.x + c.w, `${b.t} leaves the card`);
    }
  }

  await done.locator('.btn >> text=显示文件夹').click();
  await errorToast(/无法打开文件管理器.*takes/);
  assert.deepEqual(page.errors, []);
});
