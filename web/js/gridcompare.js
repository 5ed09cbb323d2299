// A whole group side by side: up to nine takes in a grid, played in sync on
// one clock (the longest take's, so every take is seen to its end), each
// with "保留这个" to pick it. Keys: space plays or pauses, 1–9 pick or
// unpick a take.
import {h, openModal, typing} from './util.js';
import {GRID_MAX} from './board/picks.js';
import {figuresLine} from './board/suggest.js';
import {playable} from './playable.js';

const DRIFT = 0.15;   // seconds a take may drift from the clock before it is put back

const aspectOf = it => (it.aspect > 0 ? it.aspect : 0.5625);   // height / width
const widest = items => Math.min(...items.map(aspectOf));

// Columns for the takes: landscape takes in rows of two or three; takes
// higher than wide in as many columns (up to five) as give them the most
// room in the window.
function columnsFor(items) {
  const n = items.length;
  const a = widest(items);
  if (a <= 1) return n <= 2 ? 2 : n === 4 ? 2 : 3;
  let best = 2, most = 0;
  for (let c = 2; c <= Math.min(5, n); c++) {
    const cell = (Math.min(1180, innerWidth - 48) - 60 - (c - 1) * 10) / c;
    const hgt = Math.min(cell * a, (innerHeight - 200) / Math.ceil(n / c) - 75);
    if (hgt > most + 0.5) { most = hgt; best = c; }
  }
  return best;
}

