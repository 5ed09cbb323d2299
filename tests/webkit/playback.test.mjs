// Clips play in the application's own window also where its media stack
// cannot decode them: on a system without an HEVC decoder (the window's
// GStreamer is told to pass its decoder over), HEVC takes play from the
// preview copies the backend makes, in the group compare and in the
// preview and the compare view; a clip that nothing can play says why
// instead of showing a black pane.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeSystemAuthSettings, makeClips} from '../e2e/page-support.mjs';
import {openWindow} from './window-driver.mjs';

let box, w, src;
const HEVC = ['bars_2.mp4', 'bars_3.mp4'];
const BROKEN = 'bars_4.mp4';

function toHevc(file) {
  const tmp = file.replace(/\.mp4$/, '.hevc.mp4');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-i', file, '-c:v', 'libx265', '-preset', 'ultrafast',
    '-x265-params', 'log-level=none', '-tag:v', 'hvc1', '-pix_fmt', 'yuv420p', tmp]);
  fs.renameSync(tmp, file);
}

before(async () => {
  box = makeSandbox('ostrel-webkit-play-');
  writeSystemAuthSettings(box, {required: false});
  src = path.join(box.home, '播放');
  makeClips(src, [['bars', 4], ['smpte', 2]]);
  for (const name of HEVC) toHevc(path.join(src, name));
  // A machine whose media stack has no HEVC decoder.
  w = await openWindow(box, {GST_PLUGIN_FEATURE_RANK: 'avdec_h265:NONE'});
});

after(async () => {
  if (w) await w.close();
  box?.cleanup();
});

const playingAt = (sel, from = 0.4) => w.waitFor((s, t) => {
  const vs = [...document.querySelectorAll(s)];
  return vs.length > 0 && vs.every(v => v.currentTime > t) ? vs.map(v => v.currentTime) : null;
}, {args: [sel, from], timeout: 40000, what: `${sel} playing`});

test('the window cannot decode HEVC here, and the board is analysed', async () => {
  await w.waitForSelector('.pempty');
  const can = await w.run(() => {
    const v = document.createElement('video');
    return [v.canPlayType('video/mp4; codecs="avc1.42E01E"'), v.canPlayType('video/mp4; codecs="hvc1.1.6.L93.B0"')];
  });
  assert.notEqual(can[0], '', 'H.264 plays in the window (its decoders are installed)');
  assert.equal(can[1], '', 'no HEVC decoder in this window');
  await w.type('.newproj .path', src);
  await w.click('.newproj .btn.primary');
  await w.click('.board-empty .btn.primary');
  await w.waitFor(() => document.querySelectorAll('.group .clip').length === 6, {timeout: 60000, what: 'six cards'});
  // Broken after the analysis: nothing can play it any more.
  fs.writeFileSync(path.join(src, BROKEN), 'this is no longer a video');
});

test('a group compare plays its HEVC takes from preview copies and says why one take cannot play', async () => {
  const key = await w.run(n => document.querySelector(`.clip[data-id="${n}"]`).closest('.group').dataset.key, 'bars_1.mp4');
  assert.equal(await w.run(k => document.querySelectorAll(`.group[data-key="${k}"] .clip`).length, key), 4, 'the four takes in one group');
  await w.click(`.group[data-key="${key}"] .gcompare`);
  await w.waitForSelector('.gridcompare .gridpane');
  const pane = id => `.gridpane[data-id="${id}"]`;
  await playingAt(['bars_1.mp4', ...HEVC].map(id => `${pane(id)} video`).join(', '));
  for (const id of HEVC) assert.equal(await w.run(s => document.querySelector(s).dataset.play, `${pane(id)} video`), 'copy', id);
  assert.equal(await w.run(s => document.querySelector(s).dataset.play, `${pane('bars_1.mp4')} video`), 'source');
  const note = await w.waitFor(s => document.querySelector(s)?.textContent, {args: [`${pane(BROKEN)} .vnote.err`], what: 'the broken take says why'});
  assert.match(note, /无法播放/);
  await w.press('\uE00C');
  await w.waitFor(() => !document.querySelector('.gridcompare'), {what: 'the grid closed'});
  const copies = fs.readdirSync(path.join(box.appData, 'proj', fs.readdirSync(path.join(box.appData, 'proj'))[0], 'previews'));
  assert.equal(copies.filter(f => f.endsWith('.mp4') && !f.startsWith('.')).length, HEVC.length, 'one kept copy per HEVC take');
});

test('the preview of an HEVC take plays its copy at once the second time', async () => {
  await w.click(`.clip[data-id="${HEVC[0]}"] .cname`);
  await w.press('\uE007');   // Enter
  await w.waitForSelector('.modal.inspector video');
  await playingAt('.modal.inspector video');
  assert.equal(await w.run(() => document.querySelector('.modal.inspector video').dataset.play), 'copy');
  await w.press('\uE00C');
  await w.waitFor(() => !document.querySelector('.modal'));
});

test('the compare view of two takes plays the HEVC one from its copy and says why the other cannot play', async () => {
  await w.click(`.clip[data-id="${HEVC[1]}"] .cname`);
  await w.press('\uE007');
  await w.waitForSelector('.modal.inspector video');
  await w.run(() => [...document.querySelectorAll('.modal.inspector button')].find(b => b.textContent === '与另一个素材对比…').click());
  await w.waitFor(() => !document.querySelector('.modal'), {what: 'the preview closed'});
  await w.click(`.clip[data-id="${BROKEN}"] .cname`);
  await w.waitForSelector('.modal.compare');
  const panes = await w.run(() => [...document.querySelectorAll('.modal.compare .cmppane')].map(p => p.querySelector('.cmpname').textContent));
  assert.deepEqual(panes.sort(), [HEVC[1], BROKEN].sort());
  const first = await w.run(() => document.querySelector('.modal.compare .cmppane .cmpname').textContent);
  const [hevcVideo, brokenPane] = first === HEVC[1]
    ? ['.modal.compare .cmppane:nth-child(1) video', '.modal.compare .cmppane:nth-child(2)']
    : ['.modal.compare .cmppane:nth-child(2) video', '.modal.compare .cmppane:nth-child(1)'];
  const note = await w.waitFor(s => document.querySelector(`${s} .vnote.err`)?.textContent, {args: [brokenPane], what: 'the broken take says why'});
  assert.match(note, /无法播放/);
  await w.waitFor(s => document.querySelector(s).dataset.play === 'copy', {args: [hevcVideo], what: 'the HEVC take plays its copy'});
  await w.press('\uE00C');
  await w.waitFor(() => !document.querySelector('.modal'));
});
