// Looking at single clips: the preview with cover-frame choice and fields,
// the media summary, and two clips side by side played in sync.
import {h, openModal, notify, typing, fmtSize} from './util.js';
import {call, callReporting, errorOf} from './api.js';
import {promptSource} from './board/picks.js';
import {figuresTable} from './board/suggest.js';
import {playable} from './playable.js';

// "保留这个": picks the clip as its group's take to keep (a second press unpicks).
export function pickButton(ctx, id) {
  const b = h('button.btn.small.gpick', {type: 'button'});
  const paint = () => {
    const on = !!ctx.items.get(id)?.pick;
    b.textContent = on ? '★ 已保留' : '保留这个';
    b.title = on ? '这个镜次已标为选中，点击取消' : '把这个镜次标为本组选中的镜次';
    b.classList.toggle('on', on);
    b.setAttribute('aria-pressed', String(on));
  };
  b.addEventListener('click', () => { ctx.setPick([id], !ctx.items.get(id)?.pick); paint(); });
  paint();
  return b;
}

// The rows of the media summary, in one order for every clip (the compare
// view sets two tables side by side): the key, the label and the text shown.
// The size is written readably from its bytes (a small clip is not "0 MB").
const plain = k => info => info[k] == null ? '' : String(info[k]);
const sizeOf = info => typeof info['文件大小(字节)'] === 'number' ? info['文件大小(字节)']
  : typeof info['文件大小(MB)'] === 'number' ? info['文件大小(MB)'] * 1024 * 1024 : null;
const INFO_ROWS = [
  ...['文件名', '分辨率', '时长(秒)', '帧率', '码率(kbps)', '视频编码', '音频编码'].map(k => [k, k, plain(k)]),
  ['文件大小(MB)', '文件大小', info => { const b = sizeOf(info); return b == null ? '' : fmtSize(b); }],
  ...['修改时间', '路径'].map(k => [k, k, plain(k)]),
];

function infoTable(info) {
  const t = h('table.info');
  for (const [key, label, text] of INFO_ROWS) t.append(h('tr', {dataset: {key}}, h('th', {text: label}), h('td', {text: text(info)})));
  return t;
}

async function loadInfo(box, id) {
  box.replaceChildren(h('p.muted', {text: '正在读取媒体信息…'}));
  const r = await call('media_info', id);
  if (r === undefined) { box.replaceChildren(h('p.muted', {text: '读取失败'})); return; }
  const err = errorOf(r);
  box.replaceChildren(err ? h('p.err', {text: err}) : infoTable(r));
  return err ? null : r;
}

// The values a pair of clips is compared by; rows that differ are marked.
const COMPARED = ['分辨率', '时长(秒)', '帧率', '文件大小(MB)'];
const valueOf = (info, k) => String((k === '文件大小(MB)' ? sizeOf(info) : info[k]) ?? '');
function markDifferences(boxes, infos) {
  if (!infos[0] || !infos[1]) return;
  for (const k of COMPARED) {
    if (valueOf(infos[0], k) === valueOf(infos[1], k)) continue;
    for (const box of boxes) {
      const row = [...box.querySelectorAll('tr')].find(tr => tr.dataset.key === k);
      if (row) { row.classList.add('diff'); row.title = '两个素材的这一项不同'; }
    }
  }
}

export function openMediaInfo(item) {
  if (!item) return;
  openModal({title: `媒体信息 · ${item.name}`, cls: 'mediainfo', body: c => { const box = h('div'); c.append(box); loadInfo(box, item.id); },
    actions: [{label: '关闭'}]});
}

function frameStrip(ctx, item, onPick) {
  const cols = Math.max(1, item.cols | 0);
  const fw = 72, fh = Math.round(fw * (item.aspect > 0 ? item.aspect : 0.5625));
  const strip = h('div.strip', {role: 'listbox', 'aria-label': '封面帧'});
  for (let f = 0; f < cols; f++) {
    const b = h('button.sframe', {title: `第 ${f + 1} 帧`, 'aria-label': `第 ${f + 1} 帧`, style: {width: fw + 'px', height: fh + 'px',
      backgroundImage: item.sprite ? `url("${item.sprite}")` : '', backgroundSize: `${cols * fw}px ${fh}px`, backgroundPosition: `-${f * fw}px 0`}},
    h('span', {text: String(f + 1)}));
    b.classList.toggle('cur', f === item.frame);
    b.addEventListener('click', () => {
      ctx.setFrame(item.id, f);
      for (const x of strip.children) x.classList.remove('cur');
      b.classList.add('cur');
      onPick && onPick(f);
    });
    strip.append(b);
  }
  return strip;
}

