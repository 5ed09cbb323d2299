// After grouping, against the real application: prompts read from the
// clips' tags and sidecar files, picking the takes to keep (star, key P,
// the compare views), picks surviving a re-grouping and a reload, the grid
// compare of a whole group, an export of picks only with its list
// "素材清单.csv", trashing the takes not picked, and the list of the board.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeAuthSettings, makeClip, startApp, launchBrowser, openPage, findFiles, screenshot} from './page-support.mjs';

let box, app, browser, page, src;
const FOLDER = '选镜次';
const COMMENT = '清晨的天空，云在移动';
const SHARED = '同一个镜头：彩条慢慢推近';

// A clip with container tags written by ffmpeg's -metadata.
function taggedClip(file, shot, tags, opts) {
  makeClip(file, shot, opts);
  const tmp = file + '.tagged.mp4';
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-i', file, '-c', 'copy',
    ...Object.entries(tags).flatMap(([k, v]) => ['-metadata', `${k}=${v}`]), tmp]);
  fs.renameSync(tmp, file);
}

// The rows of a CSV file as Python's csv module reads them.
function readCsv(file) {
  const out = execFileSync('python3', ['-c',
    'import csv, json, sys\nwith open(sys.argv[1], encoding="utf-8-sig", newline="") as f:\n    print(json.dumps(list(csv.reader(f))))',
    file], {encoding: 'utf8'});
  return JSON.parse(out);
}

