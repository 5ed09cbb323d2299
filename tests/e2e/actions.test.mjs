// Board actions that must do what they look like: the export dialog's
// text, the keys, select-all under a filter and bulk moves and picks that ask first,
// a new group placed beside its source, merging that names the kept name,
// figures that agree (plot, label, board, split), dragging from anywhere on
// a card, the navigator, the threshold bar of an exported board, and one
// notice for unreadable files.
import {test, before, after, beforeEach} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeAuthSettings, makeClip, makeClips, startApp, launchBrowser, openPage} from './page-support.mjs';

let box, app, browser, page, src;

before(async () => {
  box = makeSandbox();
  writeAuthSettings(box, {required: false});
  src = path.join(box.home, 'takes');
  makeClips(src, [['bars', 3], ['smpte', 3], ['fractal', 2], ['rgb', 2]]);
  // Takes 1 and 3 of a still picture of one length are the same file, which
  // an export writes once: this take lasts a little longer, so that every
  // clip here is a take of its own.
  makeClip(path.join(src, 'smpte_3.mp4'), 'smpte', {seconds: 2.7, offset: 0.9});
  app = await startApp(box);
  browser = await launchBrowser();
  page = await openPage(browser, app.url, {width: 1140, height: 760});
});

// Each test starts with no dialog open, no filter and no folded group,
// whatever the one before left.
beforeEach(async () => {
  if (!page) return;
  for (let i = 0; i < 5 && await page.locator('.modal').count(); i++) await page.keyboard.press('Escape');
  if (await page.locator('.filter').isVisible() && await page.inputValue('.filter')) await page.fill('.filter', '');
  while (await page.locator('.group.folded .gfold').count()) await page.locator('.group.folded .gfold').first().click();
  await page.evaluate(() => document.activeElement?.blur());
});

after(async () => {
  await browser?.close();
  await app?.stop();
  box?.cleanup();
});

const groups = () => page.locator('.group');
const arrangement = () => page.locator('.group').evaluateAll(gs => gs.map(g => [...g.querySelectorAll('.clip')].map(c => c.dataset.id)));
const names = () => page.locator('.gname').evaluateAll(ns => ns.map(n => n.value));
const selected = () => page.locator('.clip.sel').evaluateAll(cs => cs.map(c => c.dataset.id));
const visibleIds = () => page.locator('.group:not(.hide):not(.folded) .clip:not(.hide)').evaluateAll(cs => cs.map(c => c.dataset.id));
const toast = text => page.waitForSelector(`.toast >> text=${text}`);
const clip = id => page.locator(`.clip[data-id="${id}"]`);
// Re-grouping may ask before it undoes moves made by hand: go ahead.
async function regroupAnyway() {
  await page.evaluate(() => document.querySelectorAll('.toast').forEach(t => t.remove()));
  await page.waitForFunction(() => document.querySelector('.modal.confirm') ||
    [...document.querySelectorAll('.toast')].some(t => t.textContent.includes('重新分组')), null, {timeout: 20000});
  if (await page.locator('.modal.confirm').count()) await page.click('.modal.confirm .btn >> text=仍然重新分组');
  await toast('重新分组');
}

test('an analysed board; the export dialog prints no stray text', async () => {
  await page.waitForSelector('.pempty');
  await page.fill('.newproj .path', src);
  await page.click('.newproj .btn.primary');
  await page.click('.board-empty .btn.primary');
  await page.waitForSelector('.group .clip', {timeout: 120000});
  assert.ok(await groups().count() >= 3, 'the shots give several groups');
  await page.click('.bactions .btn.primary');
  await page.waitForSelector('.modal.export');
  const text = await page.textContent('.modal.export');
  assert.doesNotMatch(text, /null|undefined/);
  assert.equal(await page.locator('.modal.export .stale-note').count(), 0);
  await page.keyboard.press('Escape');
});