export function openInspector(ctx, id) {
  const item = ctx.items.get(id);
  if (!item) return;
  const video = h('video.preview', {controls: true, autoplay: true, preload: 'metadata', playsInline: true, loop: true});
  const screen = playable(video, item, {resume: () => true});
  const info = h('div.infobox');
  let recorded = {tag: false, prompt: false};
  const tag = h('input.itag', {value: item.tag, placeholder: '标注（导出时加在文件名后）', maxlength: '60'});
  const prompt = h('textarea.iprompt', {rows: '5', placeholder: '这个素材的提示词（导出到 素材提示词.txt）'});
  prompt.value = item.prompt;
  const source = h('div.muted.small.psource', {text: promptSource(item.promptFrom)});
  for (const [f, field] of [[tag, 'tag'], [prompt, 'prompt']]) {
    f.addEventListener('input', () => {
      ctx.setClipText(id, field, f.value, !recorded[field]);
      recorded[field] = true;
      if (field === 'prompt') source.textContent = '';
    });
  }
  const status = [item.committed ? '已导出' : '未导出', item.isNew ? '新加入' : null].filter(Boolean).join(' · ');
  const m = openModal({title: item.name, wide: true, cls: 'inspector',
    body: c => c.append(h('div.insp', null,
      h('div.insp-l', null, screen,
        h('div.muted', {text: `${item.seconds} 秒 · ${status}`}),
        h('div.label', {text: '封面帧（点击选用）'}), frameStrip(ctx, item)),
      h('div.insp-r', null,
        h('label', null, h('span.label', {text: '标注'}), tag),
        h('label', null, h('span.label', {text: '提示词'}), prompt),
        source,
        h('div.irow', null,
          pickButton(ctx, id),
          h('button.btn', {text: '在文件管理器中显示', onclick: () => callReporting('reveal', id)}),
          h('button.btn', {text: '媒体信息', onclick: () => loadInfo(info, id)}),
          h('button.btn', {text: '与另一个素材对比…', onclick: () => { m.close(); ctx.pickCompare(id); notify('点击另一个素材，与它并排对比'); }}),
          h('button.btn.danger', {text: '移到废纸篓…', onclick: () => { m.close(); ctx.trash([id]); }})),
        info,
        h('div.muted.small', {text: '← → 切换上一个/下一个素材 · Esc 关闭'})))),
    onClose: () => { video.pause(); video.removeAttribute('src'); video.load(); document.removeEventListener('keydown', nav); }});
  function nav(e) {
    if (typing(e) || m.closed) return;
    const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
    if (!step) return;
    const next = ctx.neighbor(id, step);
    if (next) { e.preventDefault(); m.close(); openInspector(ctx, next); }
  }
  document.addEventListener('keydown', nav);
}

