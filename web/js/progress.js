// The progress panel of analysis, scanning and export: phase, clip i of n,
// the clip's name, a bar, an estimate of the time left and a cancel button.
import {h, fmtDuration} from './util.js';
import {call} from './api.js';
import {PREVIEW_PHASE, previewProgress} from './playable.js';

let active = null;

export function progressActive() { return !!active; }

// Runs `fn` (a long backend call) with the panel shown; returns its result.
export async function withProgress(title, fn, {cancellable = true} = {}) {
  const el = h('div.progress-panel', {role: 'dialog', 'aria-label': title});
  const phase = h('div.p-phase', {text: title});
  const count = h('div.p-count', {text: '正在准备…'});
  const name = h('div.p-name', {text: ''});
  const fill = h('div.p-fill');
  const bar = h('div.p-bar', {role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100'}, fill);
  const eta = h('div.p-eta', {text: ''});
  const cancel = h('button.btn', {text: '取消', onclick: async () => {
    cancel.disabled = true; cancel.textContent = '正在取消…';
    await call('cancel');
  }});
  el.append(phase, count, name, bar, h('div.p-foot', null, eta, cancellable ? cancel : null));
  const back = h('div.backdrop.progress-back', null, el);
  document.body.append(back);
  bar.classList.add('indeterminate');
  active = {phase, count, name, fill, bar, eta, title, first: null, lastPhase: ''};
  try {
    return await fn();
  } finally {
    back.remove();
    active = null;
  }
}

function onProgress(phase, i, n, name, whole = null) {
  // A preview copy being made shows its progress over its own video.
  if (phase === PREVIEW_PHASE) return previewProgress(Number(i) || 0, Number(n) || 0, name);
  const a = active;
  if (!a) return;
  i = Number(i) || 0; n = Number(n) || 0;
  const now = performance.now();
  if (a.lastPhase !== phase || !a.first || i < a.first.i) a.first = {i, t: now};
  a.lastPhase = phase;
  a.phase.textContent = phase || a.title;
  a.count.textContent = n ? `第 ${i} 个，共 ${n} 个` : '';
  a.name.textContent = name || '';
  a.name.title = name || '';
  a.bar.classList.remove('indeterminate');
  // An operation that weighs all its phases says how far the whole of it
  // is and how long it still takes; otherwise this phase's pace tells.
  const frac = whole ? Math.min(1, Math.max(0, Number(whole.done) || 0))
    : (n ? Math.min(1, Math.max(0, (i - 1) / n)) : 0);
  a.fill.style.width = (frac * 100).toFixed(1) + '%';
  a.bar.setAttribute('aria-valuenow', String(Math.round(frac * 100)));
  if (whole) {
    a.eta.textContent = typeof whole.left === 'number'
      ? `预计还需 ${fmtDuration(whole.left)}` : '正在估算剩余时间…';
    return;
  }
  const done = i - a.first.i;
  if (done >= 2 && n) {
    const per = (now - a.first.t) / done;
    a.eta.textContent = `预计还需 ${fmtDuration((per * (n - i + 1)) / 1000)}`;
  } else {
    a.eta.textContent = '正在估算剩余时间…';
  }
}

// The bridge calls window.onProgress(phase, i, n, name) for each clip.
window.onProgress = onProgress;
