// The suggested take, against the real application: the mark on the card
// (distinct from the user's pick) with its reasons, a group without a
// suggestion saying so, "采用建议的镜次" in one undoable step that never goes
// over a pick of the user's (also for the selected groups only), the filter
// of groups without a pick, the figures in the compare views, and clips
// recorded before the measure existed measured in the background.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeAuthSettings, startApp, launchBrowser, openPage} from './page-support.mjs';

let box, app, browser, page, src;

// A take of a shot: testsrc2 at 320x180, degraded by `filter`.
function take(file, filter = 'null', seconds = 3) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=12',
    '-t', String(seconds), '-vf', filter, '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', file]);
}

before(async () => {
  box = makeSandbox();
  writeAuthSettings(box, {required: false});
  src = path.join(box.home, '挑镜次');
  fs.mkdirSync(src, {recursive: true});
  take(path.join(src, 'a_clean.mp4'));
  take(path.join(src, 'a_soft.mp4'), 'gblur=sigma=2');
  take(path.join(src, 'a_noisy.mp4'), 'noise=alls=30:allf=t');
  take(path.join(src, 'c_sharp.mp4'), 'hflip', 4);
  take(path.join(src, 'c_soft.mp4'), 'hflip,gblur=sigma=2', 4);
  take(path.join(src, 'd_one.mp4'), 'vflip', 2);
  fs.copyFileSync(path.join(src, 'd_one.mp4'), path.join(src, 'd_one copy.mp4'));
  app = await startApp(box);
  browser = await launchBrowser();
  page = await openPage(browser, app.url);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  box?.cleanup();
});

const card = id => page.locator(`.clip[data-id="${id}"]`);
const groupOf = id => page.locator('.group', {has: card(id)});
const picked = () => page.locator('.clip.is-pick').evaluateAll(cs => cs.map(c => c.dataset.id).sort());
const suggested = () => page.locator('.clip.is-suggested').evaluateAll(cs => cs.map(c => c.dataset.id).sort());
const savedMark = () => page.waitForSelector('.savemark.saved', {timeout: 10000});
const accept = () => page.locator('.nav-suggest .sg-accept');

// Puts `ids` into a group of their own (select, then N).
async function together(ids) {
  await page.keyboard.press('Escape');
  await card(ids[0]).locator('.cname').click();
  for (const id of ids.slice(1)) await card(id).locator('.cname').click({modifiers: ['Control']});
  await page.waitForFunction(n => document.querySelector('.selbar .scount')?.textContent === `已选 ${n} 个`, ids.length);
  await page.keyboard.press('n');
  // Clips of several groups: the board asks first.
  const ask = page.locator('.modal.confirm .btn.primary');
  if (await ask.waitFor({timeout: 1500}).then(() => true, () => false)) await ask.click();
  await page.waitForFunction(ids => ids.every(id => document.querySelector(`.clip[data-id="${id}"]`)?.closest('.group')
    === document.querySelector(`.clip[data-id="${ids[0]}"]`)?.closest('.group')), ids);
  await page.keyboard.press('Escape');
}

test('the cleanest take of a group is marked as suggested, beside the pick', async () => {
  await page.waitForSelector('.pempty');
  await page.fill('.newproj .path', src);
  await page.click('.newproj .btn.primary');
  await page.click('.board-empty .btn.primary');
  await page.waitForSelector('.group .clip', {timeout: 90000});
  await page.waitForSelector('.progress-panel', {state: 'detached'});
  await together(['a_clean.mp4', 'a_soft.mp4', 'a_noisy.mp4']);
  await together(['c_sharp.mp4', 'c_soft.mp4']);
  await together(['d_one.mp4', 'd_one copy.mp4']);
  await page.waitForFunction(() => document.querySelectorAll('.clip.is-suggested').length === 2, null, {timeout: 10000});
  assert.deepEqual(await suggested(), ['a_clean.mp4', 'c_sharp.mp4']);
  const badge = card('a_clean.mp4').locator('.b-sug');
  assert.equal(await badge.textContent(), '建议');
  assert.match(await badge.getAttribute('title'), /^建议保留这个镜次：.+（画质 \d+）/);
  // Every measured take shows its quality; the clean take's is the highest.
  const chip = async id => Number(await card(id).locator('.b-q').textContent());
  assert.ok(await chip('a_clean.mp4') > await chip('a_soft.mp4'));
  assert.ok(await chip('a_clean.mp4') > await chip('a_noisy.mp4'));
  assert.match(await card('a_soft.mp4').locator('.b-q').getAttribute('title'), /^画质 \d+（和同组镜次相比）：.*偏模糊/);
  // A suggestion is not a pick: the star stays empty.
  assert.deepEqual(await picked(), []);
  assert.equal(await card('a_clean.mp4').locator('.crow .pick').textContent(), '☆');
  // Copies of one another: nothing to choose, and the group says so.
  const note = groupOf('d_one.mp4').locator('.gsuggest');
  await note.waitFor({state: 'visible', timeout: 10000});
  assert.equal(await note.textContent(), '没有建议的镜次');
  assert.match(await note.getAttribute('title'), /互为副本/);
  assert.ok(!await groupOf('a_clean.mp4').locator('.gsuggest').isVisible());
  assert.match(await accept().textContent(), /采用建议的镜次（2 组）/);
  assert.deepEqual(page.errors, []);
});