test('arrow keys move the focus among the clips, Enter previews, Space plays; the help lists them', async () => {
  const board = await arrangement();
  const order = board.flat();
  await clip(order[0]).locator('.cname').click();
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await selected(), [order[1]]);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), order[1]);
  await page.keyboard.press('ArrowLeft');
  assert.deepEqual(await selected(), [order[0]]);
  // Ctrl: the first clip of the next group, and back.
  await page.keyboard.press('Control+ArrowDown');
  assert.deepEqual(await selected(), [board[1][0]]);
  await page.keyboard.press('Control+ArrowDown');
  assert.deepEqual(await selected(), [board[2][0]]);
  await page.keyboard.press('Control+ArrowUp');
  assert.deepEqual(await selected(), [board[1][0]]);
  // Down from the first row of a group: a clip of the next group.
  await page.keyboard.press('ArrowDown');
  assert.ok(board[2].includes((await selected())[0]), `down from ${board[1][0]} gave ${await selected()}`);
  // Shift extends the selection.
  await page.keyboard.press('Shift+ArrowLeft');
  assert.equal((await selected()).length, 2);
  await page.keyboard.press('ArrowRight');
  const current = (await selected())[0];

  await page.keyboard.press('Enter');
  await page.waitForSelector('.modal.inspector video');
  assert.equal(await page.textContent('.modal.inspector h2'), current);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.modal.inspector', {state: 'detached'});
  await page.keyboard.press(' ');
  await page.waitForSelector(`.clip[data-id="${current}"].playing video.qplay`);
  await page.waitForFunction(id => { const v = document.querySelector(`.clip[data-id="${id}"] video.qplay`); return v && !v.paused; }, current);
  assert.equal(await page.locator('.modal').count(), 0, 'Space plays in the card');
  await page.keyboard.press(' ');
  await page.waitForSelector('video.qplay', {state: 'detached'});

  await page.keyboard.press('?');
  await page.waitForSelector('.modal.help');
  const help = await page.textContent('.modal.help');
  for (const key of ['← → ↑ ↓', 'Ctrl+↑ / Ctrl+↓', 'Enter', '空格']) assert.ok(help.includes(key), `help lists ${key}`);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
});

test('select-all takes what the filter and the folds show; moving or picking clips from several groups asks first', async () => {
  await page.click('.filter');
  await page.keyboard.type('smpte');
  await page.waitForSelector('.filterinfo >> text=3 个匹配');
  await page.locator('.clip:not(.hide) .cname').first().click();
  await page.keyboard.press('Control+a');
  assert.deepEqual((await selected()).sort(), ['smpte_1.mp4', 'smpte_2.mp4', 'smpte_3.mp4']);
  assert.match(await page.textContent('.selbar'), /已选 3 个/);

  // All ten selected, then filtered: the bar tells how many are out of view.
  await page.fill('.filter', '');
  await page.locator('.clip .cname').first().click();
  await page.keyboard.press('Control+a');
  assert.equal((await selected()).length, 10);
  await page.fill('.filter', 'bars');
  await page.waitForSelector('.filterinfo >> text=3 个匹配');
  await page.waitForSelector('.selbar .shidden >> text=其中 7 个不在视图中');
  const before = await arrangement();
  await page.locator('.clip:not(.hide)').first().focus();
  await page.keyboard.press('n');
  await page.waitForSelector('.modal.confirm >> text=移到一个新组');
  assert.match(await page.textContent('.modal.confirm .detail'), /来自 \d+ 个组，其中 7 个现在不在视图中/);
  await page.click('.modal.confirm .btn >> text=取消');
  assert.deepEqual(await arrangement(), before, 'nothing moved');
  // Picking them asks too.
  await page.keyboard.press('p');
  await page.waitForSelector('.modal.confirm >> text=标为选中的镜次');
  assert.match(await page.textContent('.modal.confirm .detail'), /来自 \d+ 个组，其中 7 个现在不在视图中/);
  await page.click('.modal.confirm .btn >> text=取消');
  assert.equal(await page.locator('.clip.is-pick').count(), 0, 'nothing picked');

  // Folded groups are left out too.
  await page.fill('.filter', '');
  await groups().nth(0).locator('.gfold').click();
  await page.locator('.group').nth(1).locator('.cname').first().click();
  await page.keyboard.press('Control+a');
  assert.deepEqual((await selected()).sort(), before.slice(1).flat().sort());
  await groups().nth(0).locator('.gfold').click();
  await page.keyboard.press('Escape');
});

test('N puts the new group right after the clip\'s group and shows it; merging tells which name is kept', async () => {
  const before = await arrangement();
  const from = before.findIndex(ids => ids.length > 1);
  const id = before[from].at(-1);
  await clip(id).locator('.cname').click();
  await page.keyboard.press('n');
  await toast('移到新组');
  const after = await arrangement();
  assert.deepEqual(after[from + 1], [id], `groups: ${JSON.stringify(after)}`);
  await page.waitForFunction(i => {
    const s = document.querySelector('.bscroll').getBoundingClientRect();
    const g = document.querySelectorAll('.group')[i].getBoundingClientRect();
    return g.top >= s.top - 2 && g.bottom <= s.bottom + 2;
  }, from + 1);
  await page.keyboard.press('Control+z');
  await page.waitForFunction(b => JSON.stringify([...document.querySelectorAll('.group')].map(g => [...g.querySelectorAll('.clip')].map(c => c.dataset.id))) === b,
    JSON.stringify(before));

  await groups().nth(0).locator('.gname').fill('晴空');
  await groups().nth(0).locator('.gnote').fill('早上拍的');
  await groups().nth(1).locator('.gname').fill('暗云');
  await groups().nth(1).locator('.gnote').fill('傍晚拍的');
  await groups().nth(1).locator('.gprompt').fill('乌云压城');
  await page.keyboard.press('Tab');
  await clip(before[0][0]).locator('.cname').click();
  await clip(before[1][0]).locator('.cname').click({modifiers: ['Control']});
  await page.click('.selbar .smerge');
  await page.waitForSelector('.modal.merge');
  assert.deepEqual(await page.locator('.modal.merge .mg-names label').allTextContents(), ['晴空', '暗云']);
  assert.ok(await page.isChecked('.modal.merge input[value="晴空"]'), 'the first name by default');
  await page.check('.modal.merge input[value="暗云"]');
  await page.click('.modal.merge .mactions .btn.primary');
  await toast('不再使用“晴空”');
  assert.equal(await groups().count(), before.length - 1);
  assert.equal((await names())[0], '暗云');
  assert.equal(await groups().nth(0).locator('.gnote').inputValue(), '早上拍的\n傍晚拍的');
  assert.equal(await groups().nth(0).locator('.gprompt').inputValue(), '乌云压城');
  assert.deepEqual((await arrangement())[0], [...before[0], ...before[1]]);
});

