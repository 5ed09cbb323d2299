// "Move to group…": a searchable list of the groups for the selected clips
// (key M). Typing narrows the list, arrows pick, Enter moves.
import {h, openModal} from '../util.js';

export function openMoveMenu(B, ids) {
  if (!ids.length) return;
  const {S} = B;
  const entries = [{key: null, label: '＋ 新建一组', count: ''},
    ...S.groups.map((g, i) => ({key: g.key, label: g.name || `组_${i + 1}`, count: `${g.ids.length} 个`}))];
  const input = h('input.mv-search', {type: 'text', placeholder: '输入组名搜索', 'aria-label': '搜索组', spellcheck: false, autofocus: true});
  const list = h('div.mv-list', {role: 'listbox'});
  let shown = [], active = 0;
  function draw() {
    const q = input.value.trim().toLowerCase();
    shown = entries.filter(e => !q || e.key === null || e.label.toLowerCase().includes(q));
    // With a search, the first matching group comes before "new group".
    if (q && shown.length > 1) shown = [...shown.slice(1), shown[0]];
    active = Math.min(active, shown.length - 1);
    list.replaceChildren(...shown.map((e, i) => h(`button.mv-item${i === active ? '.on' : ''}`, {type: 'button', dataset: {i: String(i)}},
      h('span.mv-name', {text: e.label}), h('span.mv-count', {text: e.count}))));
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
  const m = openModal({title: `把 ${ids.length} 个素材移到组`, cls: 'movemenu', body: h('div', null, input, list)});
  draw();
  input.focus();
}