export function openCompare(ctx, a, b) {
  const A = ctx.items.get(a), B = ctx.items.get(b);
  if (!A || !B) return;
  let on = false;   // playing, or to play once a clip's copy is ready
  const mk = it => { const v = h('video.cmpv', {preload: 'auto', muted: true, playsInline: true}); v.muted = true; return v; };
  const va = mk(A), vb = mk(B);
  const boxA = playable(va, A, {resume: () => on}), boxB = playable(vb, B, {resume: () => on});
  // Each pane as high as the other and shaped like its clip, so that a
  // portrait clip fills its pane instead of sitting between black bars.
  const aspectOf = it => (it.aspect > 0 ? it.aspect : 0.5625);
  function fit() {
    const w = va.closest('.cmppane')?.clientWidth || 0;
    if (!w) return;
    const height = Math.min(innerHeight * 0.56, w * Math.min(aspectOf(A), aspectOf(B)));
    for (const [v, it] of [[va, A], [vb, B]]) Object.assign(v.style, {height: `${Math.round(height)}px`, width: `${Math.round(height / aspectOf(it))}px`});
  }
  addEventListener('resize', fit);
  const play = h('button.btn.primary', {text: '▶ 播放'});
  const seek = h('input.cmpseek', {type: 'range', min: '0', max: '1', step: '0.01', value: '0', 'aria-label': '播放位置'});
  const time = h('span.cmptime', {text: '0.0 秒'});
  const speed = h('select', {'aria-label': '播放速度'}, ...[0.25, 0.5, 1, 2].map(s => h('option', {value: String(s), text: `${s}×`, selected: s === 1})));
  const mute = h('label.chk', null, h('input', {type: 'checkbox', checked: true}), '静音');
  const infoA = h('div.infobox'), infoB = h('div.infobox');
  const dup = ctx.dupOf ? ctx.dupOf(a) : null;
  const simLine = h('span.cmpsim', {text: dup && dup.other === b ? `${dup.label} · 相似度 ${dup.sim.toFixed(3)}` : '相似度 …'});
  if (dup && dup.other === b) simLine.classList.add('dup');
  else if (ctx.similarity) ctx.similarity(a, b).then(v => { simLine.textContent = v == null ? '相似度未知' : `相似度 ${v.toFixed(3)}${v >= 0.98 ? ' · 几乎相同' : ''}`; });
  const trashOne = (it, label) => h('button.btn.small.danger', {text: `把${label}移到废纸篓…`, title: it.name,
    onclick: () => { m.close(); ctx.trash([it.id]); }});
  const pane = (it, v, info) => h('div.cmppane', null, h('div.cmpname', {text: it.name, title: it.name}), v === va ? boxA : boxB,
    h('div.cmpfoot', null, h('span.muted', {text: `${it.seconds} 秒${it.tag ? ' · 标注 ' + it.tag : ''}`}),
      ctx.isSuggested?.(it.id) ? h('span.sg-mark', {text: '建议保留', title: (it.reasons || []).join('、')}) : null, pickButton(ctx, it.id)),
    figuresTable(it), info);
  const dur = () => Math.max(va.duration || 0, vb.duration || 0);
  let raf = 0, seeking = false;
  function tick() {
    if (!seeking && dur()) { seek.max = String(dur()); seek.value = String(va.currentTime); }
    time.textContent = `${va.currentTime.toFixed(1)} / ${dur().toFixed(1)} 秒`;
    // Keep the second clip on the first one's clock.
    if (!va.paused && vb.duration && va.currentTime <= vb.duration && Math.abs(vb.currentTime - va.currentTime) > 0.12) vb.currentTime = va.currentTime;
    raf = requestAnimationFrame(tick);
  }
  function setPlaying(want) {
    on = want;
    if (on) { va.play().catch(() => {}); if (va.currentTime <= (vb.duration || 0)) vb.play().catch(() => {}); play.textContent = '暂停'; }
    else { va.pause(); vb.pause(); play.textContent = '▶ 播放'; }
  }
  play.addEventListener('click', () => setPlaying(va.paused));
  seek.addEventListener('input', () => { seeking = true; va.currentTime = +seek.value; vb.currentTime = Math.min(+seek.value, vb.duration || 0); });
  seek.addEventListener('change', () => { seeking = false; });
  speed.addEventListener('change', () => { va.playbackRate = vb.playbackRate = +speed.value; });
  mute.firstChild.addEventListener('change', () => { va.muted = vb.muted = mute.firstChild.checked; });
  va.addEventListener('ended', () => { va.currentTime = 0; vb.currentTime = 0; setPlaying(true); });
  vb.addEventListener('ended', () => vb.pause());
  const keys = e => { if (e.key === ' ' && !typing(e)) { e.preventDefault(); setPlaying(va.paused); } };
  document.addEventListener('keydown', keys);
  const m = openModal({title: '并排对比', wide: true, cls: 'compare',
    body: c => c.append(h('div.cmp', null, pane(A, va, infoA), pane(B, vb, infoB)),
      h('div.cmpbar', null, play, seek, time, speed, mute),
      h('div.cmpbar.cmppair', null, simLine, trashOne(A, '左边的'), trashOne(B, '右边的'))),
    onClose: () => { cancelAnimationFrame(raf); removeEventListener('resize', fit); document.removeEventListener('keydown', keys); for (const v of [va, vb]) { v.pause(); v.removeAttribute('src'); v.load(); } }});
  fit();
  loadInfo(infoA, a).then(ia => loadInfo(infoB, b).then(ib => markDifferences([infoA, infoB], [ia, ib])));
  raf = requestAnimationFrame(tick);
  setPlaying(true);
}