// The group count the merge values give at t, as the backend cuts them.
const countAt = (merges, t) => merges.filter(m => typeof m === 'number' && m >= t).length;

test('the label tells the board\'s own count; the plot names the threshold and count a click gives', async () => {
  const label = () => page.textContent('.th-value');
  // The board was grouped at the suggestion.
  const {merges, suggested: t} = await page.evaluate(() => window.api.threshold_merges());
  const at = merges.length + 1 - countAt(merges, t);
  // Two clips moved to groups of their own by hand (besides the merge above):
  // the board has other groups than the threshold gives.
  const board = await arrangement();
  const from = board.filter(ids => ids.length > 1).slice(0, 2).map(ids => ids[0]);
  for (const id of from) {
    await clip(id).locator('.cname').click();
    await page.keyboard.press('n');
  }
  await page.waitForFunction(n => document.querySelectorAll('.group').length === n, board.length + 2);
  const shown = board.length + 2;
  assert.notEqual(shown, at);
  assert.equal(await label(), `${t.toFixed(3)} · ${shown} 组（按阈值为 ${at} 组）`);

  // Every place on the plot: the tip's count is the count at the threshold it names.
  const tips = await page.evaluate(() => {
    const plot = document.querySelector('.th-plot'), tip = document.querySelector('.th-tip');
    const r = plot.getBoundingClientRect();
    const out = [];
    for (let x = Math.ceil(r.left) + 1; x < r.right - 1; x++) {
      plot.dispatchEvent(new MouseEvent('mousemove', {clientX: x, clientY: r.top + r.height / 2, bubbles: true}));
      const m = /^(-?\d+\.\d{3}) → (\d+) 组/.exec(tip.textContent);
      if (m) out.push({x, t: Number(m[1]), n: Number(m[2])});
    }
    return out;
  });
  assert.ok(tips.length > 100, `${tips.length} places`);
  for (const {t: tt, n} of tips) assert.equal(n, merges.length + 1 - countAt(merges, tt), `tip at ${tt}`);
  // A click where the count changes: the board and the label agree with the tip.
  const pick = tips.find((p, i) => i > 0 && p.n !== tips[i - 1].n && p.n > 1) || tips[tips.length >> 1];
  const box0 = await page.locator('.th-plot').boundingBox();
  await page.mouse.click(pick.x, box0.y + box0.height / 2);
  await regroupAnyway();
  assert.equal(await label(), `${pick.t.toFixed(3)} · ${pick.n} 组`);
  assert.equal(await groups().count(), pick.n);
});

test('a split is never looser than the board', async () => {
  // Every clip alone at the strictest threshold; two takes joined by hand.
  const groupOf = async id => (await arrangement()).findIndex(ids => ids.includes(id));
  await page.locator('.th-slider').fill('1');
  await regroupAnyway();
  // The slider's top: just above the highest merge.
  const boardAt = Number(/^(-?\d+\.\d+)/.exec(await page.textContent('.th-value'))[1]);
  assert.notEqual(await groupOf('bars_1.mp4'), await groupOf('bars_2.mp4'));
  // Dragged onto the navigator's entry of the other take's group.
  await clip('bars_2.mp4').scrollIntoViewIfNeeded();
  const a = await clip('bars_2.mp4').locator('.thumb').boundingBox();
  const b = await page.locator('.nav-item').nth(await groupOf('bars_1.mp4')).boundingBox();
  await page.mouse.move(a.x + 10, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, {steps: 8});
  await page.mouse.up();
  const joined = await groupOf('bars_1.mp4');
  assert.equal(joined, await groupOf('bars_2.mp4'));
  await groups().nth(joined).locator('.gsplit').click();
  const note = await toast('拆成 2 组');
  const t = Number(/阈值 (-?\d+\.\d+)/.exec(await note.textContent())[1]);
  assert.ok(t >= boardAt, `split at ${t}, looser than the board's ${boardAt}`);
  assert.notEqual(await groupOf('bars_1.mp4'), await groupOf('bars_2.mp4'));
});

