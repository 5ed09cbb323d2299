// The page in the application's own window (WebKitGTK), driven through
// WebKitWebDriver: start screen, a new project analysed into groups, a clip
// dragged to another group, the threshold, export, a group compared in the
// grid with a take picked, the trash, and an edit made just before the
// window closes.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeAuthSettings, makeClips, findFiles, recordProgress} from '../e2e/page-support.mjs';
import {openWindow} from './window-driver.mjs';

let box, w, src;
const FOLDER = '窗口 素材';

before(async () => {
  box = makeSandbox('ostrel-webkit-');
  writeAuthSettings(box, {required: false});
  src = path.join(box.home, FOLDER);
  makeClips(src, [['bars', 2], ['smpte', 2], ['fractal', 2]]);
  w = await openWindow(box);
});

after(async () => {
  if (w) {
    const errors = await w.run(() => window.__errors || []).catch(() => []);
    await w.close();
    assert.deepEqual(errors, [], 'no uncaught page errors');
  }
  box?.cleanup();
});

const count = css => w.run(sel => document.querySelectorAll(sel).length, css);
const text = css => w.run(sel => document.querySelector(sel)?.textContent ?? null, css);
const groupIds = () => w.run(() => [...document.querySelectorAll('.group')].map(g => [...g.querySelectorAll('.clip')].map(c => c.dataset.id)));
// Records uncaught errors and the progress texts the page shows from now on.
const watch = async () => {
  await w.run(() => {
    if (window.__errors) return;
    window.__errors = [];
    window.addEventListener('error', e => window.__errors.push(e.message));
  });
  await w.run(recordProgress);
};

