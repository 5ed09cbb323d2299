// The page against the real application: projects, analysis with progress,
// arranging the board, the threshold, compare, export, trash and cancel.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeAuthSettings, makeClips, startApp, launchBrowser, openPage, screenshot, findFiles} from './page-support.mjs';

let box, app, browser, page, src;
const FOLDER = '镜头 素材';   // a name that needs percent-encoding in clip URLs

before(async () => {
  box = makeSandbox();
  writeAuthSettings(box, {required: false});
  src = path.join(box.home, FOLDER);
  makeClips(src, [['bars', 2], ['smpte', 2], ['fractal', 2]]);
  app = await startApp(box);
  browser = await launchBrowser();
  page = await openPage(browser, app.url);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  box?.cleanup();
});

const groupCount = () => page.locator('.group').count();
const clipsOf = i => page.locator('.group').nth(i).locator('.clip');
const savedMark = () => page.waitForSelector('.savemark.saved', {timeout: 10000});

test('a typed folder becomes a project that opens on an empty board', async () => {
  await page.waitForSelector('.pempty');
  await page.fill('.newproj .path', src);
  await page.click('.newproj .btn.primary');
  await page.waitForSelector('.board-empty h2');
  assert.equal(await page.textContent('.board-empty h2'), '这个项目还没有分析');
  assert.match(await page.textContent('.board-empty'), /文件夹里有 6 个视频/);
  assert.equal(await page.textContent('.btitle'), FOLDER);
});

test('analysis shows its progress and then the groups', async () => {
  await page.click('.board-empty .btn.primary');
  // Generous: the CPU may be shared with other work.
  await page.waitForSelector('.group .clip', {timeout: 90000});
  const seen = await page.evaluate(() => window.__progressSeen);
  assert.ok(seen.some(s => /^分析画面\|第 \d+ 个，共 6 个$/.test(s)), `progress seen: ${JSON.stringify(seen)}`);
  assert.equal(await page.locator('.clip').count(), 6);
  assert.ok(await groupCount() >= 2, 'the three shots give more than one group');
  // Sprite sheets and the threshold plot are there.
  await page.waitForFunction(() => [...document.querySelectorAll('.clip .thumb')].some(t => t.style.backgroundImage.includes('sprites/')));
  // A card shows its cover frame alone, cut out of the sheet; scrubbing
  // shows the whole sheet, and leaving the thumbnail the cover again.
  const thumb = page.locator('.clip .thumb').first();
  await page.waitForFunction(t => t.style.backgroundImage, await thumb.elementHandle());
  const cover = await thumb.evaluate(t => /url\("([^"]+)"\)/.exec(t.style.backgroundImage)[1]);
  assert.match(cover, /^sprites\/\w+\.jpg\?frame=\d+&of=\d+$/);
  assert.equal(await page.evaluate(async u => { const i = new Image(); i.src = u; await i.decode(); return i.naturalWidth; }, cover), 240);
  const box = await thumb.boundingBox();
  await page.mouse.move(box.x + box.width * 0.8, box.y + box.height / 2);
  assert.doesNotMatch(await thumb.evaluate(t => t.style.backgroundImage), /frame=/);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height + 300);
  assert.match(await thumb.evaluate(t => t.style.backgroundImage), /frame=/);
  assert.ok(await page.locator('.th-plot path.th-line').count() === 1);
  assert.match(await page.textContent('.th-value'), /\d+ 组/);
  assert.deepEqual(page.errors, []);
});

test('a clip dragged to another group and the group name are kept after a reload', async () => {
  const moved = await clipsOf(0).first().getAttribute('data-id');
  const target = clipsOf(1).first();
  const from = await clipsOf(0).first().locator('.thumb').boundingBox();
  const to = await target.locator('.thumb').boundingBox();
  await page.mouse.move(from.x + 20, from.y + 20);
  await page.mouse.down();
  await page.mouse.move(to.x + to.width - 10, to.y + 20, {steps: 8});
  await page.mouse.up();
  const after = await clipsOf(1).evaluateAll(cs => cs.map(c => c.dataset.id));
  assert.equal(after[1], moved, 'dropped after the first clip of the second group');
  await page.locator('.group').nth(1).locator('.gname').fill('天空');
  await page.locator('.group').nth(1).locator('.gnote').fill('清晨的天空');
  await page.locator('.group').nth(1).locator('.clip').nth(1).locator('.ctag').fill('wide');
  await page.keyboard.press('Tab');
  await savedMark();

  await page.reload();
  await page.waitForSelector('.group .clip');
  const names = await page.locator('.gname').evaluateAll(ns => ns.map(n => n.value));
  const gi = names.indexOf('天空');
  assert.ok(gi >= 0, `group names after reload: ${names}`);
  const ids = await clipsOf(gi).evaluateAll(cs => cs.map(c => c.dataset.id));
  assert.ok(ids.includes(moved));
  assert.equal(await page.locator('.group').nth(gi).locator('.gnote').inputValue(), '清晨的天空');
  assert.equal(await page.locator(`.clip[data-id="${moved}"] .ctag`).inputValue(), 'wide');
  await screenshot(page, 'board.png');
});