test('undoing a re-grouping brings back its threshold, also after a reload', async () => {
  const label = () => page.textContent('.th-value');
  const before = await label();
  const board = await arrangement();
  await page.locator('.th-slider').fill('0.5');
  await regroupAnyway();
  assert.match(await label(), /^0\.500 · /);
  await page.keyboard.press('Control+z');
  await page.waitForFunction(t => document.querySelector('.th-value').textContent === t, before);
  await page.waitForSelector('.savemark.saved', {timeout: 10000});
  await page.reload();
  await page.waitForSelector('.group .clip');
  assert.deepEqual(await arrangement(), board);
  assert.equal(await label(), before);
});

test('the navigator highlights the group clicked, also one the board cannot scroll to the top', async () => {
  const n = await page.locator('.nav-item').count();
  await page.locator('.nav-item').nth(n - 1).click();
  await page.waitForFunction(() => document.querySelector('.bscroll').scrollTop > 0);
  await page.waitForTimeout(300);
  assert.deepEqual(await page.locator('.nav-item.cur').evaluateAll(es => es.map(e => e.dataset.key)),
    [await page.locator('.nav-item').nth(n - 1).getAttribute('data-key')]);
  await page.locator('.nav-item').first().click();
});

test('a drag can start on the play button of a compact card; a click there still previews', async () => {
  await page.keyboard.press('v');
  await page.waitForSelector('.board.compact');
  const before = await arrangement();
  const from = before.findIndex(ids => ids.length);
  const into = before.findIndex((ids, i) => i > from && ids.length);
  const moved = before[from][0];
  const thumb = clip(moved).locator('.thumb');
  await thumb.hover();
  const play = clip(moved).locator('.play');
  const p = await play.boundingBox();
  const to = await groups().nth(into).locator('.clip .thumb').first().boundingBox();
  await page.mouse.move(p.x + p.width / 2, p.y + p.height / 2);
  await page.mouse.down();
  await page.mouse.move(to.x + to.width - 4, to.y + to.height / 2, {steps: 8});
  await page.mouse.up();
  assert.ok((await arrangement())[into].includes(moved), `after the drag: ${JSON.stringify(await arrangement())}`);
  assert.equal(await page.locator('.modal').count(), 0, 'the drag played nothing');
  // Compact headers show the export name first.
  assert.match(await groups().nth(1).locator('.gname').getAttribute('placeholder'), /^组_2/);

  const other = (await arrangement()).flat().find(id => id !== moved);
  await clip(other).locator('.thumb').hover();
  await clip(other).locator('.play').click();
  await page.waitForSelector('.modal.inspector');
  assert.equal(await page.textContent('.modal.inspector h2'), other);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+z');
  await page.keyboard.press('v');
  await page.waitForSelector('.board:not(.compact)');
});

test('once every clip is exported the threshold bar says so, also after reopening', async () => {
  await page.click('.bactions .btn.primary');
  await page.click('.modal.export .mactions .btn.primary');
  await page.waitForSelector('.modal.export .okline', {timeout: 30000});
  await page.click('.modal.export .mactions .btn.primary');
  await page.waitForSelector('.th-value >> text=所有素材都已导出');
  assert.ok(await page.locator('.th-slider').isDisabled());
  await page.reload();
  await page.waitForSelector('.group .clip');
  await page.waitForSelector('.th-value >> text=所有素材都已导出');
  assert.ok(await page.locator('.th-slider').isDisabled());
  assert.match(await page.textContent('.th-plot'), /所有素材都已导出/);
});

test('files that cannot be read are told in one notice, updated by each scan', async () => {
  fs.writeFileSync(path.join(src, 'notes.mp4'), 'not a clip');
  fs.writeFileSync(path.join(src, 'broken.mov'), 'not a clip either');
  for (let i = 0; i < 2; i++) {
    await page.click('.bactions .btn >> text=扫描新增');
    await toast('没有发现新的视频');
  }
  assert.equal(await page.locator('.toast.failed-notice').count(), 1);
  assert.match(await page.textContent('.toast.failed-notice'), /有 2 个文件没能读取/);
  fs.unlinkSync(path.join(src, 'broken.mov'));
  await page.click('.bactions .btn >> text=扫描新增');
  await page.waitForSelector('.toast.failed-notice >> text=有 1 个文件没能读取');
  assert.equal(await page.locator('.toast.failed-notice').count(), 1);
  assert.deepEqual(page.errors, []);
});
