// "Move to group…": a searchable list of the groups for the selected clips
// (key M), each with its cover and count, the groups most alike to the clips
// first (their mean similarity, in the numbers every view shows). Typing
// narrows the list, arrows pick, Enter moves.
import {h, openModal} from '../util.js';
import {call} from '../api.js';
import {coverAddress} from './card.js';

export function openMoveMenu(B, ids) {
  if (!ids.length) return;
  const {S} = B;
  const chosen = new Set(ids);
  const groups = S.groups.slice();
  const fresh = {key: null, label: '＋ 新建一组', count: ''};
  let entries = groups.map((g, i) => ({key: g.key, label: g.name || `组_${i + 1}`, count: `${g.ids.length} 个`,
    // (The group that holds all of them already: moving there changes nothing.)
    cover: g.ids.find(id => !chosen.has(id)) ?? g.ids[0], own: ids.every(id => g.ids.includes(id)), score: null}));
  const input = h('input.mv-search', {type: 'text', placeholder: '输入组名搜索', 'aria-label': '搜索组', spellcheck: false, autofocus: true});
  const list = h('div.mv-list', {role: 'listbox'});
  const note = h('div.mv-note.muted.small', {text: '正在按相似度排列…'});
  let shown = [], active = 0;
  function row(e, i) {
    const it = e.cover != null ? S.items.get(e.cover) : null;
    const src = coverAddress(it);
    const cover = e.key === null ? h('span.mv-cover.mv-plus', {text: '＋'})
      : src ? h('img.mv-cover', {src, alt: '', loading: 'lazy', decoding: 'async'}) : h('span.mv-cover');
    const score = typeof e.score === 'number' ? h('span.mv-score', {text: `相似度 ${e.score.toFixed(2)}`, title: '选中的素材与这一组素材的平均相似度'}) : null;
    return h(`button.mv-item${i === active ? '.on' : ''}`, {type: 'button', dataset: {i: String(i)}},
      cover, h('span.mv-name', {text: e.key === null ? '新建一组' : e.label}), e.own ? h('span.mv-own', {text: '当前组'}) : null, score, h('span.mv-count', {text: e.count}));
  }
  function draw() {
    const q = input.value.trim().toLowerCase();
    const hits = entries.filter(e => !q || e.label.toLowerCase().includes(q));
    // With a search, the matching groups come before "new group".
    shown = q ? [...hits, fresh] : [fresh, ...hits];
    active = Math.min(active, shown.length - 1);
    list.replaceChildren(...shown.map(row));
    list.querySelector('.on')?.scrollIntoView({block: 'nearest'});
  }
  function pick(i) {
    const e = shown[i];
    if (!e) return;
    m.close();
    if (e.key === null) B.bulkToNewGroup(ids);
    else B.bulkMove(ids, e.key, e.label);
  }
  input.addEventListener('input', () => { active = 0; draw(); });
  input.addEventListener('keydown', e => {
    if (e.key === 'ArrowDown') { e.preventDefault(); active = Math.min(shown.length - 1, active + 1); draw(); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); active = Math.max(0, active - 1); draw(); }
    else if (e.key === 'Enter') { e.preventDefault(); pick(active); }
  });
  list.addEventListener('click', e => { const b = e.target.closest('.mv-item'); if (b) pick(+b.dataset.i); });
  const m = openModal({title: `把 ${ids.length} 个素材移到组`, cls: 'movemenu', body: h('div', null, input, note, list)});
  draw();
  input.focus();
  // The groups most alike first; the clips' own group and groups that
  // cannot be compared last, in board order.
  call('group_affinity', ids, groups.map(g => g.ids)).then(r => {
    if (m.closed || !r || !Array.isArray(r.scores)) { note.textContent = ''; return; }
    entries.forEach((e, i) => { e.score = typeof r.scores[i] === 'number' ? r.scores[i] : null; e.at = i; });
    const rank = e => (e.own || e.score === null ? -Infinity : e.score);
    entries = entries.slice().sort((a, b) => rank(b) - rank(a) || a.at - b.at);
    note.textContent = '最相近的组排在前面';
    const current = shown[active];
    draw();
    if (current && current !== fresh) { active = Math.max(0, shown.indexOf(current)); draw(); }
  }, () => { note.textContent = ''; });
}