test('moving the threshold re-groups the clips, and undo brings the arrangement back', async () => {
  const before = await groupCount();
  const shown = await page.textContent('.th-value');
  await page.locator('.th-slider').fill('1');
  // The clip dragged by hand above would be put back: the board asks first.
  await page.click('.modal.confirm .btn >> text=仍然重新分组');
  await page.waitForFunction(() => document.querySelectorAll('.group').length === 6, null, {timeout: 15000});
  // The slider's lowest threshold joins takes of several shots: the board
  // gets the count the plot gives there.
  const min = Number(await page.locator('.th-slider').getAttribute('min'));
  const {merges} = await page.evaluate(() => window.api.threshold_merges());
  const atMin = merges.length + 1 - merges.filter(m => typeof m === 'number' && m >= min).length;
  assert.ok(atMin < 3, `${atMin} groups at the slider's lowest threshold ${min}`);
  await page.locator('.th-slider').fill(String(min));
  await page.waitForFunction(n => document.querySelectorAll('.group').length === n, atMin, {timeout: 15000});
  assert.equal(await page.locator('.clip').count(), 6);
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  await page.waitForFunction(n => document.querySelectorAll('.group').length === n, before);
  const names = await page.locator('.gname').evaluateAll(ns => ns.map(n => n.value));
  assert.ok(names.includes('天空'));
  assert.equal(await page.textContent('.th-value'), shown, 'the threshold shown is the board\'s again');
  await savedMark();
  // The restored arrangement is what the backend holds now; the plot and
  // the suggestion come back from the backend, not only from this browser.
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.waitForSelector('.group .clip');
  assert.equal(await groupCount(), before);
  await page.waitForSelector('.th-plot path.th-line');
  assert.ok(await page.locator('.th-mark').isVisible(), 'the suggestion is marked');
});

test('two clips play side by side in the compare view', async () => {
  const clips = page.locator('.clip');
  await clips.nth(0).locator('.cname').click();
  await clips.nth(2).locator('.cname').click({modifiers: ['Control']});
  assert.match(await page.textContent('.selbar'), /已选 2 个/);
  await page.keyboard.press('c');
  await page.waitForSelector('.compare video.cmpv');
  await page.waitForFunction(() => [...document.querySelectorAll('.compare video')].every(v => v.readyState >= 2), null, {timeout: 15000});
  await page.waitForSelector('.compare table.info >> nth=1');
  assert.match(await page.textContent('.compare .infobox'), /160 × 90/);
  await screenshot(page, 'compare.png');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
});

test('export copies the board into the library folder', async () => {
  await page.click('.bactions .btn.primary');
  await page.waitForSelector('.modal.export');
  await screenshot(page, 'export.png');
  await page.click('.modal.export .mactions .btn.primary');
  await page.waitForSelector('.modal.export .okline', {timeout: 20000});
  assert.match(await page.textContent('.okline'), /写入了 6 个视频文件/);
  const lib = path.join(src, FOLDER);
  assert.equal(await page.textContent('.modal.export code.out'), lib);
  const files = findFiles(lib, /\.mp4$/);
  assert.equal(files.length, 6, files.join('\n'));
  assert.ok(fs.existsSync(path.join(lib, '天空', '备注.txt')));
  assert.ok(findFiles(path.join(lib, '天空'), /^天空_00\d_wide\.mp4$/).length === 1);
  assert.equal(findFiles(src, /\.mp4$/).length, 12, 'copy mode keeps the originals');
  await page.click('.modal.export .mactions .btn.primary');
  await page.waitForSelector('.clip.is-done');
  assert.equal(await page.locator('.clip.is-done').count(), 6);
});

