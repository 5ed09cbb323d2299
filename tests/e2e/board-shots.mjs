// Pictures of the board for the README, made on demand (not by the tests):
// the compact view with the group navigator, and the compare view of a
// duplicate pair.
//
//   make screenshots   (or OSTREL_SHOTS_DIR=docs/screenshots node tests/e2e/board-shots.mjs)
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeAuthSettings, makeClips, startApp, launchBrowser, openPage, screenshot, shotsDir} from './page-support.mjs';

const box = makeSandbox('ostrel-shots-');
let app, browser;
try {
  writeAuthSettings(box, {required: false});
  const src = path.join(box.home, '外景 第三天');
  makeClips(src, [['bars', 4], ['smpte', 3], ['fractal', 5], ['rgb', 2], ['life', 3]]);
  fs.copyFileSync(path.join(src, 'fractal_2.mp4'), path.join(src, 'fractal_2 副本.mp4'));
  app = await startApp(box);
  browser = await launchBrowser();
  const page = await openPage(browser, app.url, {width: 1280, height: 800});
  await page.evaluate(() => localStorage.setItem('ostrel.compact', '1'));
  await page.reload();
  await page.waitForSelector('.pempty');
  await page.fill('.newproj .path', src);
  await page.click('.newproj .btn.primary');
  await page.waitForSelector('.board-empty .btn.primary');
  await page.click('.board-empty .btn.primary');
  await page.waitForSelector('.board.compact .group .clip', {timeout: 300000}).catch(async e => { console.log(await page.evaluate(() => document.body.innerText)); throw e; });
  await page.waitForSelector('.clip.is-dup', {timeout: 60000});
  const names = ['片头 彩条', '测试卡', '分形 推镜', '色块'];
  for (let i = 0; i < names.length; i++) await page.locator('.gname').nth(i).fill(names[i]);
  await page.keyboard.press('Tab');
  await page.waitForFunction(() => [...document.querySelectorAll('.clip .thumb')].every(t => t.style.backgroundImage.includes('sprites/')));
  await page.locator('.clip').nth(1).locator('.thumb').click();
  await screenshot(page, 'board-compact.png');

  await page.locator('.clip[data-id="fractal_2.mp4"] .thumb').click();
  await page.locator('.clip[data-id="fractal_2 副本.mp4"] .thumb').click({modifiers: ['Control']});
  await page.keyboard.press('c');
  await page.waitForSelector('.compare .cmpsim >> text=完全相同');
  await page.waitForSelector('.compare table.info >> nth=1');
  await page.waitForFunction(() => [...document.querySelectorAll('.compare video')].every(v => v.readyState >= 2));
  await page.click('.compare .cmpbar .btn.primary');
  await screenshot(page, 'compare-duplicates.png');
  console.log(`wrote board-compact.png and compare-duplicates.png in ${shotsDir}`);
} finally {
  await browser?.close();
  await app?.stop();
  box.cleanup();
}
