// The installed application's first start and the board's pointer and keys
// in its own window (WebKitGTK): the settings for every user that the
// package installs let the window open on the projects; a click in the middle
// of a thumbnail selects and the ▶ in its corner previews; a drag starts on
// the play button of a compact card; the arrow keys, Enter and Space.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeSystemAuthSettings, makeClips} from '../e2e/page-support.mjs';
import {openWindow} from './window-driver.mjs';

let box, w, src;

before(async () => {
  box = makeSandbox('ostrel-webkit-');
  // As the package installs them; the user has no settings of their own.
  writeSystemAuthSettings(box, {required: false});
  src = path.join(box.home, '窗口');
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

const KEY = {left: '\uE012', up: '\uE013', right: '\uE014', down: '\uE015', enter: '\uE007', escape: '\uE00C', ctrl: '\uE009'};
const arrangement = () => w.run(() => [...document.querySelectorAll('.group')].map(g => [...g.querySelectorAll('.clip')].map(c => c.dataset.id)));
const selected = () => w.run(() => [...document.querySelectorAll('.clip.sel')].map(c => c.dataset.id));
const middleOf = css => w.run(sel => {
  const r = document.querySelector(sel).getBoundingClientRect();
  return {x: r.x + r.width / 2, y: r.y + r.height / 2, width: r.width};
}, css);

// The mouse comes over a point as a hand moves it, so the card under it
// shows its buttons (they show on hover).
const approach = at => w.cmd('POST', '/actions', {actions: [{type: 'pointer', id: 'mouse', parameters: {pointerType: 'mouse'}, actions: [
  {type: 'pointerMove', duration: 0, origin: 'viewport', x: 5, y: 5},
  {type: 'pointerMove', duration: 100, origin: 'viewport', x: Math.round(at.x), y: Math.round(at.y)},
  {type: 'pause', duration: 100}]}]});

test('with the settings the package installs, the window opens on the projects without a sign-in', async () => {
  await w.waitForSelector('.pempty');
  await w.run(() => { window.__errors = []; window.addEventListener('error', e => window.__errors.push(e.message)); });
  assert.equal(await w.run(() => document.querySelector('#signin')), null);
  assert.ok(!fs.existsSync(path.join(box.appData, 'auth.json')));
  await w.type('.newproj .path', src);
  await w.click('.newproj .btn.primary');
  await w.click('.board-empty .btn.primary');
  await w.waitForSelector('.group .clip', {timeout: 60000});
});

const click = () => w.cmd('POST', '/actions', {actions: [{type: 'pointer', id: 'mouse', parameters: {pointerType: 'mouse'}, actions: [
  {type: 'pointerDown', button: 0}, {type: 'pointerUp', button: 0}]}]});

test('a click in the middle of a thumbnail selects the clip, in the full and the compact view; ▶ previews', async () => {
  for (const compact of [false, true]) {
    if (compact) { await w.press('v'); await w.waitForSelector('.board.compact'); }
    const id = (await arrangement())[1][0];
    const at = await middleOf(`.clip[data-id="${id}"] .thumb`);
    await approach(at);
    assert.equal(await w.run((x, y) => document.elementFromPoint(x, y).className, Math.round(at.x), Math.round(at.y)), 'thumb',
      'nothing covers the middle of the thumbnail');
    await click();
    await w.waitFor(cid => document.querySelector(`.clip[data-id="${cid}"]`).classList.contains('sel'), {args: [id], what: 'the clip selected'});
    assert.equal(await w.run(() => document.querySelectorAll('.modal').length), 0, 'no preview opened');
    // The preview opens from the ▶ in the corner.
    const play = await middleOf(`.clip[data-id="${id}"] .play`);
    await approach(play);
    await click();
    await w.waitForSelector('.modal.inspector');
    assert.equal(await w.run(() => document.querySelector('.modal.inspector h2').textContent), id);
    await w.press(KEY.escape);
    await w.waitFor(() => !document.querySelector('.modal'));
    await w.press(KEY.escape);
  }
  await w.press('v');
  await w.waitForSelector('.board:not(.compact)');
});

test('a drag that starts on the play button of a compact card moves the clip', async () => {
  await w.run(() => document.activeElement?.blur());
  await w.press('v');
  await w.waitForSelector('.board.compact');
  const before = await arrangement();
  const moved = before[0][0];
  const to = await middleOf('.group:nth-child(2) .clip .thumb');
  // (The card's buttons show while the pointer is over it.)
  await approach(await middleOf(`.clip[data-id="${moved}"] .thumb`));
  const from = await middleOf(`.clip[data-id="${moved}"] .play`);
  await approach(from);
  assert.equal(await w.run((x, y) => document.elementFromPoint(x, y).className, Math.round(from.x), Math.round(from.y)), 'play',
    'the press is on the play button');
  await w.drag(from.x, from.y, to.x + to.width / 2 - 4, to.y);
  const after = await arrangement();
  assert.ok(after[1].includes(moved), `after the drag: ${JSON.stringify(after)}`);
  assert.equal(await w.run(() => document.querySelectorAll('.modal').length), 0, 'the drag previewed nothing');
  await w.press('v');
  await w.waitForSelector('.board:not(.compact)');
});

test('arrow keys move among the clips, Enter previews and Space plays in the card', async () => {
  const board = await arrangement();
  const order = board.flat();
  await w.click(`.clip[data-id="${order[0]}"] .cname`);
  await w.press(KEY.right);
  assert.deepEqual(await selected(), [order[1]]);
  await w.press(KEY.ctrl, KEY.down);
  const next = board.findIndex(ids => ids.includes(order[1])) + 1;
  assert.deepEqual(await selected(), [board[next][0]]);
  await w.press(KEY.left);
  assert.deepEqual(await selected(), [order[order.indexOf(board[next][0]) - 1]]);
  const current = (await selected())[0];
  await w.press(KEY.enter);
  await w.waitForSelector('.modal.inspector video');
  assert.equal(await w.run(() => document.querySelector('.modal.inspector h2').textContent), current);
  await w.press(KEY.escape);
  await w.waitFor(() => !document.querySelector('.modal'));
  // (Whether this machine's media stack can decode the clip is not the
  // question here: the card is asked to play it.)
  await w.run(() => {
    window.__played = [];
    new MutationObserver(ms => { for (const m of ms) for (const n of m.addedNodes) if (n.matches?.('video.qplay')) window.__played.push(n.closest('.clip').dataset.id); })
      .observe(document.querySelector('.groups'), {subtree: true, childList: true});
  });
  await w.press(' ');
  await w.waitFor(() => window.__played.length, {what: 'the clip playing in its card'});
  assert.deepEqual(await w.run(() => window.__played), [current]);
  assert.equal(await w.run(() => document.querySelectorAll('.modal').length), 0);
  await w.press(' ');
  await w.waitFor(() => !document.querySelector('video.qplay'), {what: 'playing stopped'});
});
