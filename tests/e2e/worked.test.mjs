// A board worked on over several sittings: what it keeps when the
// application starts again (its threshold, the way of the last export), the
// notice of unread files that belongs to its project, the threshold bar
// (its span, its axis, its whole label), the compact view naming every
// group and clip, empty groups, undo across a scan, moving clips to the
// groups most alike, merging groups chosen in the list, and compare views
// shaped like portrait clips.
import {test, before, after, beforeEach} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeAuthSettings, makeClip, makeClips, startApp, launchBrowser, openPage} from './page-support.mjs';

let box, app, browser, page, src, other;
const PORTRAIT = 'rgbtestsrc=size=90x160:rate=10';

before(async () => {
  box = makeSandbox();
  writeAuthSettings(box, {required: false});
  src = path.join(box.home, '素材');
  makeClips(src, [['bars', 3], ['smpte', 3], ['fractal', 2]]);
  for (let t = 1; t <= 3; t++) makeClip(path.join(src, `tall_${t}.mp4`), PORTRAIT, {seconds: 2 + (t % 2) * 0.5, offset: t * 0.3});
  fs.writeFileSync(path.join(src, 'broken.mp4'), 'no video in here');
  other = path.join(box.home, '别的');
  makeClips(other, [['life', 2]]);
  app = await startApp(box);
  browser = await launchBrowser();
  page = await openPage(browser, app.url, {width: 1140, height: 760});
});

beforeEach(async () => {
  if (!page) return;
  for (let i = 0; i < 5 && await page.locator('.modal').count(); i++) await page.keyboard.press('Escape');
  await page.evaluate(() => document.activeElement?.blur());
});

after(async () => {
  await browser?.close();
  await app?.stop();
  box?.cleanup();
});

const arrangement = () => page.locator('.group').evaluateAll(gs => gs.map(g => [...g.querySelectorAll('.clip')].map(c => c.dataset.id)));
const toast = text => page.waitForSelector(`.toast >> text=${text}`);
const clip = id => page.locator(`.clip[data-id="${id}"]`);
const label = () => page.textContent('.th-value');
const groupsAt = (merges, t) => merges.length + 1 - merges.filter(m => typeof m === 'number' && m >= t).length;
// A group's name as the lists show it: its name, else its export name.
const labelOf = i => page.locator('.group').nth(i).locator('.gname').evaluate((n, k) => n.value || `组_${k + 1}`, i);
const clearNotices = () => page.evaluate(() => document.querySelectorAll('.toast:not(.failed-notice)').forEach(t => t.remove()));

// The application started again on the same data folder, the page opened anew.
async function restart() {
  await app.stop();
  app = await startApp(box);
  await page.goto(app.url);
  await page.waitForSelector('.group .clip');
}

async function openProject(folder) {
  await page.click('.bhead .btn.ghost');   // back to the projects
  await page.waitForSelector('.newproj .path');
  await page.fill('.newproj .path', folder);
  await page.click('.newproj .btn.primary');
  await page.waitForSelector('.board .bsub');
}

test('the notice of files that could not be read belongs to its project', async () => {
  await page.waitForSelector('.pempty');
  await page.fill('.newproj .path', src);
  await page.click('.newproj .btn.primary');
  await page.click('.board-empty .btn.primary');
  await page.waitForSelector('.group .clip', {timeout: 120000});
  const notice = '.toast.failed-notice';
  await page.waitForSelector(`${notice} >> text=有 1 个文件没能读取`);

  // Another project: the notice does not follow.
  await openProject(other);
  await page.waitForSelector('.board-empty, .group');
  assert.equal(await page.locator(notice).count(), 0, 'no notice in the other project');
  await page.click('.board-empty .btn.primary');
  await page.waitForSelector('.group .clip', {timeout: 60000});
  assert.equal(await page.locator(notice).count(), 0, 'its analysis read every file');

  // Back in the first project: its notice, with its file.
  await page.click('.bhead .btn.ghost');
  await page.waitForSelector('.pcard');
  assert.equal(await page.locator(notice).count(), 0, 'not on the project list');
  await page.locator('.pcard').filter({has: page.locator('.pname', {hasText: /^素材$/})}).locator('.btn.primary').click();
  await page.waitForSelector(`${notice} >> text=有 1 个文件没能读取`);
  await page.click(`${notice} .view`);
  assert.match(await page.textContent('.modal.failed'), /broken\.mp4/);
  await page.keyboard.press('Escape');
});

