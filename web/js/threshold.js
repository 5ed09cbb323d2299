// The threshold control: a slider on the similarity scale with the
// suggestion marked, and above it a small plot of how many groups each
// threshold gives, so the natural cuts (long flat steps) can be seen. The
// plot spans the slider's width and puts each threshold at the x of the
// slider thumb's centre for it.
//
// Every count shown comes from `groupsAt`, the rule the backend cuts by: the
// group count at t is n - (number of merge values >= t), n being merges + 1
// clips; a merge value that is no number (sent as null) is never >= t. The
// label tells the board's own count, and the count at the threshold when
// hand changes made the two differ.
//
// The slider covers the thresholds where the grouping changes in a way worth
// choosing: from about half as many groups as the suggestion gives (or the
// board's threshold, while there is no suggestion) up to just above the
// highest merge, where every clip is alone. The long tail below, where the
// last groups of a batch join each other, would otherwise take most of the
// slider. The axis under the plot names the thresholds.
import {h, debounce} from './util.js';

const NS = 'http://www.w3.org/2000/svg';
const H = 48;         // plot height: the steps, then the axis values
const AXIS = 12;      // the axis values' strip at the bottom
// The slider thumb's width in style.css: its centre runs from THUMB / 2 to
// width - THUMB / 2.
const THUMB = 14;

function svg(tag, attrs) {
  const el = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, v);
  return el;
}

// Merge values as the backend sent them, highest first; values that are no
// number come last as -Infinity, below every threshold.
export function mergeValues(list) {
  return list.map(v => typeof v === 'number' && !Number.isNaN(v) ? v : -Infinity).sort((a, b) => b - a);
}

// A threshold as the slider and the plot hand it on: three decimals.
export const roundThreshold = t => Math.round(t * 1000) / 1000;

// The step between axis values for a span of thresholds.
function axisStep(span) {
  return span <= 0.3 ? 0.05 : span <= 0.8 ? 0.1 : 0.2;
}

// The slider's span for merge values sorted highest first (null: none),
// the threshold whose group count it is measured by (`ref`, the suggestion
// or the board's) and the thresholds it must hold (the value shown, the
// suggestion, the board's): from where about half as many groups as at
// `ref` remain, to just above the highest merge, widened to hold those
// thresholds. Rounded to hundredths, at least 0.1 wide, within -1 and 1.
export function fittedRange(merges, ref, keep = []) {
  const held = keep.filter(v => typeof v === 'number' && Number.isFinite(v));
  const finite = (merges || []).filter(Number.isFinite);
  let bottom = 0, top = 1;
  if (finite.length) {
    const n = finite.length + 1;
    if (!Number.isFinite(ref)) ref = finite[finite.length >> 1];
    const want = Math.max(1, Math.ceil(groupsAt(finite, ref) / 2));
    // n - want merges at or above it leave `want` groups.
    bottom = finite[Math.min(finite.length - 1, Math.max(0, n - want - 1))] - 0.02;
    top = finite[0] + 0.02;
  }
  let lo = Math.min(bottom, ...held);
  let hi = Math.max(top, ...held);
  lo = Math.max(-1, Math.floor(lo * 100) / 100);
  hi = Math.min(1, Math.ceil(hi * 100) / 100);
  if (hi - lo < 0.1) {
    const mid = (lo + hi) / 2;
    lo = Math.max(-1, mid - 0.05);
    hi = Math.min(1, lo + 0.1);
    lo = Math.min(lo, hi - 0.1);
  }
  return [lo, hi];
}

export function groupsAt(merges, t) {
  // merges sorted highest first: count those >= t by binary search.
  let lo = 0, hi = merges.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (merges[mid] >= t) lo = mid + 1; else hi = mid; }
  return merges.length + 1 - lo;
}

