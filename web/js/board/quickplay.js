// Playing a clip in its card (Space): the video plays over the thumbnail
// once, and stops at its end, at Space again, at Esc, or when another clip
// is played. Only one clip plays at a time.
import {h, notify} from '../util.js';
import {playFrom} from '../playable.js';

export function createQuickPlay(B) {
  const {S} = B;
  let playing = null;   // {id, video}

  function stopPlay() {
    if (!playing) return;
    const {video} = playing;
    playing = null;
    video.pause();
    video.removeAttribute('src');
    video.load();
    video.closest('.clip')?.classList.remove('playing');
    video.remove();
  }

  function togglePlay(id) {
    const was = playing && playing.id;
    stopPlay();
    if (was === id) return;
    const it = S.items.get(id), card = B.clipEls.get(id);
    if (!it || !card) return;
    const video = h('video.qplay', {playsInline: true, preload: 'auto'});
    video.addEventListener('ended', () => { if (playing && playing.video === video) stopPlay(); });
    // A clip the player cannot decode plays from its preview copy once made.
    playFrom(video, it, {resume: () => !!(playing && playing.video === video),
      onPreparing: () => notify('这个视频的格式不能直接播放，正在准备预览副本，准备好就会播放…'),
      onFail: text => { if (playing && playing.video === video) { stopPlay(); notify(text, 'error'); } }});
    card.querySelector('.thumb').append(video);
    card.classList.add('playing');
    playing = {id, video};
    // With sound when the browser allows it; muted otherwise.
    video.play().catch(() => { if (playing && playing.video === video) { video.muted = true; video.play().catch(() => {}); } });
  }

  return {togglePlay, stopPlay, playingId: () => playing && playing.id};
}