test('the suggestions are accepted as picks in one undoable step, never over the user\'s pick', async () => {
  // The user picked the soft take of shot c: that group keeps it.
  await card('c_soft.mp4').locator('.crow .pick').click();
  assert.match(await accept().textContent(), /采用建议的镜次（1 组）/);
  await accept().click();
  assert.deepEqual(await picked(), ['a_clean.mp4', 'c_soft.mp4']);
  assert.ok(await card('a_clean.mp4').evaluate(c => c.classList.contains('is-pick') && c.classList.contains('is-suggested')));
  await page.keyboard.press('Control+z');
  assert.deepEqual(await picked(), ['c_soft.mp4'], 'one step back: only the accepted picks go');
  await page.keyboard.press('Control+y');
  assert.deepEqual(await picked(), ['a_clean.mp4', 'c_soft.mp4']);
  // The view of groups without a pick counts picks only.
  await page.selectOption('.gonly', 'nopick');
  assert.equal(await groupOf('a_clean.mp4').count(), 0);
  assert.equal(await groupOf('c_sharp.mp4').count(), 0);
  assert.equal(await groupOf('d_one.mp4').count(), 1);
  await page.selectOption('.gonly', '');
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  assert.deepEqual(await picked(), []);

  // With clips selected, only their groups; asked first when they are several.
  await card('a_soft.mp4').locator('.cname').click();
  await card('c_soft.mp4').locator('.cname').click({modifiers: ['Control']});
  await accept().click();
  await page.waitForSelector('.modal.confirm');
  assert.match(await page.textContent('.modal.confirm'), /所选素材所在的组中 2 组的建议镜次标为选中/);
  await page.click('.modal.confirm .btn.primary');
  assert.deepEqual(await picked(), ['a_clean.mp4', 'c_sharp.mp4']);
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Escape');
  await card('c_soft.mp4').locator('.cname').click();
  await accept().click();
  assert.deepEqual(await picked(), ['c_sharp.mp4']);
  // Then the rest of the board: the one group left without a pick.
  await page.keyboard.press('Escape');
  await accept().click();
  assert.deepEqual(await picked(), ['a_clean.mp4', 'c_sharp.mp4']);
  await savedMark();
  assert.deepEqual(page.errors, []);
});

test('the compare views show each take\'s figures side by side', async () => {
  await page.keyboard.press('Escape');
  await card('a_clean.mp4').locator('.cname').click();
  await card('a_soft.mp4').locator('.cname').click({modifiers: ['Control']});
  await page.keyboard.press('c');
  await page.waitForSelector('.compare .qtable');
  assert.equal(await page.locator('.compare .qtable').count(), 2);
  const quality = async k => Number(await page.locator('.compare .qtable').nth(k).locator('tr').first().locator('td').textContent());
  assert.ok(await quality(0) > await quality(1), 'the clean take rates higher');
  assert.equal(await page.locator('.compare .sg-mark').count(), 1);
  await page.keyboard.press('Escape');
  await groupOf('a_clean.mp4').locator('.gcompare').click();
  await page.waitForSelector('.gridcompare .gridpane >> nth=2');
  assert.equal(await page.locator('.gridcompare .qline').count(), 3);
  assert.match(await page.locator('.gridcompare .qline').first().textContent(), /^画质 \d+ · 清晰度 \d+/);
  assert.equal(await page.locator('.gridpane', {has: page.locator('.sg-mark')}).getAttribute('data-id'), 'a_clean.mp4');
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});

test('clips recorded before the measure existed are measured in the background', async () => {
  await savedMark();
  // The records as a build before the measure wrote them.
  const proj = path.join(box.appData, 'proj');
  const file = path.join(proj, fs.readdirSync(proj)[0], 'state.json');
  const state = JSON.parse(fs.readFileSync(file, 'utf8'));
  const before = state.meta['a_clean.mp4'].quality;
  for (const rec of Object.values(state.meta)) delete rec.quality;
  fs.writeFileSync(file, JSON.stringify(state, null, 1));
  await page.reload();
  // The board opened last opens again.
  await page.waitForSelector('.group .clip');
  await page.waitForFunction(() => document.querySelectorAll('.clip.is-suggested').length === 2, null, {timeout: 30000});
  assert.deepEqual(await suggested(), ['a_clean.mp4', 'c_sharp.mp4']);
  const measured = JSON.parse(fs.readFileSync(file, 'utf8')).meta;
  assert.ok(Object.values(measured).every(rec => rec.quality && rec.quality.v === before.v), 'kept with the records');
  assert.deepEqual(measured['a_clean.mp4'].quality, before, 'the same frames measured again');
  assert.deepEqual(await picked(), ['a_clean.mp4', 'c_sharp.mp4']);
  assert.deepEqual(page.errors, []);
});