export function createThreshold({onCommit}) {
  let merges = null, suggested = null, value = 0.5, lo = 0, hi = 1, known = false;
  let note = '';        // why no threshold is suggested, when none is
  let applied = null;   // the threshold the board was grouped at, null when unknown
  let board = null;     // the number of groups on the board, null before one is shown
  let boardClips = null; // the number of clips on the board
  let arranged = null;  // the number of clips re-grouping arranges (those not exported), null when unknown
  let exported = false; // every clip is exported: nothing left to re-group
  const slider = h('input.th-slider', {type: 'range', min: '0', max: '1', step: '0.005', value: '0.5',
    'aria-label': '相似度阈值', title: '阈值越高，组分得越细；松开后按新阈值重新分组'});
  const label = h('span.th-value');
  const mark = h('span.th-mark', {title: '建议阈值'});
  const noteEl = h('div.th-note');
  let W = 300;   // the plot's width in pixels, the slider's
  const plot = svg('svg', {width: W, height: H, viewBox: `0 0 ${W} ${H}`, class: 'th-plot', role: 'img', 'aria-label': '各阈值的组数'});
  const tip = h('div.th-tip');
  // Hidden by visibility, not removed, so the bar keeps its height.
  const useSuggested = h('button.btn.small.th-suggest', {text: '用建议值', title: '把阈值设回建议值并重新分组',
    onclick: () => { if (suggested != null) { setValue(suggested); commit(); } }});
  const track = h('div.th-track', null, slider, mark);
  const el = h('div.threshold', null,
    h('div.th-col', null, h('div.th-top', null, h('span.th-title', {text: '阈值'}), label, useSuggested),
      h('div.th-plotbox', null, plot, tip), track, noteEl));
  // The bar can change width with the window: keep the plot on the slider.
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => { if (Math.round(track.clientWidth) !== W) draw(); }).observe(track);

  const commit = debounce(() => onCommit(value), 250);
  slider.addEventListener('input', () => { value = +slider.value; known = true; draw(); });
  slider.addEventListener('change', () => { value = +slider.value; known = true; draw(); commit(); });

  const span = () => Math.max(1, W - THUMB);
  const xOf = t => THUMB / 2 + ((t - lo) / (hi - lo)) * span();
  const tOf = x => Math.min(hi, Math.max(lo, lo + ((x - THUMB / 2) / span()) * (hi - lo)));
  // The threshold a click at the pointer picks; the tip names that one.
  const pickAt = e => { const r = plot.getBoundingClientRect(); return roundThreshold(tOf(((e.clientX - r.left) / r.width) * W)); };
  plot.addEventListener('mousemove', e => {
    const t = pickAt(e);
    tip.textContent = merges && !exported ? `${t.toFixed(3)} → ${groupsAt(merges, t)} 组（点击选用）` : '';
    tip.style.display = tip.textContent ? 'block' : 'none';
  });
  plot.addEventListener('mouseleave', () => { tip.style.display = 'none'; });
  plot.addEventListener('click', e => {
    if (!merges || exported) return;
    setValue(pickAt(e));
    commit();
  });

  function range() {
    [lo, hi] = fittedRange(merges, suggested ?? applied ?? value, [value, suggested, applied]);
    slider.min = String(lo); slider.max = String(hi);
  }

  function draw() {
    const w = Math.round(track.clientWidth);
    if (w > 0 && w !== W) { W = w; plot.setAttribute('width', W); plot.setAttribute('viewBox', `0 0 ${W} ${H}`); }
    const n = merges ? merges.length + 1 : 0;
    el.classList.toggle('exported', exported);
    slider.disabled = exported;
    showLabel();
    if (exported) {
      mark.style.display = 'none';
      useSuggested.style.visibility = 'hidden';
      plot.replaceChildren();
      const t = svg('text', {x: W / 2, y: H / 2 + 4, 'text-anchor': 'middle', class: 'th-empty'});
      t.textContent = '所有素材都已导出，阈值不再改变分组';
      plot.append(t);
      return;
    }
    if (suggested != null) {
      mark.style.display = 'block';
      mark.style.left = `${xOf(suggested)}px`;
      mark.title = `建议阈值 ${suggested.toFixed(3)}`;
      useSuggested.style.visibility = Math.abs(suggested - value) > 1e-9 ? 'visible' : 'hidden';
    } else { mark.style.display = 'none'; useSuggested.style.visibility = 'hidden'; }
    noteEl.textContent = suggested == null ? note : '';
    plot.replaceChildren();
    if (!merges || n < 2) {
      const t = svg('text', {x: W / 2, y: H / 2 + 4, 'text-anchor': 'middle', class: 'th-empty'});
      t.textContent = '重新分组后显示各阈值的组数';
      plot.append(t);
      return;
    }
    const L = Math.log(n);
    const base = H - AXIS;
    const yOf = g => base - 3 - (L > 0 ? Math.log(g) / L : 0) * (base - 8);
    const asc = merges.filter(m => m > lo && m <= hi).sort((a, b) => a - b);
    let g = groupsAt(merges, lo);
    let d = `M${xOf(lo).toFixed(1)} ${yOf(g).toFixed(1)}`;
    for (const m of asc) {
      d += `H${xOf(m).toFixed(1)}`;
      g = groupsAt(merges, m + 1e-12);
      d += `V${yOf(g).toFixed(1)}`;
    }
    d += `H${xOf(hi).toFixed(1)}`;
    plot.append(svg('path', {d: d + `V${base}H${xOf(lo).toFixed(1)}Z`, class: 'th-area'}), svg('path', {d, class: 'th-line'}));
    drawAxis(base);
    if (suggested != null) plot.append(svg('line', {x1: xOf(suggested), x2: xOf(suggested), y1: 0, y2: base, class: 'th-sug'}));
    plot.append(svg('line', {x1: xOf(value), x2: xOf(value), y1: 0, y2: base, class: 'th-cur'}));
    const t1 = svg('text', {x: THUMB / 2 + 2, y: 10, class: 'th-axis'}); t1.textContent = `${n} 个素材`;
    plot.append(t1);
  }

  // Values along the bottom at a round step, a tick above each.
  function drawAxis(base) {
    plot.append(svg('line', {x1: xOf(lo), x2: xOf(hi), y1: base, y2: base, class: 'th-base'}));
    const step = axisStep(hi - lo);
    const digits = step < 0.1 ? 2 : 1;
    for (let v = Math.ceil(lo / step - 1e-9) * step; v <= hi + 1e-9; v += step) {
      const x = xOf(v);
      plot.append(svg('line', {x1: x, x2: x, y1: base, y2: base + 3, class: 'th-tick'}));
      // (A value at either end is written inside the plot.)
      const anchor = x < 14 ? 'start' : x > W - 14 ? 'end' : 'middle';
      const t = svg('text', {x, y: H - 2, 'text-anchor': anchor, class: 'th-axis th-tickv'});
      t.textContent = (Math.abs(v) < 1e-9 ? 0 : v).toFixed(digits);
      plot.append(t);
    }
  }

  // "0.950 · 38 组": the board's threshold and its own count; after hand
  // changes also the count the threshold gives; "—" while the threshold is
  // unknown; the plain fact once everything is exported.
  function showLabel() {
    const at = known && merges ? groupsAt(merges, value) : null;
    const own = board ?? at;
    let text = known ? value.toFixed(3) : '—';
    if (own != null) text += ` · ${own} 组`;
    if (at != null && own !== at) text += `（按阈值为 ${at} 组）`;
    let title = known ? '' : '这个看板的分组阈值未知；移动滑块并松开会按新阈值重新分组';
    if (at != null && own !== at) {
      // Re-grouping arranges only the clips not exported; the others leave the board.
      const left = arranged != null && boardClips != null && arranged < boardClips;
      title = left
        ? `看板上现在有 ${own} 组；按阈值 ${value.toFixed(3)} 重新分组只排列还没有导出的 ${arranged} 个素材，会得到 ${at} 组，已导出的素材不再留在看板上`
        : `看板上现在有 ${own} 组（含手动调整）；按阈值 ${value.toFixed(3)} 自动分组会得到 ${at} 组`;
    }
    if (exported) {
      text = '所有素材都已导出';
      title = '看板上的素材都已导出到素材库，重新分组只处理还没有导出的素材；扫描到新素材后可以再调整阈值';
    }
    label.textContent = text;
    label.title = title || text;
    el.title = exported ? title : '';
  }

  function setValue(t) { value = t; known = true; range(); slider.value = String(t); draw(); }
  // The number of groups and of clips on the board (they change with every hand edit).
  function setBoard(n, clips = null) {
    if (board === n && boardClips === clips) return;
    board = n; boardClips = clips; showLabel();
  }

  // A result of analyze/recluster: {threshold, suggested, merges}.
  function set(r) {
    exported = false;
    arranged = null;
    if (r && Array.isArray(r.merges)) merges = mergeValues(r.merges);
    if (r && 'suggested' in r) suggested = typeof r.suggested === 'number' ? r.suggested : null;
    if (r && 'suggested' in r) note = typeof r.suggestion_note === 'string' ? r.suggestion_note : '';
    if (r && typeof r.threshold === 'number') { value = r.threshold; applied = value; }
    setValue(value);
  }
  // The merge values and suggestion alone (a board opened again): the
  // board's own threshold stays as it is.
  // `clips` is the number of clips re-grouping would arrange; 0 means all
  // are exported.
  function setMerges(r) {
    if (!r || !Array.isArray(r.merges)) return;
    exported = r.clips === 0;
    arranged = typeof r.clips === 'number' ? r.clips : null;
    merges = r.merges.length ? mergeValues(r.merges) : null;
    suggested = typeof r.suggested === 'number' ? r.suggested : null;
    note = typeof r.suggestion_note === 'string' ? r.suggestion_note : '';
    range();
    if (known) slider.value = String(value);
    draw();
  }
  // Shows the board's threshold again (undo/redo); null shows it as unknown.
  function setApplied(t) {
    applied = typeof t === 'number' ? t : null;
    if (applied === null) { known = false; slider.value = String(value); draw(); } else setValue(applied);
  }
  // Nothing known about the board's threshold (a board opened again).
  function reset() {
    merges = null; suggested = null; note = ''; applied = null; board = null; boardClips = null; arranged = null; exported = false;
    setValue(0.5); known = false; draw();
  }
  draw();
  return {el, set, setMerges, reset, setValue, setApplied, setBoard, get value() { return value; }, get applied() { return applied; },
    get exported() { return exported; }, get state() { return {threshold: value, suggested, merges}; }};
}
