// A board of many clips in a window of 1,280 × 800: the group list on the
// board just opened (a click puts the group at the top and keeps its entry
// highlighted, although the groups passed on the way get their cards, and
// their real height, only then; scrolling by hand hands the highlight back
// to the group at the top), and nine takes compared in the grid with every
// pick button and the controls in the window.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeAuthSettings, startApp, launchBrowser, openPage} from './page-support.mjs';

let box, app, browser, page;

before(async () => {
  box = makeSandbox();
  writeAuthSettings(box, {required: false});
  const src = path.join(box.home, 'many');
  fs.mkdirSync(src);
  // 64 one-second clips cut from one source by a single ffmpeg run: more
  // clips than the board builds cards for at once.
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=10',
    '-t', '64', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '10', '-keyint_min', '10',
    '-sc_threshold', '0', '-f', 'segment', '-segment_time', '1', '-reset_timestamps', '1', path.join(src, 'take_%02d.mp4')]);
  app = await startApp(box);
  browser = await launchBrowser();
  page = await openPage(browser, app.url, {width: 1280, height: 800});
  await page.waitForSelector('.pempty');
  await page.fill('.newproj .path', src);
  await page.click('.newproj .btn.primary');
  await page.click('.board-empty .btn.primary');
  await page.waitForSelector('.group .clip', {timeout: 120000});
  // Every clip in a group of its own.
  await page.locator('.th-slider').fill('1');
  await page.waitForFunction(() => document.querySelectorAll('.group').length === 64, null, {timeout: 30000});
  await page.waitForSelector('.savemark.saved', {timeout: 10000});
});

after(async () => {
  await browser?.close();
  await app?.stop();
  box?.cleanup();
});

test('a group clicked in the list lands at the top and stays highlighted, on a board just opened', async () => {
  await page.reload();
  await page.waitForSelector('.group .clip');
  const key = i => page.locator('.nav-item').nth(i).getAttribute('data-key');
  const highlighted = () => page.locator('.nav-item.cur').evaluateAll(es => es.map(e => e.dataset.key));
  const top = i => page.evaluate(i => Math.round(document.querySelectorAll('.group')[i].getBoundingClientRect().top -
    document.querySelector('.bscroll').getBoundingClientRect().top), i);
  for (const i of [30, 12, 50]) {
    await page.locator('.nav-item').nth(i).click();
    await page.waitForTimeout(400);
    assert.deepEqual(await highlighted(), [await key(i)], `after a click on entry ${i}`);
    assert.ok(Math.abs(await top(i) - 4) <= 2, `group ${i} lies ${await top(i)} px below the board's top`);
  }
  // The last group cannot reach the top; it stays the one highlighted.
  await page.locator('.nav-item').nth(63).click();
  await page.waitForTimeout(400);
  assert.deepEqual(await highlighted(), [await key(63)]);
  // Scrolling by hand: the group at the top is highlighted again.
  await page.mouse.move(700, 400);
  await page.mouse.wheel(0, -100000);
  await page.waitForFunction(() => document.querySelector('.bscroll').scrollTop === 0);
  await page.waitForFunction(k => document.querySelector('.nav-item.cur')?.dataset.key === k, await key(0));
  assert.deepEqual(page.errors, []);
});

test('nine takes in the grid fit the window with their picks and the controls', async () => {
  const ids = await page.locator('.clip').evaluateAll(cs => cs.slice(0, 9).map(c => c.dataset.id));
  await page.locator(`.clip[data-id="${ids[0]}"] .cname`).click();
  for (const id of ids.slice(1)) await page.locator(`.clip[data-id="${id}"] .cname`).click({modifiers: ['Control']});
  await page.keyboard.press('c');
  await page.waitForSelector('.gridcompare .gridpane >> nth=8');
  const inWindow = sel => page.locator(sel).evaluateAll(es => es.map(e => {
    const r = e.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
  }));
  assert.deepEqual(await inWindow('.gridcompare .gpick'), Array(9).fill(true));
  assert.deepEqual(await inWindow('.gridcompare .cmpbar .btn.primary, .gridcompare .cmpseek'), [true, true]);
  await page.keyboard.press('9');
  assert.equal(await page.locator('.gridpane.is-pick').getAttribute('data-id'), ids[8]);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.gridcompare', {state: 'detached'});
  assert.deepEqual(page.errors, []);
});
