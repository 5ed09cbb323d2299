// Two pages on one project (two tabs, or the window and a tab): a save made
// on a board that the other page changed since is refused; the page says
// so, lists its unsaved edits and offers to load the board as it is now,
// keeping its own one undo step away. And the notice of an export that was
// cut short, shown once by the page that opens the project.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeAuthSettings, makeClips, startApp, launchBrowser, openPage} from './page-support.mjs';

let box, app, browser, a, b, src;
const NAME = '两页';

before(async () => {
  box = makeSandbox();
  writeAuthSettings(box, {required: false});
  src = path.join(box.home, 'clips');
  makeClips(src, [['bars', 2], ['smpte', 2]]);
  app = await startApp(box);
  browser = await launchBrowser();
  a = await openPage(browser, app.url);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  box?.cleanup();
});

const names = page => page.locator('.gname').evaluateAll(ns => ns.map(n => n.value));
const stored = page => page.evaluate(async () => (await window.api.current_payload()).groups.map(g => g.name));
const saved = page => page.waitForSelector('.savemark.saved', {timeout: 10000});

test('page A analyses the folder; page B opens the same board', async () => {
  await a.waitForSelector('.pempty');
  await a.fill('.newproj .path', src);
  await a.fill('.newproj .pname-in', NAME);
  await a.click('.newproj .btn.primary');
  await a.click('.board-empty .btn.primary');
  await a.waitForSelector('.group .clip', {timeout: 90000});
  assert.ok((await a.locator('.group').count()) >= 2);
  // The second page finds the project the application was left on.
  b = await openPage(browser, app.url);
  await b.waitForSelector('.group .clip', {timeout: 20000});
  assert.deepEqual(await names(b), await names(a));
});

test('a save on a board changed by the other page is refused and shown with its edits', async () => {
  await a.locator('.gname').nth(0).fill('甲');
  await a.locator('.gname').nth(0).press('Tab');
  await saved(a);
  // Page B still shows the board before that, and renames another group.
  await b.locator('.gname').nth(1).fill('乙');
  await b.locator('.gname').nth(1).press('Tab');
  const dialog = b.locator('.modal.conflict');
  await dialog.waitFor({timeout: 10000});
  assert.equal(await dialog.locator('h2').textContent(), '看板已在别处修改');
  const edits = await dialog.locator('.conflict-edits li').allTextContents();
  assert.ok(edits.some(t => t.includes('第 2 组的名称：“乙”')), JSON.stringify(edits));
  assert.ok(edits.some(t => t.includes('另一边是“甲”')), JSON.stringify(edits));
  // Nothing of B's went into the project; B's edit is still on its board.
  const names0 = await stored(a);
  assert.equal(names0[0], '甲');
  assert.equal(names0[1], '');
  assert.equal((await names(b))[1], '乙');
  // Put off: the mark says so and brings the dialog back.
  await dialog.locator('button', {hasText: '暂不载入'}).click();
  await b.waitForSelector('.savemark.conflict');
  assert.match(await b.textContent('.savemark'), /别处改过/);
  assert.equal((await stored(a))[1], '', 'a refused board is never saved later on its own');
  await b.click('.savemark.conflict');
  await dialog.waitFor();

  // Loaded: B shows A's board; its own edit comes back with undo and is saved then.
  await dialog.locator('button', {hasText: '重新载入看板'}).click();
  await b.waitForFunction(() => document.querySelector('.gname').value === '甲');
  assert.equal((await names(b))[1], '');
  await b.locator('.board').click({position: {x: 5, y: 5}});
  await b.keyboard.press('Control+z');
  await b.waitForFunction(() => document.querySelectorAll('.gname')[1].value === '乙');
  await saved(b);
  assert.equal((await stored(b))[1], '乙');
  assert.deepEqual(a.errors, []);
  assert.deepEqual(b.errors, []);
});

test('the other page is refused in turn until it loads the board again', async () => {
  await a.locator('.gname').nth(1).fill('丙');
  await a.locator('.gname').nth(1).press('Tab');
  const dialog = a.locator('.modal.conflict');
  await dialog.waitFor({timeout: 10000});
  await dialog.locator('button', {hasText: '重新载入看板'}).click();
  await a.waitForFunction(() => document.querySelectorAll('.gname')[1].value === '乙');
  await a.locator('.gname').nth(1).fill('丁');
  await a.locator('.gname').nth(1).press('Tab');
  await saved(a);
  assert.equal((await stored(a))[1], '丁');
});

test('an export cut short is finished when the project is opened, and said once', async () => {
  // What an incremental copy export killed after its first clip leaves: its
  // plan in the project folder and the clip's copy in the library.
  const view = (await a.evaluate(() => window.api.list_projects()))[0];
  const proj = path.join(box.appData, 'proj', view.id);
  const lib = JSON.parse(fs.readFileSync(path.join(proj, 'state.json'), 'utf8')).lib;
  fs.mkdirSync(path.join(src, lib, 'G'), {recursive: true});
  fs.copyFileSync(path.join(src, 'bars_1.mp4'), path.join(src, lib, 'G', 'G_001.mp4'));
  fs.writeFileSync(path.join(proj, 'pending-export.json'), JSON.stringify({
    kind: 'apply', mode: 'copy', lib,
    steps: [{orig: 'bars_1.mp4', src: 'bars_1.mp4', dst: `${lib}/G/G_001.mp4`},
      {orig: 'bars_2.mp4', src: 'bars_2.mp4', dst: `${lib}/G/G_002.mp4`}],
    notes: []}));

  await a.reload();
  const notice = a.locator('.modal.recovered');
  await notice.waitFor({timeout: 20000});
  assert.match(await notice.textContent(), /上次导出没有完成，已经恢复：已导出的 1 个视频已记入项目，另外 1 个视频没有导出/);
  await notice.locator('button', {hasText: '知道了'}).click();
  const item = await a.evaluate(async () => (await window.api.current_payload()).groups.flatMap(g => g.items).find(i => i.id === 'bars_1.mp4'));
  assert.equal(item.committed, true);
  assert.ok(!fs.existsSync(path.join(proj, 'pending-export.json')));

  await a.reload();
  await a.waitForSelector('.group .clip', {timeout: 20000});
  await a.waitForTimeout(500);
  assert.equal(await a.locator('.modal.recovered').count(), 0, 'said once');
  assert.deepEqual(a.errors, []);
});