test('the slider spans where the groups change, with axis values and its label whole', async () => {
  await page.waitForSelector('.th-plot path.th-line');
  const {merges, suggested} = await page.evaluate(() => window.api.threshold_merges());
  const slider = page.locator('.th-slider');
  const [min, max] = [Number(await slider.getAttribute('min')), Number(await slider.getAttribute('max'))];
  // Not down into the tail where the last groups join: at the lowest
  // threshold there are still about half as many groups as suggested.
  const g = groupsAt(merges, suggested);
  assert.ok(groupsAt(merges, min) >= Math.ceil(g / 2), `${groupsAt(merges, min)} groups at ${min}, ${g} suggested`);
  // At the highest threshold only takes that are the same picture stay together.
  assert.ok(merges.filter(m => typeof m === 'number' && m >= max).every(m => m >= 1 - 1e-9), `max ${max}: ${merges}`);
  assert.ok(max <= Math.max(...merges) + 0.03 + 1e-9, `max ${max}`);
  // The axis names thresholds along the slider, in order, each at its place.
  const ticks = await page.locator('.th-plot .th-tickv').evaluateAll(ts => ts.map(t => ({v: Number(t.textContent), x: t.getBoundingClientRect().x})));
  assert.ok(ticks.length >= 3, JSON.stringify(ticks));
  for (let i = 1; i < ticks.length; i++) assert.ok(ticks[i].v > ticks[i - 1].v && ticks[i].x > ticks[i - 1].x, JSON.stringify(ticks));
  assert.ok(ticks[0].v >= min - 1e-9 && ticks.at(-1).v <= max + 1e-9);

  // A group of its own by hand: the label tells both counts, whole.
  const first = (await arrangement()).find(ids => ids.length > 1)[0];
  await clip(first).locator('.thumb').click();
  await page.keyboard.press('n');
  await page.waitForFunction(() => /按阈值为/.test(document.querySelector('.th-value').textContent));
  const fit = await page.locator('.th-value').evaluate(e => {
    const r = e.getBoundingClientRect(), bar = e.closest('.th-col').getBoundingClientRect();
    return {cut: e.scrollWidth > e.clientWidth + 1, inside: r.right <= bar.right + 1 && r.left >= bar.left - 1};
  });
  assert.deepEqual(fit, {cut: false, inside: true}, await label());
  await page.keyboard.press('Control+z');
});

test('an empty group made with G is unnamed and does not count as a group of the board', async () => {
  const count = async () => Number(/(\d+) 组/.exec(await page.textContent('.bsub'))[1]);
  const before = await count();
  await page.keyboard.press('g');
  await page.waitForSelector('.group.empty');
  // The key makes the group and leaves its name to the user.
  assert.equal(await page.locator('.group.empty .gname').inputValue(), '');
  await page.keyboard.press('Escape');
  assert.equal(await count(), before);
  assert.match(await page.textContent('.bsub'), /另有 1 个空组/);
  assert.match(await label(), new RegExp(`· ${before} 组`));
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Control+z');
  await page.waitForSelector('.group.empty', {state: 'detached'});
});

