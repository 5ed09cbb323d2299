// Actions on many clips at once (moving them, picking them) ask first when
// they reach further than the user can see: clips of more than one group,
// or clips out of view (filtered out, folded). Merging says which name the
// joined group keeps.
import {h, notify, openModal, confirmDialog} from '../util.js';

export function createBulk(B) {
  const {S} = B;

  // How far `ids` reach: the groups they come from and how many are out of view.
  function reach(ids) {
    const set = new Set(ids);
    return {groups: S.groups.filter(g => g.ids.some(id => set.has(id))).length, hidden: B.hiddenCount(ids)};
  }
  function reachText({groups, hidden}) {
    const parts = [];
    if (groups > 1) parts.push(`这些素材来自 ${groups} 个组`);
    if (hidden) parts.push(`其中 ${hidden} 个现在不在视图中（被筛选或折叠隐藏）`);
    return parts.join('，') + '。之后可以用 Ctrl+Z 撤销。';
  }
  // True when the action may go ahead: at once for clips of one group in
  // view, else when the user says so.
  async function confirmReach(ids, what, ok) {
    const r = reach(ids);
    if (r.groups <= 1 && !r.hidden) return true;
    return confirmDialog(`把 ${ids.length} 个素材${what}？`, {title: ok, ok, detail: reachText(r)});
  }

  // The new group goes right after the group of the first clip, and the
  // board scrolls to it.
  async function bulkToNewGroup(ids) {
    if (!ids.length || !await confirmReach(ids, '移到一个新组', '移到新组')) return;
    const key = B.moveToNewGroup(ids);
    if (key) B.jump(key);
  }
  async function bulkMove(ids, key, label) {
    if (!ids.length || !await confirmReach(ids, `移到“${label}”`, '移动')) return;
    B.moveClips(ids, {type: 'end', key});
    B.notifyMoved(ids.length, label);
  }
  // A drag carries what the user holds; it asks only when some of it is out of view.
  async function confirmDrag(ids) {
    const hidden = B.hiddenCount(ids);
    if (!hidden) return true;
    return confirmDialog(`把拖动的 ${ids.length} 个素材都移过去？`, {title: '移动', ok: '移动',
      detail: `其中 ${hidden} 个现在不在视图中（被筛选或折叠隐藏），也会一起移动。之后可以用 Ctrl+Z 撤销。`});
  }

  // Merging: the joined group takes the place of the first group on the
  // board; its name is chosen here (the first name by default), the other
  // groups' notes and prompts are appended to its own.
  function askMergeGroups(keys) {
    const gs = S.groups.filter(g => keys.includes(g.key));
    if (gs.length < 2) return;
    const index = new Map(S.groups.map((g, i) => [g.key, i]));
    const label = g => g.name.trim() || `组_${index.get(g.key) + 1}`;
    const names = [...new Set(gs.map(g => g.name.trim()).filter(Boolean))];
    let kept = names[0] || '';
    const body = c => {
      c.append(h('p.lead', {text: `把 ${gs.map(g => `“${label(g)}”`).join('、')} 合并成一组？`}));
      if (names.length > 1) {
        const box = h('fieldset.mg-names', null, h('legend', {text: '保留哪个组名'}));
        for (const n of names) {
          const input = h('input', {type: 'radio', name: 'mg-name', value: n, checked: n === kept});
          input.addEventListener('change', () => { if (input.checked) kept = n; });
          box.append(h('label.choice', null, input, h('span', {text: n})));
        }
        c.append(box);
      } else {
        c.append(h('p', {text: names.length ? `合并后的组名是“${kept}”。` : '这几组都还没有组名，合并后的组也未命名。'}));
      }
      const notes = gs.filter(g => g.note.trim() || g.prompt.trim()).length;
      const r = reach(gs.flatMap(g => g.ids));
      c.append(h('p.detail', {text: [
        `合并后的组放在“${label(gs[0])}”的位置，共 ${gs.reduce((n, g) => n + g.ids.length, 0)} 个素材。`,
        notes > 1 ? '各组的备注和提示词都保留，依次接在后面。' : '',
        r.hidden ? `其中 ${r.hidden} 个素材现在不在视图中。` : '',
        '之后可以用 Ctrl+Z 撤销。'].join('')}));
    };
    openModal({title: `合并 ${gs.length} 组`, cls: 'merge', body,
      actions: [{label: '取消'}, {label: '合并', kind: 'primary', onClick: m => {
        m.close();
        B.mergeGroups(keys, kept);
        const dropped = names.filter(n => n !== kept);
        notify(`已把 ${gs.length} 组合并成一组` + (kept ? `，组名“${kept}”` : '') +
          (dropped.length ? `（不再使用${dropped.map(n => `“${n}”`).join('、')}，Ctrl+Z 撤销）` : ''));
      }}]});
  }

  return {bulkToNewGroup, bulkMove, confirmDrag, confirmReach, askMergeGroups};
}
