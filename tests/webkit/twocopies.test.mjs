// Two copies of the application on one data folder: the window, and an
// `ostrel --browser` started beside it. A save made on a board that the
// other copy changed since is refused on either side with the conflict
// message ("看板已在别处修改"), instead of wiping the other copy's edit.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeSystemAuthSettings, makeClips, startApp} from '../e2e/page-support.mjs';
import {openWindow} from './window-driver.mjs';

let box, w, other, src;

before(async () => {
  box = makeSandbox('ostrel-webkit-two-');
  writeSystemAuthSettings(box, {required: false});
  src = path.join(box.home, '两个程序');
  makeClips(src, [['bars', 2], ['smpte', 2]]);
  w = await openWindow(box);
});

after(async () => {
  if (w) await w.close();
  await other?.stop();
  box?.cleanup();
});

// A page call to the second copy, as its page in a browser makes it.
async function call(op, ...args) {
  const u = new URL(other.url);
  const token = u.hash.replace(/^#token=/, '');
  const r = await fetch(`${u.origin}/api/call/${op}`, {method: 'POST', body: JSON.stringify(args),
    headers: {'X-Ostrel-Token': token, 'Content-Type': 'application/json'}});
  const answer = await r.json();
  if ('fault' in answer) throw new Error(answer.fault);
  return answer.result;
}
const boardOf = payload => payload.groups.map(g => ({name: g.name, note: g.note, prompt: g.prompt,
  clips: g.items.map(it => ({id: it.id, tag: it.tag, prompt: it.prompt, frame: it.frame}))}));
const storedNotes = () => {
  const proj = path.join(box.appData, 'proj');
  const state = JSON.parse(fs.readFileSync(path.join(proj, fs.readdirSync(proj)[0], 'state.json'), 'utf8'));
  return state.groups.map(g => g.note);
};

test('the window analyses a folder; a second copy opens the same project', async () => {
  await w.waitForSelector('.pempty');
  await w.type('.newproj .path', src);
  await w.click('.newproj .btn.primary');
  await w.click('.board-empty .btn.primary');
  await w.waitFor(() => document.querySelectorAll('.group .clip').length === 4, {timeout: 60000, what: 'four cards'});
  other = await startApp(box);
  const [project] = await call('list_projects');
  const opened = await call('open_project', project.id);
  assert.equal(opened.payload.groups.length, await w.run(() => document.querySelectorAll('.group').length));
});

test('the window cannot save over a note the second copy saved, and says so', async () => {
  const board = await call('current_payload');
  const edited = boardOf(board);
  edited[0].note = '另一个程序里写的备注';
  const saved = await call('save_state', edited, board.rev, 'the-other-copy');
  assert.equal(saved.ok, true);
  // The window still holds the board from before, and renames a group.
  await w.type('.group .gname', '窗口里的组名');
  await w.press('\uE004');   // Tab
  await w.waitForSelector('.modal.conflict', {timeout: 15000});
  assert.equal(await w.run(() => document.querySelector('.modal.conflict h2').textContent), '看板已在别处修改');
  assert.equal(storedNotes()[0], '另一个程序里写的备注', 'the other copy\'s note is kept');
  await w.click('.modal.conflict .mactions .btn.primary');   // load the board as it is now
  await w.waitFor(() => !document.querySelector('.modal.conflict'), {what: 'the dialog closed'});
});

test('and the second copy cannot save over what the window saved since', async () => {
  const before = await call('current_payload');
  await w.type('.group .gname', '窗口里的新组名');
  await w.press('\uE004');
  await w.waitForSelector('.savemark.saved', {timeout: 15000});
  const refused = await call('save_state', boardOf(before), before.rev, 'the-other-copy');
  assert.equal(refused.stale, true, JSON.stringify(refused));
  assert.match(refused.error, /另一个窗口/);
  assert.equal(JSON.parse(fs.readFileSync(path.join(box.appData, 'proj', fs.readdirSync(path.join(box.appData, 'proj'))[0], 'state.json'), 'utf8')).groups[0].name, '窗口里的新组名');
  assert.equal(storedNotes()[0], '另一个程序里写的备注');
});