test('a scan places a clip added to the folder and marks it new', async () => {
  makeClips(path.join(box.root, 'more'), [['smpte', 3]]);
  fs.copyFileSync(path.join(box.root, 'more', 'smpte_3.mp4'), path.join(src, 'smpte_3.mp4'));
  fs.writeFileSync(path.join(src, 'notes.mp4'), 'a text file named like a clip');
  await page.click('.bactions .btn >> text=扫描新增');
  await page.waitForSelector('.clip[data-id="smpte_3.mp4"].is-new', {timeout: 20000});
  assert.equal(await page.locator('.clip').count(), 7);
  assert.equal(await page.locator('.group.has-new').count(), 1);
  assert.match(await page.textContent('.bsub'), /新增 1/);
  assert.doesNotMatch(await page.textContent('.bsub'), /上次扫描：从未/);
  // The file that could not be read is named, with its reason, one click away.
  const notice = page.locator('.toast.failed-notice');
  assert.match(await notice.textContent(), /有 1 个文件没能读取/);
  await notice.locator('button.view').click();
  await page.waitForSelector('.modal.failed');
  assert.equal(await page.textContent('.modal.failed .fname'), 'notes.mp4');
  assert.equal(await page.textContent('.modal.failed .freason'), '不是视频文件');
  await page.click('.modal.failed .mactions .btn.primary');
  await notice.locator('button.x').click();
  fs.unlinkSync(path.join(src, 'notes.mp4'));
});

test('a clip moved to the trash leaves the board and its folder', async () => {
  const count = await page.locator('.clip').count();
  const clip = page.locator('.clip').first();
  const id = await clip.getAttribute('data-id');
  await clip.locator('.cname').click();
  await page.keyboard.press('Delete');
  await page.waitForSelector('.modal.confirm');
  assert.match(await page.textContent('.modal.confirm .detail'), /素材库里的文件和源文件夹里的原文件.*都会移到废纸篓/);
  await page.click('.modal.confirm .btn.danger');
  await page.waitForSelector(`.clip[data-id="${id}"]`, {state: 'detached'});
  assert.equal(await page.locator('.clip').count(), count - 1);
  const trashed = findFiles(path.join(box.data, 'Trash', 'files'), /\.mp4$/);
  assert.equal(trashed.length, 2, 'the exported copy and the original went to the trash');
  assert.equal(findFiles(path.join(src, FOLDER), /\.mp4$/).length, 5);
  assert.ok(!fs.existsSync(path.join(src, id)), 'a scan will not bring the clip back');
});

test('a failed call shows a notice and keeps the board', async () => {
  const before = await page.locator('.clip').count();
  const r = await page.evaluate(() => window.api.no_such_operation().then(() => 'resolved', e => e.message));
  assert.notEqual(r, 'resolved');
  await page.evaluate(() => import('./js/api.js').then(m => m.call('set_thumb_frame')));
  await page.waitForSelector('.toast.error');
  assert.equal(await page.locator('.clip').count(), before);
});

test('cancelling an analysis keeps the board as it was', async () => {
  const many = path.join(box.home, 'many');
  makeClips(many, [['life', 1, 3]]);
  for (let i = 2; i <= 40; i++) fs.copyFileSync(path.join(many, 'life_1.mp4'), path.join(many, `life_${i}.mp4`));
  await page.click('.bhead .btn.ghost');
  await page.waitForSelector('.pcard');
  await page.fill('.newproj .path', many);
  await page.fill('.newproj .pname-in', '很多素材');
  await page.click('.newproj .btn.primary');
  await page.waitForSelector('.board-empty .btn.primary');
  await page.click('.board-empty .btn.primary');
  await page.waitForFunction(() => /第 ([2-9]|\d\d) 个/.test(document.querySelector('.p-count')?.textContent || ''), null, {timeout: 20000});
  await page.click('.progress-panel .btn');
  await page.waitForSelector('.progress-panel', {state: 'detached', timeout: 20000});
  await page.waitForSelector('.toast >> text=已取消分析');
  assert.equal(await page.textContent('.board-empty h2'), '这个项目还没有分析');
});

test('the start screen lists the projects with their covers', async () => {
  await page.click('.bhead .btn.ghost');
  // The list may still be filling in.
  await page.waitForFunction(() => document.querySelectorAll('.pcard').length >= 2);
  assert.equal(await page.locator('.pcard').count(), 2);
  await page.waitForFunction(() => [...document.querySelectorAll('.pthumb img')].every(i => i.complete && i.naturalWidth > 0));
  // Rename in place.
  const card = page.locator('.pcard', {hasText: '很多素材'});
  await card.locator('text=重命名').click();
  await page.fill('.pcard input.rename', '很多素材（测试）');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.pcard .pname >> text=很多素材（测试）');
  await screenshot(page, 'start.png');
  assert.deepEqual(page.errors, []);
});
