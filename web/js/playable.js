// Clips the page's player cannot decode (HEVC, ProRes or AV1 where the
// system has no decoder for them): the player's error turns into a request
// for a preview copy (the backend makes a small H.264 copy once and keeps it
// in the project), which then plays in the same place. While it is made, and
// when nothing can be played, a note over the video says so and why: never a
// black pane without a word.
import {h} from './util.js';
import {call, errorOf} from './api.js';

export const PREVIEW_PHASE = '准备预览';
const watching = new Map();   // clip id -> the note showing its preparation

// Progress of a copy being made (from the bridge's progress events).
export function previewProgress(i, n, name) {
  const show = watching.get(name);
  if (show && n) show(Math.round((100 * i) / n));
}

// What the player says went wrong, in words.
const reasonOf = video => (video.error && video.error.code === 2 ? '读取文件时出错' : '');

// Plays `item` in `video` (its src is set here). `note` is an element laid
// over the video for what is going on (null: `onFail` alone is told);
// `resume()` says whether the video should play once its copy is ready;
// `onPreparing()` hears when a copy is being made, `onFail(message)` when
// nothing can be played.
export function playFrom(video, item, {note = null, resume = () => false, onFail = null, onPreparing = null} = {}) {
  let state = 'source';   // source | preparing | copy | failed
  const say = (text, kind = '') => {
    if (!note) return;
    note.textContent = text;
    note.className = `vnote${text ? ' on' : ''}${kind ? ' ' + kind : ''}`;
  };
  const fail = text => {
    state = 'failed';
    video.dataset.play = 'failed';
    say(text, 'err');
    if (onFail) onFail(text);
  };
  video.dataset.play = 'source';
  video.addEventListener('error', async () => {
    if (state === 'failed' || state === 'preparing' || !video.getAttribute('src')) return;
    if (state === 'copy') {
      const why = reasonOf(video);
      return fail(`这个视频无法播放：预览副本也播放不了${why ? '（' + why + '）' : ''}`);
    }
    state = 'preparing';
    video.dataset.play = 'preparing';
    say('这个视频的格式在这里不能直接播放，正在准备预览副本…');
    if (onPreparing) onPreparing();
    watching.set(item.id, pct => { if (state === 'preparing') say(`正在准备预览副本… ${pct}%`); });
    const r = await call('preview_clip', item.id);
    watching.delete(item.id);
    if (!video.isConnected && !video.getAttribute('src')) return;   // closed meanwhile
    const err = r === undefined ? '没能准备预览副本' : errorOf(r);
    if (err) return fail(`这个视频无法播放：${err}`);
    state = 'copy';
    video.dataset.play = 'copy';
    say('');
    video.src = r.url;
    video.load();
    if (resume()) video.play().catch(() => {});
  });
  video.src = item.video;
}

// The video with its note, as one box for a pane.
export function playable(video, item, opts = {}) {
  const note = h('div.vnote', {role: 'status', 'aria-live': 'polite'});
  const box = h('div.vbox', null, video, note);
  playFrom(video, item, {...opts, note});
  return box;
}