test('the compact view names every group whole and the clip under the pointer in full', async () => {
  const longName = '蓝色纸杯 俯拍 第二版（慢推）';
  await page.locator('.group').nth(1).locator('.gname').fill(longName);
  await page.keyboard.press('Tab');
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('v');
  await page.waitForSelector('.board.compact');
  const cut = await page.locator('.gname').evaluateAll(ns => ns.filter(n => n.scrollWidth > n.clientWidth + 1).map(n => n.value || n.placeholder));
  assert.deepEqual(cut, [], 'group names cut');
  assert.equal(await page.locator('.gname').nth(1).inputValue(), longName);
  // Cards are thumbnails; the one under the pointer is named in full below.
  const id = (await arrangement())[2][0];
  await clip(id).locator('.thumb').hover();
  await page.waitForSelector('.hoverline:not([hidden])');
  assert.ok((await page.textContent('.hoverline')).startsWith(`${id} · `), await page.textContent('.hoverline'));
  assert.equal(await clip(id).locator('.thumb').getAttribute('title'), id);
  // A landscape take is a small card: many to a row.
  const w = (await clip('bars_1.mp4').boundingBox()).width;
  assert.ok(w <= 64, `a compact card ${w} px wide`);
  await page.mouse.move(5, 5);
  await page.keyboard.press('v');
  await page.waitForSelector('.board:not(.compact)');
});

test('the move menu shows covers and puts the groups most alike to the clip first', async () => {
  // A take of the fractal shot moved by hand into the bars' group: the
  // fractal group is the most alike to it, whatever the board's order.
  const board = await arrangement();
  const bars = board.findIndex(ids => ids.includes('bars_1.mp4'));
  await clip('fractal_1.mp4').locator('.thumb').click();
  await page.keyboard.press('m');
  await page.waitForSelector('.modal.movemenu');
  await page.keyboard.type(await labelOf(bars));
  await page.keyboard.press('Enter');
  await page.waitForSelector('.modal.movemenu', {state: 'detached'});
  await clip('fractal_1.mp4').locator('.thumb').click();
  await page.keyboard.press('m');
  await page.waitForSelector('.modal.movemenu .mv-note >> text=最相近的组排在前面');
  const entries = await page.locator('.mv-item').evaluateAll(es => es.map(e => ({name: e.querySelector('.mv-name').textContent,
    cover: e.querySelector('img.mv-cover')?.getAttribute('src') || '', own: !!e.querySelector('.mv-own')})));
  assert.equal(entries[0].name, '新建一组');
  const fractal = (await arrangement()).findIndex(ids => ids.includes('fractal_2.mp4'));
  const fractalName = await labelOf(fractal);
  assert.equal(entries[1].name, fractalName, JSON.stringify(entries.map(e => e.name)));
  assert.ok(entries.slice(1).every(e => /^sprites\/.+\?frame=\d+/.test(e.cover)), 'every group shows its cover');
  assert.ok(entries.at(-1).own, 'the clip\'s own group comes last');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.modal.movemenu', {state: 'detached'});
  assert.ok((await arrangement())[fractal].includes('fractal_1.mp4'));
});

test('groups chosen in the list merge into one, and undo parts them again', async () => {
  const before = await arrangement();
  const items = page.locator('.nav-item');
  await items.nth(1).click({modifiers: ['Control']});
  await items.nth(3).click({modifiers: ['Control']});
  await page.waitForSelector('.nav-chosen >> text=已选 2 组');
  await page.click('.nav-chosen .btn.primary');
  await page.click('.modal.merge .mactions .btn.primary');
  await page.waitForFunction(n => document.querySelectorAll('.group').length === n, before.length - 1);
  assert.deepEqual((await arrangement())[1], [...before[1], ...before[3]]);
  assert.equal(await page.locator('.nav-chosen').isVisible(), false);
  await page.keyboard.press('Control+z');
  await page.waitForFunction(b => JSON.stringify([...document.querySelectorAll('.group')].map(g => [...g.querySelectorAll('.clip')].map(c => c.dataset.id))) === b,
    JSON.stringify(before));
});

