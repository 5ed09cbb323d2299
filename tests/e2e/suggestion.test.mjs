// The threshold bar says so when there is no threshold to suggest: with
// too few clips, or when no two clips are takes of one shot.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeAuthSettings, makeClip, startApp, launchBrowser, openPage} from './page-support.mjs';

let box, app, browser, page;

before(async () => {
  box = makeSandbox();
  writeAuthSettings(box, {required: false});
  app = await startApp(box);
  browser = await launchBrowser();
  page = await openPage(browser, app.url);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  box?.cleanup();
});

async function analyse(folder) {
  const back = page.locator('button[title="回到项目列表"]');
  if (await back.isVisible()) await back.click();
  await page.waitForSelector('.newproj .path');
  await page.fill('.newproj .path', folder);
  await page.click('.newproj .btn.primary');
  await page.click('.board-empty .btn.primary');
  await page.waitForSelector('.group .clip', {timeout: 90000});
}

test('clips of distinct shots get no suggested threshold, and the bar says why', async () => {
  const src = path.join(box.home, '各不相同');
  fs.mkdirSync(src, {recursive: true});
  for (const shot of ['bars', 'fractal', 'life', 'rgb']) makeClip(path.join(src, `${shot}.mp4`), shot, {seconds: 3});
  await analyse(src);
  assert.equal(await page.locator('.group').count(), 4, 'each clip alone');
  await page.waitForFunction(() => document.querySelector('.th-note')?.textContent);
  assert.match(await page.textContent('.th-note'), /没有两个素材像同一个镜头的镜次/);
  assert.equal(await page.locator('.th-mark').evaluate(m => getComputedStyle(m).display), 'none');
  assert.deepEqual(page.errors, []);
});

test('two clips get no suggested threshold either', async () => {
  const src = path.join(box.home, '两个');
  fs.mkdirSync(src, {recursive: true});
  for (const shot of ['bars', 'fractal']) makeClip(path.join(src, `${shot}.mp4`), shot, {seconds: 3});
  await analyse(src);
  await page.waitForFunction(() => document.querySelector('.th-note')?.textContent);
  assert.match(await page.textContent('.th-note'), /素材太少，不建议阈值/);
});
