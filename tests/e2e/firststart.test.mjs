// The first start and the next ones: the settings for every user of the
// computer decide whether the first screen asks to sign in; a folder that
// has a project offers it; the application comes back to the board it was
// closed on, or offers the last project.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeSystemAuthSettings, makeClips, startApp, launchBrowser, openPage} from './page-support.mjs';

let browser;
const boxes = [];
const apps = [];

before(async () => { browser = await launchBrowser(); });
after(async () => {
  await browser?.close();
  for (const a of apps) await a.stop();
  for (const b of boxes) b.cleanup();
});

async function start(box) {
  const app = await startApp(box);
  apps.push(app);
  const page = await openPage(browser, app.url);
  return {app, page};
}

test('without settings for every user, the first screen asks to sign in', async () => {
  const box = makeSandbox();
  boxes.push(box);
  const {page} = await start(box);
  await page.waitForSelector('#signin .phone');
  assert.equal(await page.isVisible('#start'), false);
  await page.close();
});

// One sandbox for the rest: a fresh user on a computer whose settings for
// every user ask no sign-in, as the package installs them.
let box, app, page, src;

test('settings for every user that ask no sign-in lead straight to the projects and the board', async () => {
  box = makeSandbox();
  boxes.push(box);
  writeSystemAuthSettings(box, {required: false});
  src = path.join(box.home, '第一批');
  makeClips(src, [['bars', 2]]);
  ({app, page} = await start(box));
  await page.waitForSelector('.pempty');
  assert.equal(await page.locator('#signin').count(), 0);
  assert.ok(!fs.existsSync(path.join(box.appData, 'auth.json')), 'the user has no settings of their own');
  await page.fill('.newproj .path', src);
  await page.click('.newproj .btn.primary');
  await page.waitForSelector('.board-empty h2');
  assert.equal(await page.textContent('.btitle'), '第一批');
  assert.deepEqual(page.errors, []);
});

test('a folder that has a project offers that project, or a new one on purpose', async () => {
  const projects = () => page.locator('.pcard').count();
  await page.click('.bhead .btn.ghost');
  await page.waitForSelector('.pcard');
  await page.fill('.newproj .path', src + '/');   // the same folder, written otherwise
  await page.click('.newproj .btn.primary');
  await page.waitForSelector('.modal.existing');
  assert.equal(await page.textContent('.modal.existing .lead'), '这个文件夹已经有项目“第一批”');
  await page.click('.modal.existing .btn.primary');
  await page.waitForSelector('#board:not([hidden]) .board-empty h2');
  assert.equal(await page.textContent('.btitle'), '第一批');

  await page.click('.bhead .btn.ghost');
  await page.waitForSelector('.pcard');
  assert.equal(await projects(), 1, 'opening made no project');
  // Cancelled: nothing happens.
  await page.fill('.newproj .path', src);
  await page.click('.newproj .btn.primary');
  await page.waitForSelector('.modal.existing');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.modal.existing', {state: 'detached'});
  assert.equal(await page.isVisible('#start'), true);
  assert.equal(await projects(), 1);
  // On purpose: a second project on the same folder.
  await page.fill('.newproj .pname-in', '第二遍');
  await page.click('.newproj .btn.primary');
  await page.click('.modal.existing .btn >> text=仍然新建');
  await page.waitForSelector('#board:not([hidden]) .board-empty h2');
  assert.equal(await page.textContent('.btitle'), '第二遍');
  await page.click('.bhead .btn.ghost');
  await page.waitForFunction(() => document.querySelectorAll('.pcard').length === 2);
});

test('closed on a board, the application opens on it again; left on the list, it offers the last project', async () => {
  const last = () => JSON.parse(fs.readFileSync(path.join(box.appData, 'last_project.json'), 'utf8'));
  const card = page.locator('.pcard').filter({has: page.locator('.pname', {hasText: /^第一批$/})});
  await card.locator('.btn.primary').click();
  await page.waitForSelector('#board:not([hidden]) .board-empty h2');
  await page.close();
  await app.stop();

  ({app, page} = await start(box));
  await page.waitForSelector('#board:not([hidden]) .board-empty h2');
  assert.equal(await page.textContent('.btitle'), '第一批');
  assert.equal(await page.isVisible('#start'), false);

  await page.click('.bhead .btn.ghost');
  await page.waitForSelector('.pcard');
  for (let i = 0; last().board !== false; i++) {
    assert.ok(i < 100, 'leaving the board is remembered');
    await new Promise(r => setTimeout(r, 50));
  }
  await page.close();
  await app.stop();

  ({app, page} = await start(box));
  await page.waitForSelector('.resume .ropen');
  assert.equal(await page.isVisible('#board'), false);
  assert.equal(await page.textContent('.resume .rname'), '第一批');
  await page.click('.resume .ropen');
  await page.waitForSelector('#board:not([hidden]) .board-empty h2');
  assert.equal(await page.textContent('.btitle'), '第一批');
  assert.deepEqual(page.errors, []);
});