test('portrait clips fill the compare views', async () => {
  const shape = sel => page.locator(sel).evaluateAll(vs => vs.map(v => { const r = v.getBoundingClientRect(); return r.height / r.width; }));
  await clip('tall_1.mp4').locator('.thumb').click();
  await clip('tall_2.mp4').locator('.thumb').click({modifiers: ['Control']});
  await page.keyboard.press('c');
  await page.waitForSelector('.modal.compare video');
  for (const a of await shape('.modal.compare video')) assert.ok(Math.abs(a - 160 / 90) < 0.08, `a pane ${a.toFixed(2)} high for its width`);
  await page.keyboard.press('Escape');
  await clip('tall_3.mp4').locator('.thumb').click({modifiers: ['Control']});
  await page.keyboard.press('c');
  await page.waitForSelector('.gridcompare .gridpane >> nth=2');
  for (const a of await shape('.gridcompare video')) assert.ok(Math.abs(a - 160 / 90) < 0.08, `a cell ${a.toFixed(2)} high for its width`);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
});

test('edits made before a scan can still be undone after it', async () => {
  await page.locator('.group').first().locator('.gname').fill('扫描之前');
  await page.keyboard.press('Tab');
  await page.waitForSelector('.savemark.saved', {timeout: 10000});
  makeClip(path.join(src, 'smpte_9.mp4'), 'smptebars=size=160x90:rate=10', {seconds: 2});
  await page.click('.bactions .btn >> text=扫描新增');
  await toast('发现 1 个新视频');
  await page.waitForSelector('.clip[data-id="smpte_9.mp4"]');
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Control+z');
  await toast('已撤销');
  assert.notEqual(await page.locator('.group').first().locator('.gname').inputValue(), '扫描之前');
  assert.equal(await clip('smpte_9.mp4').count(), 1, 'the scanned clip stays on the board');
  await page.waitForSelector('.savemark.saved', {timeout: 10000});
  const held = (await page.evaluate(() => window.api.current_payload())).groups.flatMap(g => g.items.map(it => it.id));
  assert.ok(held.includes('smpte_9.mp4'));
});

test('the threshold and the way of the last export stay with the project when the application starts again', async () => {
  await clearNotices();
  const slider = page.locator('.th-slider');
  const t = Number(await slider.getAttribute('max')) - 0.01;
  await slider.fill(String(t));
  await page.waitForFunction(() => document.querySelector('.modal.regroup') ||
    [...document.querySelectorAll('.toast')].some(x => x.textContent.includes('已按阈值')));
  if (await page.locator('.modal.regroup').count()) await page.click('.modal.regroup .btn >> text=仍然重新分组');
  await toast('已按阈值');
  const shown = await label();
  assert.match(shown, new RegExp(`^${t.toFixed(3)} · `));
  await restart();
  assert.equal(await label(), shown);
  assert.equal(Number(await page.locator('.th-slider').inputValue()), t);

  // Moved into the library: the next export offers to move again, also
  // after another start.
  await page.click('.bactions .btn.primary');
  await page.waitForSelector('.modal.export');
  assert.ok(await page.isChecked('.modal.export input[value="copy"]'), 'copy the first time');
  await page.check('.modal.export input[value="move"]');
  await page.click('.modal.export .mactions .btn.primary');
  await page.waitForSelector('.modal.export .okline', {timeout: 30000});
  await page.click('.modal.export .mactions .btn.primary');
  await page.click('.bactions .btn.primary');
  await page.waitForSelector('.modal.export');
  assert.ok(await page.isChecked('.modal.export input[value="move"]'));
  await page.keyboard.press('Escape');
  await restart();
  await page.click('.bactions .btn.primary');
  await page.waitForSelector('.modal.export');
  assert.ok(await page.isChecked('.modal.export input[value="move"]'));
  assert.ok(await page.isChecked('.modal.export input[value="apply"]'), 'a full rebuild is chosen each time');
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});