export function openGridCompare(ctx, ids, {title = '对比全组', total = ids.length} = {}) {
  const items = ids.map(id => ctx.items.get(id)).filter(Boolean).slice(0, GRID_MAX);
  if (items.length < 2) return null;
  const cols = columnsFor(items);

  const picksLine = h('span.gridpicks');
  const panes = items.map((it, k) => {
    const v = h('video.gridv', {preload: 'auto', muted: true, playsInline: true});
    // Shaped like its take, so that portrait takes fill their cells.
    v.style.aspectRatio = `1 / ${aspectOf(it)}`;
    v.muted = true;
    const screen = playable(v, it, {resume: () => playing});
    const pick = h('button.btn.small.gpick', {type: 'button'});
    const pane = h('div.gridpane', {dataset: {id: it.id}},
      h('div.gridhead', null, h('span.gridnum', {text: String(k + 1)}), h('span.gridname', {text: it.name, title: it.name})),
      screen,
      h('div.gridfoot', null, h('span.muted', {text: `${it.seconds} 秒${it.tag ? ' · ' + it.tag : ''}`}), figuresLine(it),
        ctx.isSuggested?.(it.id) ? h('span.sg-mark', {text: '建议', title: `建议保留：${(it.reasons || []).join('、') || '综合画质最好'}`}) : null, pick));
    const p = {it, v, pick, pane};
    pick.addEventListener('click', () => togglePick(p));
    return p;
  });
  function paint(p) {
    const on = !!ctx.items.get(p.it.id)?.pick;
    p.pick.textContent = on ? '★ 已保留' : '保留这个';
    p.pick.title = on ? '这个镜次已标为选中，点击取消' : `把这个镜次标为本组选中的镜次（${panes.indexOf(p) + 1}）`;
    p.pick.classList.toggle('on', on);
    p.pick.setAttribute('aria-pressed', String(on));
    p.pane.classList.toggle('is-pick', on);
  }
  function paintAll() {
    panes.forEach(paint);
    const n = panes.filter(p => ctx.items.get(p.it.id)?.pick).length;
    picksLine.textContent = n ? `已保留 ${n} 个` : '还没有保留的镜次';
  }
  function togglePick(p) {
    ctx.setPick([p.it.id], !ctx.items.get(p.it.id)?.pick);
    paintAll();
  }

  const play = h('button.btn.primary', {text: '▶ 播放'});
  const seek = h('input.cmpseek', {type: 'range', min: '0', max: '1', step: '0.01', value: '0', 'aria-label': '播放位置'});
  const time = h('span.cmptime', {text: '0.0 秒'});
  const speed = h('select', {'aria-label': '播放速度'}, ...[0.25, 0.5, 1, 2].map(s => h('option', {value: String(s), text: `${s}×`, selected: s === 1})));
  const mute = h('label.chk', null, h('input', {type: 'checkbox', checked: true}), '静音');

  // The clock is the longest take; until the lengths are known, the first.
  const clock = () => panes.reduce((a, b) => ((b.v.duration || 0) > (a.v.duration || 0) ? b : a), panes[0]).v;
  const dur = () => clock().duration || 0;
  let raf = 0, seeking = false, playing = false;
  function tick() {
    const c = clock(), t = c.currentTime;
    if (!seeking && dur()) { seek.max = String(dur()); seek.value = String(t); }
    time.textContent = `${t.toFixed(1)} / ${dur().toFixed(1)} 秒`;
    if (playing) {
      for (const {v} of panes) {
        if (v === c || !v.duration) continue;
        if (t <= v.duration) {
          if (v.paused && !v.ended) v.play().catch(() => {});
          if (Math.abs(v.currentTime - t) > DRIFT) v.currentTime = t;
        }
      }
    }
    raf = requestAnimationFrame(tick);
  }
  function setPlaying(on) {
    playing = on;
    const t = clock().currentTime;
    for (const {v} of panes) {
      if (on && (!v.duration || t <= v.duration)) v.play().catch(() => {});
      else v.pause();
    }
    play.textContent = on ? '暂停' : '▶ 播放';
  }
  function seekTo(t) {
    for (const {v} of panes) v.currentTime = Math.min(t, v.duration || 0);
  }
  play.addEventListener('click', () => setPlaying(!playing));
  seek.addEventListener('input', () => { seeking = true; seekTo(+seek.value); });
  seek.addEventListener('change', () => { seeking = false; });
  speed.addEventListener('change', () => { for (const {v} of panes) v.playbackRate = +speed.value; });
  mute.firstChild.addEventListener('change', () => { for (const {v} of panes) v.muted = mute.firstChild.checked; });
  for (const {v} of panes) {
    // When the clock's take ends, every take starts again together.
    v.addEventListener('ended', () => { if (v === clock() && playing) { seekTo(0); setPlaying(true); } });
  }
  const keys = e => {
    if (typing(e) || m.closed) return;
    if (e.key === ' ') { e.preventDefault(); setPlaying(!playing); return; }
    const k = /^[1-9]$/.test(e.key) ? Number(e.key) - 1 : -1;
    if (k >= 0 && k < panes.length && !e.ctrlKey && !e.metaKey && !e.altKey) { e.preventDefault(); togglePick(panes[k]); }
  };
  document.addEventListener('keydown', keys);

  // The panes are sized so that every row, the controls and the picks fit in the window.
  const grid = h('div.grid', {style: {gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))`}}, ...panes.map(p => p.pane));
  grid.style.setProperty('--cols', String(cols));
  grid.style.setProperty('--amin', String(widest(items)));
  grid.style.setProperty('--rows', String(Math.ceil(panes.length / cols)));
  const more = total > panes.length ? h('span.muted', {text: `这一组有 ${total} 个镜次，这里显示前 ${panes.length} 个`}) : null;
  const m = openModal({title, wide: true, cls: 'gridcompare',
    body: c => c.append(
      grid,
      h('div.cmpbar', null, play, seek, time, speed, mute),
      h('div.cmpbar.gridinfo', null, picksLine, more, h('span.muted.small', {text: '空格 播放/暂停 · 1–9 保留或取消对应的镜次 · Esc 关闭'}))),
    onClose: () => {
      cancelAnimationFrame(raf);
      document.removeEventListener('keydown', keys);
      for (const {v} of panes) { v.pause(); v.removeAttribute('src'); v.load(); }
    }});
  paintAll();
  raf = requestAnimationFrame(tick);
  setPlaying(true);
  return m;
}
