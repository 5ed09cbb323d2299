// The suggested take in the application's own window (WebKitGTK): the mark
// on the card of the sharper of two takes, and "采用建议的镜次" making it the
// pick, undone with Ctrl+Z.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeSystemAuthSettings} from '../e2e/page-support.mjs';
import {openWindow} from './window-driver.mjs';

let box, w, src;

function take(file, filter) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=12',
    '-t', '3', '-vf', filter, '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', file]);
}

before(async () => {
  box = makeSandbox('ostrel-webkit-');
  writeSystemAuthSettings(box, {required: false});
  src = path.join(box.home, '建议');
  fs.mkdirSync(src, {recursive: true});
  take(path.join(src, 'sharp.mp4'), 'null');
  take(path.join(src, 'soft.mp4'), 'gblur=sigma=2');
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

const picked = () => w.run(() => [...document.querySelectorAll('.clip.is-pick')].map(c => c.dataset.id));

test('the sharper take is marked as suggested and accepted as the pick', async () => {
  await w.waitForSelector('.pempty');
  await w.run(() => { window.__errors = []; window.addEventListener('error', e => window.__errors.push(e.message)); });
  await w.type('.newproj .path', src);
  await w.click('.newproj .btn.primary');
  await w.click('.board-empty .btn.primary');
  await w.waitForSelector('.group .clip', {timeout: 60000});
  const together = await w.run(() => document.querySelectorAll('.group').length === 1);
  assert.ok(together, 'the two takes of one shot form one group');
  await w.waitForSelector('.clip.is-suggested .b-sug');
  assert.deepEqual(await w.run(() => [...document.querySelectorAll('.clip.is-suggested')].map(c => c.dataset.id)), ['sharp.mp4']);
  assert.match(await w.run(() => document.querySelector('.b-sug').title), /^建议保留这个镜次/);
  assert.deepEqual(await picked(), []);
  await w.click('.nav-suggest .sg-accept');
  await w.waitFor(() => document.querySelector('.clip.is-pick'));
  assert.deepEqual(await picked(), ['sharp.mp4']);
  await w.run(() => document.activeElement?.blur());
  await w.press('\uE009', 'z');
  await w.waitFor(() => !document.querySelector('.clip.is-pick'));
});