before(async () => {
  box = makeSandbox();
  writeAuthSettings(box, {required: false});
  src = path.join(box.home, FOLDER);
  fs.mkdirSync(src, {recursive: true});
  taggedClip(path.join(src, 'bars_1.mp4'), 'bars', {comment: COMMENT}, {seconds: 2, offset: 0.3});
  taggedClip(path.join(src, 'bars_2.mp4'), 'bars', {description: JSON.stringify({prompt: '彩条第二条', seed: 2})}, {seconds: 2.5, offset: 0.6});
  makeClip(path.join(src, 'bars_3.mp4'), 'bars', {seconds: 2, offset: 0.9});
  makeClip(path.join(src, 'smpte_1.mp4'), 'smpte', {seconds: 2, offset: 0.3});
  makeClip(path.join(src, 'smpte_2.mp4'), 'smpte', {seconds: 2.5, offset: 0.6});
  fs.writeFileSync(path.join(src, 'smpte_1.txt'), `${SHARED}\r\n`);
  fs.writeFileSync(path.join(src, 'smpte_2.json'), JSON.stringify({prompt: SHARED, steps: 30}));
  makeClip(path.join(src, 'fractal_1.mp4'), 'fractal', {seconds: 2});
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
let smpteCopy = '';   // the library file of smpte_2, which goes to the trash
const groupOf = id => page.locator('.group', {has: card(id)});
const picked = () => page.locator('.clip.is-pick').evaluateAll(cs => cs.map(c => c.dataset.id).sort());
const savedMark = () => page.waitForSelector('.savemark.saved', {timeout: 10000});
const stateFile = () => {
  const proj = path.join(box.appData, 'proj');
  return path.join(proj, fs.readdirSync(proj)[0], 'state.json');
};

test('analysis reads the generator prompts from tags and sidecar files', async () => {
  await page.waitForSelector('.pempty');
  await page.fill('.newproj .path', src);
  await page.click('.newproj .btn.primary');
  await page.click('.board-empty .btn.primary');
  await page.waitForSelector('.group .clip', {timeout: 90000});
  assert.equal(await page.locator('.clip').count(), 6);
  const prompt = id => card(id).locator('.cprompt');
  assert.equal(await prompt('bars_1.mp4').inputValue(), COMMENT);
  assert.match(await prompt('bars_1.mp4').getAttribute('title'), /视频元数据 comment/);
  assert.equal(await prompt('bars_2.mp4').inputValue(), '彩条第二条');
  assert.match(await prompt('bars_2.mp4').getAttribute('title'), /description 里的 prompt/);
  assert.equal(await prompt('smpte_1.mp4').inputValue(), SHARED, 'the sidecar text, its line end gone');
  assert.match(await prompt('smpte_1.mp4').getAttribute('title'), /旁边的文件 smpte_1\.txt/);
  assert.equal(await prompt('smpte_2.mp4').inputValue(), SHARED);
  assert.equal(await prompt('bars_3.mp4').inputValue(), '');
  // Where it came from is also shown in the preview.
  await card('bars_1.mp4').dblclick();
  await page.waitForSelector('.inspector .psource');
  assert.match(await page.textContent('.inspector .psource'), /视频元数据 comment/);
  await page.keyboard.press('Escape');
});

test('a group whose takes share a prompt is offered it as the group prompt', async () => {
  // The two smpte takes in a group of their own, whatever the grouping made.
  await card('smpte_1.mp4').locator('.cname').click();
  await card('smpte_2.mp4').locator('.cname').click({modifiers: ['Control']});
  await page.keyboard.press('n');
  const g = groupOf('smpte_1.mp4');
  await g.locator('.gshared').waitFor();
  assert.match(await g.locator('.gshared').getAttribute('title'), new RegExp(SHARED));
  await g.locator('.gshared').click();
  assert.equal(await g.locator('.gprompt').inputValue(), SHARED);
  assert.ok(!await g.locator('.gshared').isVisible(), 'offered only while the group has no prompt');
  await page.keyboard.press('Control+z');
  assert.equal(await g.locator('.gprompt').inputValue(), '');
  await g.locator('.gshared').click();
  await savedMark();
});

test('takes are picked with the key P, the star and the compare view, and undone', async () => {
  await page.keyboard.press('Escape');
  await card('bars_2.mp4').locator('.cname').click();
  await page.keyboard.press('p');
  assert.deepEqual(await picked(), ['bars_2.mp4']);
  assert.equal(await card('bars_2.mp4').locator('.crow .pick').textContent(), '★');
  // The navigator tells the groups with a pick from those without.
  await page.waitForSelector('.nav-picks:not([hidden])');
  assert.match(await page.textContent('.nav-picks'), /★ 1\/\d+ 组已选/);
  assert.ok(await page.locator('.nav-item[data-pick="nopick"]').count() >= 1);
  assert.equal(await page.locator('.nav-item[data-pick="pick"]').count(), 1);
  // The view of groups without a pick.
  await page.selectOption('.gonly', 'nopick');
  assert.equal(await groupOf('bars_2.mp4').count(), 0);
  assert.ok(await page.locator('.group').count() >= 1);
  await page.selectOption('.gonly', '');

  // The star on the card.
  await card('fractal_1.mp4').locator('.crow .pick').click();
  assert.deepEqual(await picked(), ['bars_2.mp4', 'fractal_1.mp4']);

  // "保留这个" in the compare view of two clips.
  await card('bars_1.mp4').locator('.cname').click();
  await card('bars_3.mp4').locator('.cname').click({modifiers: ['Control']});
  await page.keyboard.press('c');
  await page.waitForSelector('.compare video.cmpv');
  const keep = page.locator('.compare .cmppane').first().locator('.gpick');
  assert.equal(await keep.textContent(), '保留这个');
  await keep.click();
  assert.equal(await keep.textContent(), '★ 已保留');
  await page.keyboard.press('Escape');
  assert.deepEqual(await picked(), ['bars_1.mp4', 'bars_2.mp4', 'fractal_1.mp4']);

  await page.keyboard.press('Control+z');
  assert.deepEqual(await picked(), ['bars_2.mp4', 'fractal_1.mp4']);
  await page.keyboard.press('Control+y');
  assert.deepEqual(await picked(), ['bars_1.mp4', 'bars_2.mp4', 'fractal_1.mp4']);
  await savedMark();
  const meta = JSON.parse(fs.readFileSync(stateFile(), 'utf8')).meta;
  assert.equal(meta['bars_1.mp4'].pick, true);
  assert.equal('pick' in meta['bars_3.mp4'], false, 'a clip never picked keeps its record as it was');
  assert.deepEqual(page.errors, []);
});

test('picks survive a re-grouping and a reload', async () => {
  await page.keyboard.press('Escape');
  await page.locator('.th-slider').fill('1');
  // Takes moved by hand above would go back to their automatic groups: the board asks first.
  await page.waitForSelector('.modal.confirm', {timeout: 15000});
  await page.click('.modal.confirm .btn >> text=仍然重新分组');
  await page.waitForFunction(() => document.querySelectorAll('.group').length === 6, null, {timeout: 15000});
  assert.deepEqual(await picked(), ['bars_1.mp4', 'bars_2.mp4', 'fractal_1.mp4']);
  await page.keyboard.press('Control+z');
  await page.waitForFunction(() => document.querySelectorAll('.group').length < 6, null, {timeout: 15000});
  await savedMark();
  await page.reload();
  await page.waitForSelector('.group .clip');
  assert.deepEqual(await picked(), ['bars_1.mp4', 'bars_2.mp4', 'fractal_1.mp4']);
  assert.equal(await groupOf('smpte_1.mp4').locator('.gprompt').inputValue(), SHARED);
});

test('the takes of a group play side by side in a grid, each with its pick', async () => {
  // The three bars takes in one group.
  await card('bars_1.mp4').locator('.cname').click();
  await card('bars_2.mp4').locator('.cname').click({modifiers: ['Control']});
  await card('bars_3.mp4').locator('.cname').click({modifiers: ['Control']});
  assert.match(await page.textContent('.selbar'), /并排对比 3 个/);
  await page.keyboard.press('n');
  await page.keyboard.press('Escape');
  await groupOf('bars_1.mp4').locator('.gcompare').click();
  await page.waitForSelector('.gridcompare .gridpane >> nth=2');
  assert.equal(await page.locator('.gridcompare video.gridv').count(), 3);
  await page.waitForFunction(() => [...document.querySelectorAll('.gridcompare video')].every(v => v.readyState >= 2), null, {timeout: 15000});
  // One clock: the takes advance together.
  await page.waitForFunction(() => document.querySelector('.gridcompare video').currentTime > 0.4, null, {timeout: 10000});
  const times = await page.locator('.gridcompare video').evaluateAll(vs => vs.map(v => v.currentTime));
  assert.ok(Math.max(...times) - Math.min(...times) < 0.5, `times: ${times}`);
  assert.equal(await page.locator('.gridpane.is-pick').count(), 2);
  assert.match(await page.textContent('.gridpicks'), /已保留 2 个/);
  await screenshot(page, 'compare-group.png');
  // The number key of the take not picked picks it; its button unpicks it again.
  const k = await page.locator('.gridpane').evaluateAll(ps => ps.findIndex(p => !p.classList.contains('is-pick')));
  assert.equal(await page.locator('.gridpane').nth(k).getAttribute('data-id'), 'bars_3.mp4');
  await page.keyboard.press(String(k + 1));
  assert.equal(await page.locator('.gridpane.is-pick').count(), 3);
  const pane = page.locator('.gridpane').nth(k);
  assert.equal(await pane.locator('.gpick').textContent(), '★ 已保留');
  await pane.locator('.gpick').click();
  assert.equal(await page.locator('.gridpane.is-pick').count(), 2);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.gridcompare', {state: 'detached'});
  assert.deepEqual(await picked(), ['bars_1.mp4', 'bars_2.mp4', 'fractal_1.mp4']);
  await savedMark();
  assert.deepEqual(page.errors, []);
});

test('an export of picks only, with the list of what went where', async () => {
  await page.click('.bactions .btn.primary');
  await page.waitForSelector('.modal.export');
  const only = page.locator('.modal.export input[name="onlypicks"]');
  assert.ok(await only.isEnabled());
  assert.match(await page.textContent('.modal.export fieldset.picks'), /每组只导出选中的镜次/);
  await only.check();
  await page.click('.modal.export .mactions .btn.primary');
  await page.waitForSelector('.modal.export .okline', {timeout: 20000});
  const lib = path.join(src, FOLDER);
  const exported = findFiles(lib, /\.mp4$/).map(f => path.basename(f));
  // bars: its two picks; fractal: its pick; smpte (no pick): both takes.
  assert.equal(exported.length, 5, exported.join('\n'));
  await page.click('.modal.export .mactions .btn.primary');

  const rows = readCsv(path.join(lib, '素材清单.csv'));
  assert.deepEqual(rows[0].slice(0, 7), ['组文件夹', '组名', '素材库文件名', '原文件名', '标注', '选中', '提示词']);
  const byOrig = new Map(rows.slice(1).map(r => [r[3], r]));
  assert.deepEqual([...byOrig.keys()].sort(), ['bars_1.mp4', 'bars_2.mp4', 'fractal_1.mp4', 'smpte_1.mp4', 'smpte_2.mp4']);
  for (const [orig, r] of byOrig) assert.ok(fs.existsSync(path.join(lib, r[0], r[2])), `${orig} is at ${r[0]}/${r[2]}`);
  assert.equal(byOrig.get('bars_1.mp4')[5], '是');
  assert.equal(byOrig.get('smpte_1.mp4')[5], '否');
  assert.equal(byOrig.get('bars_1.mp4')[6], COMMENT);
  assert.equal(byOrig.get('bars_1.mp4')[8], '160 × 90');
  assert.match(byOrig.get('bars_1.mp4')[9], /^-?\d(\.\d+)?$/, 'a similarity within its group');
  assert.equal(await page.locator('.clip[data-id="bars_3.mp4"].is-done').count(), 0, 'the unpicked take was not exported');
});

test('a re-grouping after an export says first that the exported takes leave the board', async () => {
  const ids = () => page.locator('.clip').evaluateAll(cs => cs.map(c => c.dataset.id).sort());
  const before = await ids();
  const label = await page.textContent('.th-value');
  await page.locator('.th-slider').fill('1');
  await page.waitForSelector('.modal.confirm');
  // bars_3 is the only take not exported; the three picks are exported.
  assert.match(await page.textContent('.modal.confirm .lead'),
    /^已导出的 5 个素材会离开看板（其中 3 个是选中的镜次），重新分组只排列还没有导出的 1 个素材。/);
  await page.click('.modal.confirm .btn >> text=保留看板');
  await page.waitForSelector('.modal.confirm', {state: 'detached'});
  await page.waitForTimeout(400);
  assert.deepEqual(await ids(), before);
  assert.equal(await page.textContent('.th-value'), label);
});

test('the takes not picked go to the trash after a confirmation that counts them', async () => {
  const ids = await page.locator('.clip').evaluateAll(cs => cs.map(c => c.dataset.id));
  // smpte_1 picked now: its exported partner smpte_2 is a take not picked,
  // with a copy in the library and its first file in the source folder.
  await card('smpte_1.mp4').locator('.crow .pick').click();
  const lib = path.join(src, FOLDER);
  const listed = readCsv(path.join(lib, '素材清单.csv')).find(r => r[3] === 'smpte_2.mp4');
  const copy = path.join(lib, listed[0], listed[2]);
  smpteCopy = copy;
  assert.ok(fs.existsSync(copy));
  await page.click('.nav-picks .btn');
  await page.waitForSelector('.modal.confirm');
  // bars_3 and smpte_2 are the takes not picked in groups with picks.
  assert.equal(await page.textContent('.modal.confirm .lead'), '把 3 组里未选中的 2 个镜次移到废纸篓？');
  const detail = await page.textContent('.modal.confirm .detail');
  assert.match(detail, /只处理已有选中镜次的 3 组/);
  assert.match(detail, /其中 1 个已导出：素材库里的文件和源文件夹里的原文件/);
  assert.doesNotMatch(detail, /资料库/);
  await page.click('.modal.confirm .btn.danger');
  await page.waitForSelector('.clip[data-id="bars_3.mp4"]', {state: 'detached'});
  await page.waitForSelector('.clip[data-id="smpte_2.mp4"]', {state: 'detached'});
  assert.equal(await page.locator('.clip').count(), ids.length - 2);
  const trashed = findFiles(path.join(box.data, 'Trash', 'files')).map(f => path.basename(f)).sort();
  assert.deepEqual(trashed, ['bars_3.mp4', listed[2], 'smpte_2.mp4'].sort());
  for (const f of [path.join(src, 'bars_3.mp4'), path.join(src, 'smpte_2.mp4'), copy]) assert.ok(!fs.existsSync(f), f);
  await savedMark();
  const meta = JSON.parse(fs.readFileSync(stateFile(), 'utf8')).meta;
  assert.equal('bars_3.mp4' in meta, false, 'the record is gone');
  assert.equal('smpte_2.mp4' in meta, false);
  assert.ok('smpte_1.mp4' in meta);
  // The library's list names only the files still there.
  const rows = readCsv(path.join(lib, '素材清单.csv')).slice(1);
  assert.ok(!rows.some(r => r[3] === 'smpte_2.mp4'), 'the trashed take is no longer listed');
  for (const r of rows) assert.ok(fs.existsSync(path.join(lib, r[0], r[2])), `${r[0]}/${r[2]} is in the library`);
});

test('the list of the board is saved as CSV or JSON', async () => {
  await page.click('.bactions .btn >> text=导出清单…');
  await page.waitForSelector('.modal.listdlg');
  // It says how to open the file in each program truthfully: LibreOffice
  // reads the text as UTF-8 only when told so.
  assert.match(await page.textContent('.listdlg label:has(input[value="csv"])'), /LibreOffice[^。]*UTF-8[^。]*--infilter=CSV:44,34,76/);
  assert.equal(await page.inputValue('.listdlg .listdir'), src);
  await page.check('.listdlg input[value="json"]');
  assert.equal(await page.textContent('.listdlg .listname'), '素材清单.json');
  await page.click('.listdlg .mactions .btn.primary');
  await page.waitForSelector('.listdlg .okline');
  assert.equal(await page.textContent('.listdlg code.out'), path.join(src, '素材清单.json'));
  const list = JSON.parse(fs.readFileSync(path.join(src, '素材清单.json'), 'utf8'));
  assert.deepEqual(list.map(r => r['原文件名']).sort(), ['bars_1.mp4', 'bars_2.mp4', 'fractal_1.mp4', 'smpte_1.mp4']);
  assert.equal(list.find(r => r['原文件名'] === 'smpte_1.mp4')['提示词'], SHARED);
  await page.click('.listdlg .mactions .btn.primary');

  // CSV, into a folder that holds a file of the list's name that is not a list.
  const other = path.join(box.home, '别处');
  fs.mkdirSync(other);
  fs.writeFileSync(path.join(other, '素材清单.csv'), 'mine');
  await page.click('.bactions .btn >> text=导出清单…');
  await page.fill('.listdlg .listdir', other);
  await page.click('.listdlg .mactions .btn.primary');
  await page.waitForSelector('.listdlg .okline');
  assert.equal(fs.readFileSync(path.join(other, '素材清单.csv'), 'utf8'), 'mine');
  const rows = readCsv(path.join(other, '素材清单_2.csv'));
  assert.equal(rows.length, 5);
  await page.click('.listdlg .mactions .btn.primary');
  assert.deepEqual(page.errors, []);
});

test('a take restored from the trash comes back with its record and place on the next scan', async () => {
  const lib = path.join(src, FOLDER);
  const group = () => card('smpte_1.mp4').evaluate(c => [...c.closest('.group').querySelectorAll('.clip')].map(x => x.dataset.id));
  const before = await group();
  // The user restores both files of smpte_2 (as a file manager does: each
  // back to the place its .trashinfo names).
  const trash = path.join(box.data, 'Trash');
  for (const f of fs.readdirSync(path.join(trash, 'files'))) {
    const info = fs.readFileSync(path.join(trash, 'info', `${f}.trashinfo`), 'utf8');
    const where = decodeURIComponent(/^Path=(.*)$/m.exec(info)[1]);
    if (where === path.join(src, 'smpte_2.mp4') || where === smpteCopy) fs.renameSync(path.join(trash, 'files', f), where);
  }
  assert.ok(fs.existsSync(smpteCopy) && fs.existsSync(path.join(src, 'smpte_2.mp4')));
  await page.click('.bactions .btn >> text=扫描新增');
  await page.waitForSelector('.clip[data-id="smpte_2.mp4"]');
  assert.equal(await card('smpte_2.mp4').evaluate(c => c.classList.contains('is-new')), false, 'not marked new');
  assert.deepEqual((await group()).sort(), [...before, 'smpte_2.mp4'].sort(), 'back in its group');
  const rows = readCsv(path.join(lib, '素材清单.csv'));
  assert.ok(rows.some(r => r[3] === 'smpte_2.mp4'), 'listed again with its library file');
});