test('the window shows the start screen, served by its own backend', async () => {
  assert.match(await w.url(), /^http:\/\/127\.0\.0\.1:\d+\/index\.html#token=/);
  await w.waitForSelector('.pempty');
  await watch();
  assert.deepEqual(await w.run(() => [innerWidth, innerHeight]), [1140, 860]);
});

test('a typed folder becomes a project and its analysis shows progress, then groups', async () => {
  await w.type('.newproj .path', src);
  await w.click('.newproj .btn.primary');
  await w.waitForSelector('.board-empty h2');
  assert.match(await text('.board-empty'), /文件夹里有 6 个视频/);
  await w.click('.board-empty .btn.primary');
  await w.waitForSelector('.group .clip', {timeout: 60000});
  const seen = await w.run(() => window.__progressSeen);
  assert.ok(seen.some(s => /^分析画面\|第 \d+ 个，共 6 个$/.test(s)), `progress seen: ${JSON.stringify(seen)}`);
  assert.equal(await count('.clip'), 6);
  assert.ok(await count('.group') >= 2);
  // Sprite sheets reach the cards through the media server.
  await w.waitFor(() => [...document.querySelectorAll('.clip .thumb')].some(t => t.style.backgroundImage.includes('sprites/')));
  await w.waitFor(() => document.querySelector('.th-plot path.th-line'));
});

test('a clip dragged with the mouse joins another group, and stays there after a reload', async () => {
  const before = await groupIds();
  const moved = before[0][0];
  const [from, to] = await w.run(() => [...document.querySelectorAll('.group')].slice(0, 2).map(g => {
    const r = g.querySelector('.clip .thumb').getBoundingClientRect();
    return {x: r.x, y: r.y, width: r.width};
  }));
  await w.drag(from.x + 20, from.y + 20, to.x + to.width - 10, to.y + 20);
  const after = await groupIds();
  const target = after.findIndex(ids => ids.includes(before[1][0]));
  assert.deepEqual(after[target].slice(0, 2), [before[1][0], moved], `groups after the drag: ${JSON.stringify(after)}`);
  await w.waitForSelector('.savemark.saved', {timeout: 10000});

  await w.refresh();
  await w.waitForSelector('.group .clip');
  await watch();
  const reloaded = await groupIds();
  assert.ok(reloaded.some(ids => ids[0] === before[1][0] && ids.includes(moved)), JSON.stringify(reloaded));
});

// Waits for `n` groups; a re-grouping that would undo the clip dragged by
// hand asks first, and the user goes ahead.
async function regroupedTo(n, what) {
  const asked = () => w.run(() => {
    const b = [...document.querySelectorAll('.modal.confirm .btn')].find(x => x.textContent.includes('仍然重新分组'));
    if (b) b.click();
    return !!b;
  });
  await w.waitFor(k => document.querySelectorAll('.group').length === k || !!document.querySelector('.modal.confirm'),
    {args: [n], timeout: 15000, what});
  if (await asked()) await w.waitFor(k => document.querySelectorAll('.group').length === k, {args: [n], timeout: 15000, what});
}

test('the threshold at its ends re-groups the clips, and undo brings the board back', async () => {
  const groups = await count('.group');
  const el = await w.find('.th-slider');
  await w.cmd('POST', `/element/${el}/click`, {});
  await w.press('\uE010');   // End: the highest threshold, every clip alone
  await regroupedTo(6, 'six groups');
  await w.run(() => document.querySelector('.th-slider').focus());
  // Home: the lowest threshold the slider offers, which joins takes of
  // several shots (the count the plot gives there).
  const atMin = await w.run(async () => {
    const min = +document.querySelector('.th-slider').min;
    const {merges} = await window.api.threshold_merges();
    return merges.length + 1 - merges.filter(m => typeof m === 'number' && m >= min).length;
  });
  assert.ok(atMin < groups, `${atMin} groups at the lowest threshold`);
  await w.press('\uE011');
  await regroupedTo(atMin, `${atMin} groups`);
  assert.equal(await count('.clip'), 6);
  await w.run(() => document.activeElement?.blur());
  await w.press('\uE009', 'z');   // Ctrl+Z, twice
  await w.press('\uE009', 'z');
  await w.waitFor(n => document.querySelectorAll('.group').length === n, {args: [groups], what: `${groups} groups`});
  await w.waitForSelector('.savemark.saved', {timeout: 10000});
});

test('export copies the board into the library folder', async () => {
  await w.waitFor(() => !document.querySelector('.modal'), {what: 'no dialog open'});
  await w.click('.bactions .btn.primary');
  await w.waitForSelector('.modal.export');
  await w.click('.modal.export .mactions .btn.primary');
  await w.waitForSelector('.modal.export .okline', {timeout: 30000});
  assert.match(await text('.okline'), /写入了 6 个视频文件/);
  const lib = path.join(src, FOLDER);
  assert.equal(findFiles(lib, /\.mp4$/).length, 6);
  assert.equal(findFiles(src, /\.mp4$/).length, 12, 'copy mode keeps the originals');
  await w.click('.modal.export .mactions .btn.primary');
  await w.waitFor(() => document.querySelectorAll('.clip.is-done').length === 6, {what: 'six exported cards'});
});

test('a group compared in the grid and a take picked there, and with the key P', async () => {
  await w.waitFor(() => !document.querySelector('.modal'), {what: 'no dialog open'});
  const key = await w.run(() => [...document.querySelectorAll('.group')].find(g => g.querySelectorAll('.clip').length > 1)?.dataset.key);
  assert.ok(key, 'a group of several takes');
  await w.click(`.group[data-key="${key}"] .gcompare`);
  await w.waitForSelector('.gridcompare .gridpane');
  const n = await count('.gridcompare .gridpane');
  assert.equal(n, await count(`.group[data-key="${key}"] .clip`));
  const first = await w.run(() => document.querySelector('.gridpane').dataset.id);
  await w.click('.gridpane .gpick');
  await w.waitFor(() => document.querySelector('.gridpane').classList.contains('is-pick'), {what: 'the pane picked'});
  await w.press('\uE00C');   // Escape
  await w.waitFor(() => !document.querySelector('.gridcompare'), {what: 'the grid closed'});
  assert.ok(await w.run(id => document.querySelector(`.clip[data-id="${CSS.escape(id)}"]`).classList.contains('is-pick'), first));
  // P on the selected card takes the pick back.
  await w.click(`.clip[data-id="${first}"] .cname`);
  await w.press('p');
  await w.waitFor(id => !document.querySelector(`.clip[data-id="${CSS.escape(id)}"]`).classList.contains('is-pick'), {args: [first], what: 'unpicked'});
  await w.press('\uE00C');
  await w.waitForSelector('.savemark.saved', {timeout: 10000});
});

test('a clip moved to the trash leaves the board and the folders', async () => {
  const id = await w.run(() => document.querySelector('.clip').dataset.id);
  await w.click(`.clip[data-id="${id}"] .cname`);
  await w.press('\uE017');   // Delete
  await w.waitForSelector('.modal.confirm');
  await w.click('.modal.confirm .btn.danger');
  await w.waitFor(i => !document.querySelector(`.clip[data-id="${CSS.escape(i)}"]`), {args: [id], what: 'the card gone'});
  assert.equal(await count('.clip'), 5);
  assert.equal(findFiles(path.join(box.data, 'Trash', 'files'), /\.mp4$/).length, 2, 'the exported copy and its original went to the trash');
  assert.equal(findFiles(path.join(src, FOLDER), /\.mp4$/).length, 5);
});

test('a name typed just before the window closes is there when it opens again, on the board it was closed on', async () => {
  await w.type('.group .gname', '收工前');
  // Closed at once, well before the board's own save would have run.
  const pid = w.appPid();
  assert.ok(pid, 'the application process');
  process.kill(pid, 'SIGTERM');
  const running = () => { try { return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch (e) { return false; } };
  for (let i = 0; running() && i < 200; i++) await new Promise(r => setTimeout(r, 50));
  assert.ok(!running(), 'the window closed');
  await w.close();
  w = await openWindow(box);
  // Closed on its board: the window opens on it again.
  await w.waitForSelector('#board:not([hidden]) .group .clip');
  await watch();
  assert.equal(await w.run(() => document.querySelector('.group .gname').value), '收工前');
});
