// Two pages on one project: a save this page made was refused because
// another page (a tab, the window) saved the board after this one loaded
// it. The user sees what this page has not saved and may load the board as
// it is now; this page's own board stays one undo step away, so nothing of
// it is thrown away.
import {h, notify, openModal} from '../util.js';
import {call, errorOf} from '../api.js';

const SHOWN = 30;   // edits listed at most

const short = t => { const s = String(t ?? ''); return s.length > 40 ? s.slice(0, 40) + '…' : s; };

// What differs between this page's board (as it would be saved) and the
// stored one (a payload's groups), in the user's words, one line each.
export function unsavedEdits(mine, stored) {
  const lines = [];
  const label = (g, i) => g && g.name ? `“${g.name}”` : `第 ${i + 1} 组`;
  const theirs = new Map(), ours = new Map();
  stored.forEach((g, i) => { for (const it of g.items || []) theirs.set(it.id, {g: label(g, i), c: it}); });
  mine.forEach((g, i) => { for (const c of g.clips || []) ours.set(c.id, {g: label(g, i), c}); });
  if (mine.length !== stored.length) lines.push(`这里有 ${mine.length} 组，另一边有 ${stored.length} 组`);
  mine.forEach((g, i) => {
    const o = stored[i];
    if (!o) return;
    for (const [key, what] of [['name', '名称'], ['note', '备注'], ['prompt', '提示词']])
      if ((g[key] || '') !== (o[key] || '')) lines.push(`第 ${i + 1} 组的${what}：“${short(g[key])}”（另一边是“${short(o[key])}”）`);
  });
  for (const [id, {g, c}] of ours) {
    const t = theirs.get(id);
    if (!t) { lines.push(`${id}：这里在 ${g}，另一边已不在看板上`); continue; }
    if (t.g !== g) lines.push(`${id}：这里在 ${g}，另一边在 ${t.g}`);
    if ((c.tag || '') !== (t.c.tag || '')) lines.push(`${id} 的标注：“${short(c.tag)}”（另一边是“${short(t.c.tag)}”）`);
    if ((c.prompt || '') !== (t.c.prompt || '')) lines.push(`${id} 的提示词：“${short(c.prompt)}”（另一边是“${short(t.c.prompt)}”）`);
    if (c.frame !== null && c.frame !== undefined && c.frame !== t.c.frame) lines.push(`${id} 的封面：第 ${c.frame + 1} 帧（另一边是第 ${(t.c.frame | 0) + 1} 帧）`);
    if (!!c.pick !== !!t.c.pick) lines.push(`${id}：这里${c.pick ? '标为' : '没有标为'}选中的镜次`);
  }
  for (const id of theirs.keys()) if (!ours.has(id)) lines.push(`${id}：这里不在看板上，另一边在 ${theirs.get(id).g}`);
  return lines;
}

export function createConflict(B) {
  const S = B.S;
  let shown = null;

  // Loads the stored board in place of this page's, which goes into the
  // undo history.
  async function loadStored() {
    const p = await call('current_payload');
    if (!p || errorOf(p)) return;
    B.pushUndo();
    S.conflict = false;
    B.loadPayload(p);
    B.settleSave();
    notify('已载入最新的看板；这里刚才的修改可以用 Ctrl+Z 找回（找回后会保存）', 'ok', 7000);
  }

  async function onStale() {
    S.conflict = true;
    B.setMark('conflict');
    if (shown) return;
    shown = true;
    const p = await call('current_payload');
    if (!p || errorOf(p)) { shown = null; return; }
    const edits = unsavedEdits(B.boardGroups(), p.groups || []);
    const list = edits.length
      ? h('ul.conflict-edits', null, ...edits.slice(0, SHOWN).map(t => h('li', {text: t})),
        edits.length > SHOWN ? h('li', {text: `…等共 ${edits.length} 处`}) : null)
      : h('p', {text: '这里没有另一边没有的修改。'});
    shown = openModal({
      title: '看板已在别处修改',
      cls: 'conflict',
      body: h('div', null,
        h('p', {text: '另一个窗口或标签页在这里打开看板之后保存过这个项目的看板。为了不覆盖那边的修改，这里的修改还没有保存：'}),
        list,
        h('p.muted', {text: '重新载入会显示另一边保存的看板；这里的修改留在撤销记录里，按 Ctrl+Z 可以找回。'})),
      actions: [
        {label: '暂不载入', onClick: m => m.close()},
        {label: '重新载入看板', kind: 'primary', onClick: m => { m.close(); loadStored(); }},
      ],
      onClose: () => { shown = null; },
    });
  }

  return {onStale};
}
