// The board at batch scale against the real application: explanations
// before the first analysis, duplicates, the compact view and the group
// navigator, moving, merging and splitting groups, re-grouping that keeps
// names, tells what it would undo and can keep what was arranged by hand,
// the filter, keys in text fields,
// undo across a trash, and the library's out-of-date mark.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeAuthSettings, makeClips, startApp, launchBrowser, openPage} from './page-support.mjs';

let box, app, browser, page, src;

before(async () => {
  box = makeSandbox();
  writeAuthSettings(box, {required: false});
  src = path.join(box.home, 'batch');
  makeClips(src, [['bars', 3], ['smpte', 3], ['fractal', 3], ['rgb', 2]]);
  fs.copyFileSync(path.join(src, 'bars_1.mp4'), path.join(src, 'bars_copy.mp4'));
  app = await startApp(box);
  browser = await launchBrowser();
  page = await openPage(browser, app.url, {width: 1140, height: 760});
});

after(async () => {
  await browser?.close();
  await app?.stop();
  box?.cleanup();
});

const groups = () => page.locator('.group');
const idsOf = i => groups().nth(i).locator('.clip').evaluateAll(cs => cs.map(c => c.dataset.id));
const arrangement = () => page.locator('.group').evaluateAll(gs => gs.map(g => [...g.querySelectorAll('.clip')].map(c => c.dataset.id)));
const names = () => page.locator('.gname').evaluateAll(ns => ns.map(n => n.value));
const groupWith = async id => (await arrangement()).findIndex(ids => ids.includes(id));
const toast = text => page.waitForSelector(`.toast >> text=${text}`);
async function dragTo(from, to) {
  const a = await from.boundingBox(), b = await to.boundingBox();
  await page.mouse.move(a.x + 10, a.y + a.height / 2);   // beside the play button
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, {steps: 8});
  await page.mouse.up();
}

test('before the first analysis, export and scan explain what to do', async () => {
  await page.waitForSelector('.pempty');
  await page.fill('.newproj .path', src);
  await page.click('.newproj .btn.primary');
  await page.waitForSelector('.board-empty h2');
  assert.match(await page.textContent('.bsub'), /12 个视频/);
  for (const label of ['导出…', '扫描新增']) {
    await page.click(`.bactions .btn >> text=${label}`);
    await page.waitForSelector('.modal >> text=还没有分析过');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', {state: 'detached'});
  }
  assert.equal(await groups().count(), 0, 'no group was made');
  assert.equal(await page.textContent('.board-empty h2'), '这个项目还没有分析');
});

test('analysis marks a copied clip and its original as the same', async () => {
  await page.click('.board-empty .btn.primary');
  await page.waitForSelector('.group .clip', {timeout: 120000});
  await page.waitForSelector('.clip[data-id="bars_copy.mp4"].is-dup');
  assert.equal(await page.textContent('.clip[data-id="bars_copy.mp4"] .b-dup'), '完全相同');
  assert.equal(await page.textContent('.clip[data-id="bars_1.mp4"] .b-dup'), '完全相同');
  // (Still shots such as the colour bars can give byte-identical takes too.)
  const same = await page.locator('.clip.is-dup').evaluateAll(cs => cs.filter(c => c.querySelector('.b-dup').textContent === '完全相同').map(c => c.dataset.id));
  assert.ok(same.includes('bars_1.mp4') && !same.includes('bars_2.mp4'), same.join());
  assert.ok(await groups().count() >= 4, 'the four shots give four groups or more');
});

