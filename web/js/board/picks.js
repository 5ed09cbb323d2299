// Picks: the takes chosen to keep in each group (a star on the card, key P,
// "保留这个" in the compare views). A pick is part of the board: saved with
// it, undoable, kept through re-grouping and export. Groups without a pick
// are marked in the navigator once the board has picks; the takes not
// picked in groups that have a pick can go to the trash together.
//
// Also the group head's extras: comparing the whole group, and offering
// the prompt that all its takes share as the group prompt.
import {h, notify} from '../util.js';

export const GRID_MAX = 9;   // takes shown at once in the grid compare

// Where a prompt read at ingestion came from, in words ("" when the user
// wrote it): "tag:comment", "tag:comment:json" or "file:clip.txt".
export function promptSource(from) {
  if (typeof from !== 'string' || !from) return '';
  const [kind, name = '', json] = from.split(':');
  if (kind === 'tag') return `提示词读取自视频元数据 ${name}${json ? ' 里的 prompt' : ''}`;
  if (kind === 'file') return `提示词读取自旁边的文件 ${from.slice(5)}`;
  return '';
}

export function createPicks(B) {
  const {S} = B;
  const picked = id => !!S.items.get(id)?.pick;
  const groupHasPick = g => g.ids.some(picked);
  const boardHasPick = () => S.groups.some(groupHasPick);

  // Sets the pick of `ids` to `on` (undefined: picked unless all already are).
  // Returns the value set, or null when nothing changed.
  function setPick(ids, on) {
    ids = ids.filter(id => S.items.has(id));
    if (!ids.length) return null;
    const value = on ?? !ids.every(picked);
    if (ids.every(id => picked(id) === value)) return null;
    B.pushUndo();
    for (const id of ids) { S.items.get(id).pick = value; B.refreshClip(id, true); }
    B.render();
    B.scheduleSave();
    return value;
  }
  // The star, P and the selection bar: picks `ids` unless all of them are
  // picked already. Clips of several groups, or out of view, are asked about first.
  async function togglePick(ids) {
    ids = ids.filter(id => S.items.has(id));
    if (!ids.length) return;
    const on = !ids.every(picked);
    if (!await B.confirmReach(ids, on ? '标为选中的镜次' : '取消选中', on ? '标为选中' : '取消选中')) return;
    const v = setPick(ids, on);
    if (v === null) return;
    const n = ids.length;
    notify(v ? `已把 ${n > 1 ? n + ' 个素材' : ids[0]} 标为选中的镜次（Ctrl+Z 撤销）` : `已取消选中 ${n > 1 ? n + ' 个素材' : ids[0]}`);
  }

  // The takes not picked in groups that have a pick.
  function unpicked() {
    const ids = [];
    let groups = 0;
    for (const g of S.groups) {
      if (!groupHasPick(g)) continue;
      groups++;
      ids.push(...g.ids.filter(id => !picked(id)));
    }
    return {ids, groups};
  }
  async function trashUnpicked() {
    const {ids, groups} = unpicked();
    if (!groups) return notify('还没有选中的镜次：先在组里把要保留的镜次标为选中（卡片上的 ☆ 或按 P）');
    if (!ids.length) return notify('已有选中镜次的组里没有未选中的镜次');
    const others = S.groups.filter(g => g.ids.length && !groupHasPick(g)).length;
    const ok = await B.confirmTrash(ids, {lead: `把 ${groups} 组里未选中的 ${ids.length} 个镜次移到废纸篓？`,
      title: '把未选中的镜次移到废纸篓', ok: `移到废纸篓（${ids.length} 个）`,
      first: `只处理已有选中镜次的 ${groups} 组，每组选中的镜次留下。` + (others ? `还没有选中镜次的 ${others} 组不受影响。` : '')});
    if (ok) await B.trash(ids, true);
  }

  // ---- navigator: which groups have a pick ---------------------------------
  const summary = h('div.nav-picks');
  const summaryText = h('span.np-text');
  const summaryTrash = h('button.btn.small.ghost.danger', {text: '把未选中的镜次移到废纸篓…', title: '只处理已有选中镜次的组：每组选中的镜次留下，其余的移到废纸篓（会先确认）',
    onclick: () => trashUnpicked()});
  summary.append(summaryText, summaryTrash);
  function renderPickSummary() {
    const live = S.groups.filter(g => g.ids.length);
    const withPick = live.filter(groupHasPick).length;
    summary.hidden = !withPick;
    summaryText.textContent = `★ ${withPick}/${live.length} 组已选`;
    summaryText.title = withPick < live.length ? `还有 ${live.length - withPick} 组没有选中的镜次（标着 ☆）` : '每组都有选中的镜次';
  }
  // The mark of one navigator entry: ★ picked, ☆ not yet (only once the board has picks).
  function pickMark(g, any) {
    if (!any || !g.ids.length) return {text: '', title: '', kind: ''};
    return groupHasPick(g) ? {text: '★', title: '这一组有选中的镜次', kind: 'pick'} : {text: '☆', title: '这一组还没有选中的镜次', kind: 'nopick'};
  }

  // ---- group head extras -----------------------------------------------------
  // The prompt all takes of a group share, when the group has none of its own.
  function sharedPrompt(g) {
    if (g.prompt.trim() || g.ids.length < 2) return '';
    let shared = null;
    for (const id of g.ids) {
      const t = (S.items.get(id)?.prompt || '').trim();
      if (!t || (shared !== null && t !== shared)) return '';
      shared = t;
    }
    return shared || '';
  }
  function groupExtras() {
    return {
      compare: h('button.gcompare.btn.small.ghost', {text: '对比全组', title: `并排同步播放这一组的镜次（最多 ${GRID_MAX} 个），逐个决定保留哪个`}),
      shared: h('button.gshared.btn.small.ghost', {text: '用共同提示词'}),
      suggest: h('span.gsuggest'),
    };
  }
  function fillGroupExtras(ge, g) {
    const n = g.ids.length;
    ge.extras.compare.style.display = n > 1 ? '' : 'none';
    const p = sharedPrompt(g);
    ge.extras.shared.style.display = p ? '' : 'none';
    ge.extras.shared.title = p ? `这一组所有镜次的提示词相同，点击用作组提示词：\n${p}` : '';
    B.fillGroupSuggestion(ge.extras.suggest, g);
  }
  function useSharedPrompt(key) {
    const g = B.byKey(key);
    const p = g && sharedPrompt(g);
    if (!p) return;
    B.pushUndo();
    g.prompt = p;
    B.render();
    B.scheduleSave();
    notify('已把所有镜次共同的提示词用作组提示词（Ctrl+Z 撤销）');
  }
  function compareGroup(key) {
    const g = B.byKey(key);
    if (!g || g.ids.length < 2) return;
    const label = g.name || `组_${S.groups.indexOf(g) + 1}`;
    B.openGridCompare(g.ids.slice(0, GRID_MAX), {title: `对比全组 · ${label}`, total: g.ids.length});
  }

  return {setPick, togglePick, picked, groupHasPick, boardHasPick, trashUnpicked, pickSummaryEl: summary,
    renderPickSummary, pickMark, groupExtras, fillGroupExtras, useSharedPrompt, compareGroup, sharedPrompt};
}