test('the export dialog says that byte-identical copies are exported once', async () => {
  await page.click('.bactions .btn >> text=导出…');
  const note = await page.waitForSelector('.modal.export .copies-note');
  const copies = await page.locator('.clip.is-dup .b-dup >> text=完全相同').count();
  assert.ok(copies >= 2);
  assert.match(await note.textContent(), /^看板上有 \d+ 个素材的文件与另一个素材完全相同：完全相同的文件只导出一份/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.modal', {state: 'detached'});
});

test('the compare view of the pair shows the similarity and trashes one of them; undo still works', async () => {
  // An edit made before the trash stays undoable after it.
  await groups().nth(0).locator('.gname').fill('海边');
  await page.keyboard.press('Tab');
  await page.locator('.clip[data-id="bars_1.mp4"] .cname').click();
  await page.locator('.clip[data-id="bars_copy.mp4"] .cname').click({modifiers: ['Control']});
  await page.keyboard.press('c');
  await page.waitForSelector('.compare .cmpsim >> text=完全相同');
  await page.waitForSelector('.compare table.info >> nth=1');
  assert.equal(await page.locator('.compare tr.diff').count(), 0, 'identical files differ in nothing');
  await page.click('.compare .cmppair .btn.danger[title="bars_copy.mp4"]');
  await page.click('.modal.confirm .btn.danger');
  await page.waitForSelector('.clip[data-id="bars_copy.mp4"]', {state: 'detached'});
  await page.waitForSelector('.clip[data-id="bars_1.mp4"]:not(.is-dup)');
  await toast('不能撤销');
  await page.keyboard.press('Control+z');
  await toast('已撤销');
  assert.ok(!(await names()).includes('海边'), 'the name given before the trash was undone');
});

test('the navigator jumps to a group, takes dropped clips and folds groups', async () => {
  await page.keyboard.press('Escape');
  const n = await groups().count();
  assert.equal(await page.locator('.nav-item').count(), n);
  assert.equal(await page.locator('.nav-item[data-kind="unnamed"]').count(), n);
  // Jump.
  const target = n - 2;
  await page.locator('.nav-item').nth(target).click();
  await page.waitForFunction(i => {
    const s = document.querySelector('.bscroll').getBoundingClientRect();
    const g = document.querySelectorAll('.group')[i].getBoundingClientRect();
    return document.querySelector('.bscroll').scrollTop > 0 && g.top >= s.top - 2 && g.top < s.top + 60;
  }, target);
  await page.waitForFunction(i => document.querySelectorAll('.nav-item')[i].classList.contains('cur'), target);
  // Drop a clip of the first group onto the last group's entry.
  const moved = (await idsOf(0))[0];
  await page.locator('.nav-item').first().click();
  await dragTo(groups().nth(0).locator('.clip').first().locator('.thumb'), page.locator('.nav-item').nth(n - 1));
  assert.equal((await idsOf(n - 1)).at(-1), moved);
  // Fold and unfold.
  await groups().nth(1).locator('.gfold').click();
  assert.equal(await groups().nth(1).locator('.clips').isVisible(), false);
  assert.ok(await page.locator('.nav-item').nth(1).evaluate(e => e.classList.contains('folded')));
  await page.locator('.nav-item').nth(1).dblclick();
  assert.equal(await groups().nth(1).locator('.clips').isVisible(), true);
  await page.keyboard.press('Control+z');
  await page.waitForFunction(id => document.querySelector('.group .clip').dataset.id === id, moved);
});

test('the compact view shows thumbnails and badges only and is remembered', async () => {
  const before = await page.locator('.clip').first().boundingBox();
  await page.keyboard.press('v');
  await page.waitForSelector('.board.compact');
  const after = await page.locator('.clip').first().boundingBox();
  assert.ok(after.width < before.width * 0.7 && after.height < before.height * 0.6, `card ${JSON.stringify(before)} → ${JSON.stringify(after)}`);
  assert.equal(await page.locator('.clip .ctag >> visible=true').count(), 0, 'no tag fields');
  // A click on the thumbnail selects the clip.
  await page.locator('.clip').first().locator('.thumb').click();
  assert.equal(await page.locator('.clip .ctag >> visible=true').count(), 1, 'the selected clip shows its tag field');
  await page.reload();
  await page.waitForSelector('.board.compact .group .clip');
  await page.keyboard.press('v');
  await page.waitForSelector('.board:not(.compact)');
});

test('an edit made just before the page reloads is kept', async () => {
  await groups().nth(2).locator('.gnote').fill('最后一笔');
  await page.reload();
  await page.waitForSelector('.group .clip');
  assert.equal(await groups().nth(2).locator('.gnote').inputValue(), '最后一笔');
});

test('M moves the selected clip to a group found by name; merge and split', async () => {
  await groups().nth(1).locator('.gname').fill('天空');
  await page.keyboard.press('Tab');
  const id = (await idsOf(0))[0];
  await page.locator(`.clip[data-id="${id}"] .cname`).click();
  await page.keyboard.press('m');
  await page.waitForSelector('.modal.movemenu');
  await page.keyboard.type('天空');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.modal.movemenu', {state: 'detached'});
  assert.equal(await groupWith(id), 1);

  // Merge the groups of two selected clips.
  const n = await groups().count();
  const a = (await idsOf(1))[0], b = (await idsOf(2))[0];
  const size = (await idsOf(1)).length + (await idsOf(2)).length;
  await page.locator(`.clip[data-id="${a}"] .cname`).click();
  await page.locator(`.clip[data-id="${b}"] .cname`).click({modifiers: ['Control']});
  await page.click('.selbar .smerge');
  await page.waitForSelector('.modal.merge >> text=合并后的组名是“天空”');
  await page.click('.modal.merge .mactions .btn.primary');
  assert.equal(await groups().count(), n - 1);
  assert.equal((await idsOf(1)).length, size);
  assert.equal((await names())[1], '天空');

  // Split it again at a stricter threshold: the larger part keeps the name.
  await groups().nth(1).locator('.gsplit').click();
  await page.waitForFunction(k => document.querySelectorAll('.group').length > k, n - 1);
  const parts = await arrangement();
  const named = (await names()).indexOf('天空');
  assert.ok(named >= 0);
  assert.ok(parts[named].length >= Math.max(...parts.filter(p => parts.indexOf(p) !== named && (p.includes(a) || p.includes(b))).map(p => p.length)));
});

// The groups the user arranged by hand (from the backend's board) and what
// a new arrangement did to them: clips no longer with the rest of their
// group, clips that joined one.
async function handGroups() {
  await page.waitForSelector('.savemark.saved', {timeout: 10000});
  const p = await page.evaluate(() => window.api.current_payload());
  return p.groups.filter(g => g.hand).map(g => g.items.map(it => it.id));
}
function undone(hand, after) {
  let groups = 0, leave = 0, join = 0;
  for (const ids of hand) {
    const home = after.map(g => g.filter(id => ids.includes(id)).length);
    const most = Math.max(...home), at = home.indexOf(most);
    const out = ids.length - most, inn = after[at].filter(id => !ids.includes(id)).length;
    if (out || inn) { groups++; leave += out; join += inn; }
  }
  return {groups, leave, join};
}
const numbersIn = text => {
  const m = /手动调整过的 (\d+) 个组会被改动：(?:(\d+) 个素材不再和组里其余的素材在一起)?(?:，)?(?:另有 (\d+) 个素材会并入这些组)?。/.exec(text);
  return m && {groups: +m[1], leave: +(m[2] || 0), join: +(m[3] || 0)};
};

test('a new threshold tells what it would undo, can keep what was arranged by hand, and never goes back without a word', async () => {
  const before = await arrangement();
  const slider = page.locator('.th-slider');
  const label = () => page.textContent('.th-value');
  const shown = await label();
  const t = Number(await slider.inputValue());
  const hand = await handGroups();
  assert.ok(hand.length >= 2, `groups arranged by hand: ${JSON.stringify(hand)}`);

  // Kept as it is: the slider goes back to the board's threshold and says so.
  await slider.fill(String(t + 0.005));
  const ask = await page.waitForSelector('.modal.regroup');
  const told = numbersIn(await ask.textContent());
  assert.ok(told && told.groups > 0, await ask.textContent());
  await page.click('.modal.regroup .btn >> text=保留看板');
  await toast('看板没有改变');
  assert.equal(await label(), shown);
  assert.equal(Number(await slider.inputValue()), t);
  assert.deepEqual(await arrangement(), before);

  // Keeping the hand work: every group arranged by hand stays as it was,
  // named as it was; the other clips are grouped again.
  await slider.fill(String(t + 0.005));
  await page.click('.modal.regroup .btn >> text=保留手动调整');
  await toast('保留了');
  const kept = await arrangement();
  for (const ids of hand) assert.ok(kept.some(g => JSON.stringify(g) === JSON.stringify(ids)), `${ids} kept in ${JSON.stringify(kept)}`);
  assert.ok((await names()).includes('天空'));
  assert.deepEqual(kept.flat().sort(), before.flat().sort(), 'no clip lost');
  await page.reload();
  await page.waitForSelector('.group .clip');
  assert.deepEqual(await arrangement(), kept, 'the backend holds it');
  assert.match(await label(), new RegExp(`^${(t + 0.005).toFixed(3)} · `), 'and its threshold');

  // Everything again: the question told the true numbers of what happened.
  await slider.fill(String(t));
  const again = numbersIn(await (await page.waitForSelector('.modal.regroup')).textContent());
  await page.click('.modal.regroup .btn >> text=仍然重新分组');
  await toast('重新分组');
  assert.deepEqual(again, undone(hand, await arrangement()));
  assert.ok((await names()).includes('天空'), `names: ${await names()}`);
  await page.keyboard.press('Control+z');
  await page.waitForFunction(b => JSON.stringify([...document.querySelectorAll('.group')].map(g => [...g.querySelectorAll('.clip')].map(c => c.dataset.id))) === b,
    JSON.stringify(kept));
});

test('the filter matches group names and Esc clears it', async () => {
  await page.click('.filter');
  await page.keyboard.type('天空');
  // The filter applies after a short pause in typing.
  await page.waitForFunction(() => document.querySelectorAll('.group:not(.hide)').length === 1);
  const g = page.locator('.group:not(.hide)');
  assert.equal(await g.locator('.clip:not(.hide)').count(), await g.locator('.clip').count(), 'a matching group shows all its clips');
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue('.filter'), '');
  assert.equal(await page.locator('.group.hide, .clip.hide').count(), 0);
  // Which groups and in which order: the board's own order is kept.
  const board = await arrangement();
  await page.selectOption('.gonly', 'unnamed');
  assert.ok(!(await names()).includes('天空'));
  assert.equal(await groups().count(), board.length - 1);
  await page.selectOption('.gonly', '');
  await page.selectOption('.gsort', 'size');
  const sizes = (await arrangement()).map(ids => ids.length);
  assert.deepEqual(sizes, [...sizes].sort((a, b) => b - a));
  assert.equal(await page.locator('.nav-item .nav-count').first().textContent(), String(sizes[0]));
  await page.selectOption('.gsort', 'board');
  assert.deepEqual(await arrangement(), board);
});

test('single-key shortcuts type into a focused text field and do nothing else', async () => {
  const thumb = groups().nth(0).locator('.clip').first().locator('.thumb');
  const box0 = await thumb.boundingBox();
  await page.mouse.move(box0.x + 5, box0.y + box0.height / 2);
  const field = groups().nth(1).locator('.clip').first().locator('.ctag');
  await field.focus();
  await page.keyboard.type('fmvg');
  assert.equal(await field.inputValue(), 'fmvg');
  assert.equal(await page.locator('.modal').count(), 0);
  assert.equal(await page.locator('.board.compact').count(), 0);
  assert.equal(await page.locator('.toast >> text=设为封面').count(), 0);
  await field.fill('');
  await page.keyboard.press('Escape');
});

test('renaming an exported group marks it out of date; the export dialog opens on incremental', async () => {
  await page.click('.bactions .btn.primary');
  await page.waitForSelector('.modal.export');
  assert.ok(await page.isChecked('.modal.export input[value="apply"]'));
  await page.click('.modal.export .mactions .btn.primary');
  await page.waitForSelector('.modal.export .okline', {timeout: 20000});
  await page.click('.modal.export .mactions .btn.primary');
  await page.waitForSelector('.clip.is-done');
  assert.equal(await page.locator('.gstale >> visible=true').count(), 0);

  const i = (await names()).indexOf('天空');
  await groups().nth(i).locator('.gname').fill('黄昏');
  await page.keyboard.press('Tab');
  await page.waitForSelector('.group.stale .gstale');
  assert.equal(await page.locator('.nav-item[data-kind="stale"]').count(), 1);

  await page.click('.bactions .btn.primary');
  await page.waitForSelector('.modal.export .stale-note');
  assert.ok(await page.isChecked('.modal.export input[value="apply"]'));
  await page.check('.modal.export input[value="apply_full"]');
  await page.keyboard.press('Escape');
  await page.click('.bactions .btn.primary');
  await page.waitForSelector('.modal.export');
  assert.ok(await page.isChecked('.modal.export input[value="apply"]'), 'a full rebuild is not remembered');
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});
