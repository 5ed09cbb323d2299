// The group view: one section per group (name, count, badges, note and
// group prompt, its cards), the header line, the empty board, the
// selection bar and the filter.
//
// Groups are kept by key; a change re-orders existing nodes instead of
// rebuilding them, and only what changed is written. A group's cards are
// built when the group first comes near the viewport.
import {h} from '../util.js';
import {staleGroups} from './library.js';
import {GRID_MAX} from './picks.js';

const EAGER = 60;          // clips whose cards are built at once (first screen)

export function reconcile(parent, nodes) {
  let cur = parent.firstChild;
  for (const n of nodes) {
    if (n === cur) cur = cur.nextSibling;
    else parent.insertBefore(n, cur);
  }
  while (cur) { const next = cur.nextSibling; parent.removeChild(cur); cur = next; }
}

function setField(f, v) { if (document.activeElement !== f && f.value !== v) f.value = v; }

// A group name field as wide as its name (or its placeholder) in the compact
// view, so that names are never cut there; the full view gives it a fixed width.
let measure = null;
function fitName(input, compact) {
  if (!compact) { input.style.width = ''; return; }
  if (!measure) {
    measure = document.createElement('canvas').getContext('2d');
    measure.font = `600 12.5px ${getComputedStyle(document.documentElement).fontFamily}`;
  }
  const w = measure.measureText(input.value || input.placeholder).width;
  input.style.width = `${Math.ceil(Math.min(260, w + 12))}px`;
}

export function createGroupView(B) {
  const {S, scroller, groupsBox, filterIn, filterInfo} = B;
  const groupEls = new Map();   // key -> {el, name, note, prompt, count, badge, del, clips}
  let editSnap = null;          // snapshot taken when a text field got focus
  let filtered = false;
  let staleSet = new Set();     // keys of groups whose library names are out of date
  const isStale = g => staleSet.has(g.key);

  function makeGroup(g) {
    const name = h('input.gname', {'aria-label': '组名', spellcheck: false, maxlength: '80'});
    const count = h('span.gcount');
    const badge = h('span.gnew', {text: '有新素材', title: '这一组里有扫描新加入的素材'});
    const del = h('button.gdel.btn.small', {text: '删除空组', title: '删除这个空组'});
    const fold = h('button.gfold', {title: '折叠或展开这一组', 'aria-label': '折叠', text: '▾'});
    const split = h('button.gsplit.btn.small.ghost', {text: '拆分', title: '只把这一组按更严格的阈值重新分组'});
    const stale = h('span.gstale', {text: '素材库已过时', title: '导出后改过组名或标注：增量导出不会改素材库里的名称，完全重建才会更新'});
    const note = h('textarea.gnote', {rows: '1', placeholder: '备注（导出为 备注.txt）', 'aria-label': '备注'});
    const prompt = h('textarea.gprompt', {rows: '1', placeholder: '组提示词（导出为 提示词.txt）', 'aria-label': '组提示词'});
    const clips = h('div.clips');
    const extras = B.groupExtras();
    const el = h('section.group', {dataset: {key: g.key}},
      h('div.ghead', null, fold, h('span.grip', {title: '拖动调整组的顺序', text: '⠿'}), name, count, badge, stale,
        h('div.gtexts', null, note, prompt), extras.shared, extras.compare, extras.suggest, split, del), clips);
    return {el, name, note, prompt, count, badge, del, clips, split, stale, extras};
  }

  const groupIO = new IntersectionObserver(entries => {
    let built = false;
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      const key = e.target.dataset.key;
      const ge = groupEls.get(key), g = B.byKey(key);
      groupIO.unobserve(e.target);
      if (!ge || !g || ge.built) continue;
      ge.built = true;
      reconcile(ge.clips, g.ids.map(B.clipEl));
      built = true;
    }
    if (built && filtered) applyFilter();
  }, {root: scroller, rootMargin: '900px 0px'});

  // The groups as shown: the board's order or a sort, and the chosen
  // kind of group only. The board's own order never changes here.
  function shownGroups() {
    const {sort, only} = B.view;
    let gs = S.groups;
    if (only === 'single') gs = gs.filter(g => g.ids.length === 1);
    else if (only === 'new') gs = gs.filter(g => g.ids.some(id => S.items.get(id)?.isNew));
    else if (only === 'unnamed') gs = gs.filter(g => !g.name.trim());
    else if (only === 'stale') gs = gs.filter(g => B.isStale(g));
    else if (only === 'nopick') gs = gs.filter(g => g.ids.length && !B.groupHasPick(g));
    if (sort === 'size') gs = gs.slice().sort((a, b) => b.ids.length - a.ids.length);
    else if (sort === 'name') {
      const idx = new Map(S.groups.map((g, i) => [g.key, i]));
      const label = g => g.name.trim() || `组_${idx.get(g.key) + 1}`;
      gs = gs.slice().sort((a, b) => label(a).localeCompare(label(b), 'zh-CN', {numeric: true}));
    }
    return gs;
  }

  // The space an unpainted group keeps (its cards are estimated).
  function intrinsicSize(n) {
    if (!B.view.compact) return `auto ${90 + Math.ceil(n / 5) * 200}px`;
    const per = 11, cols = Math.max(1, Math.min(n, per));
    return `auto ${Math.max(170, cols * 93 + 12)}px auto ${32 + Math.ceil(n / per) * 70}px`;
  }

  function render() {
    staleSet = staleGroups(S.groups, S.items);
    const live = new Set();
    const gnodes = [];
    const index = new Map();
    S.groups.forEach((g, i) => index.set(g.key, i));
    const shown = shownGroups();
    let eager = 0;
    for (const g of shown) {
      const i = index.get(g.key);
      let ge = groupEls.get(g.key);
      if (!ge) { ge = makeGroup(g); groupEls.set(g.key, ge); }
      const folded = B.view.folded.has(g.key);
      if (!ge.built && !folded && (eager < EAGER || B.dragging() || g.ids.some(id => B.clipEls.has(id)))) ge.built = true;
      if (!ge.built && !folded) groupIO.observe(ge.el);
      if (!folded) eager += g.ids.length;
      live.add(g.key);
      setField(ge.name, g.name);
      setField(ge.note, g.note);
      setField(ge.prompt, g.prompt);
      // Only what changed is written, so an edit touches few nodes.
      const n = g.ids.length;
      const hasNew = g.ids.some(id => S.items.get(id)?.isNew);
      const stale = B.isStale(g);
      const v = ge.v || (ge.v = {});
      // Compact headers are narrow: the export name alone there.
      if (v.i !== i || v.pcompact !== B.view.compact || v.name !== g.name) {
        v.i = i; v.pcompact = B.view.compact; v.name = g.name;
        ge.name.placeholder = B.view.compact ? `组_${i + 1}` : `未命名（导出为 组_${i + 1}）`;
        ge.name.title = g.name ? `组名：${g.name}` : `未命名（导出为 组_${i + 1}）`;
        fitName(ge.name, B.view.compact);
      }
      if (v.n !== n || v.compact !== B.view.compact || v.folded !== folded) {
        v.n = n; v.compact = B.view.compact; v.folded = folded;
        ge.count.textContent = B.view.compact ? String(n) : `${n} 个`;
        ge.count.title = `${n} 个素材`;
        ge.el.classList.toggle('empty', n === 0);
        ge.el.classList.toggle('folded', folded);
        ge.el.firstChild.firstChild.textContent = folded ? '▸' : '▾';
        ge.del.style.display = n ? 'none' : '';
        ge.split.style.display = n > 1 ? '' : 'none';
        ge.el.style.containIntrinsicSize = folded ? 'auto 40px' : intrinsicSize(n);
      }
      if (v.hasNew !== hasNew) {
        v.hasNew = hasNew;
        ge.badge.style.display = hasNew ? '' : 'none';
        ge.el.classList.toggle('has-new', hasNew);
      }
      if (v.stale !== stale) { v.stale = stale; ge.stale.style.display = stale ? '' : 'none'; ge.el.classList.toggle('stale', stale); }
      B.fillGroupExtras(ge, g);
      if (ge.built) reconcile(ge.clips, g.ids.map(B.clipEl));
      gnodes.push(ge.el);
    }
    for (const g of S.groups) live.add(g.key);
    reconcile(groupsBox, gnodes);
    for (const k of [...groupEls.keys()]) if (!live.has(k)) { groupIO.unobserve(groupEls.get(k).el); groupEls.delete(k); }
    for (const k of [...B.view.folded]) if (!live.has(k)) B.view.folded.delete(k);
    B.pruneCards();
    if (S.selected.size) {
      const onb = new Set(B.flatIds());
      for (const id of [...S.selected]) if (!onb.has(id)) S.selected.delete(id);
    }
    renderHeader();
    renderEmpty();
    renderSelBar();
    applyFilter();
    B.renderNav(shown, index);
    B.afterRender();
  }

  function toggleFold(key) {
    if (B.view.folded.has(key)) B.view.folded.delete(key); else B.view.folded.add(key);
    render();
  }
  function foldAll(on) {
    B.view.folded = new Set(on ? S.groups.map(g => g.key) : []);
    render();
  }

  // The filter: a group matches by its texts (then all its clips show), a
  // clip by its name, tag or prompt.
  const filterText = () => filterIn.value.trim().toLowerCase();
  const has = (texts, q) => texts.some(t => (t || '').toLowerCase().includes(q));
  const groupNamed = (g, q) => !!q && has([g.name, g.note, g.prompt], q);
  const clipHit = (id, q, named) => { const it = S.items.get(id); return !q || named || !!it && has([it.name, it.tag, it.prompt], q); };

  // Hides the cards (and groups) that do not match the filter text.
  function applyFilter() {
    const q = filterText();
    if (!q && !filtered) { filterInfo.textContent = ''; return; }
    filtered = !!q;
    let shown = 0;
    for (const g of S.groups) {
      let any = false;
      const named = groupNamed(g, q);
      for (const id of g.ids) {
        const hit = clipHit(id, q, named);
        B.clipEls.get(id)?.classList.toggle('hide', !hit);
        if (hit) { any = true; shown++; }
      }
      groupEls.get(g.key)?.el.classList.toggle('hide', !!q && !any && !named);
    }
    filterInfo.textContent = q ? `${shown} 个匹配` : '';
  }
  filterIn.addEventListener('input', () => { applyFilter(); if (S.selected.size) renderSelBar(); });
  function clearFilter() { filterIn.value = ''; applyFilter(); if (S.selected.size) renderSelBar(); }

  // The clips in view, in the order shown: those of the groups the view
  // shows and has not folded that the filter lets through. Select-all and
  // the arrow keys go by these.
  function visibleIds() {
    const q = filterText();
    const out = [];
    for (const g of shownGroups()) {
      if (B.view.folded.has(g.key)) continue;
      const named = groupNamed(g, q);
      for (const id of g.ids) if (clipHit(id, q, named)) out.push(id);
    }
    return out;
  }
  // How many of `ids` are out of view (filtered out, folded, or in a group
  // the view leaves out).
  function hiddenCount(ids) {
    const seen = new Set(visibleIds());
    let n = 0;
    for (const id of ids) if (!seen.has(id)) n++;
    return n;
  }
  // Builds the cards of group `key` now (they are built lazily, as the
  // group comes near the viewport).
  function ensureBuilt(key) {
    const ge = groupEls.get(key), g = B.byKey(key);
    if (!ge || !g || ge.built) return;
    ge.built = true;
    groupIO.unobserve(ge.el);
    reconcile(ge.clips, g.ids.map(B.clipEl));
    if (filtered) applyFilter();
  }

  function renderHeader() {
    if (!S.info) return;
    B.title.textContent = S.info.name;
    const n = B.onBoard();
    // Empty groups hold nothing to export: they are no group of the batch.
    const live = S.groups.filter(g => g.ids.length).length, empties = S.groups.length - live;
    B.threshold.setBoard(live, n);
    let done = 0, fresh = 0;
    for (const g of S.groups) for (const id of g.ids) { const it = S.items.get(id); if (it?.committed) done++; if (it?.isNew) fresh++; }
    // Before the first analysis the folder's videos are what there is to count.
    B.sub.replaceChildren(...[
      S.info.empty && !S.groups.length ? h('span', {text: `${S.info.count || 0} 个视频 · 尚未分析`}) : h('span', {text: `${n} 个素材 · ${live} 组`}),
      empties ? h('span.empties', {text: `（另有 ${empties} 个空组）`, title: '空组里没有素材，导出时不会生成文件夹（除非写了备注或提示词）'}) : null,
      done ? h('span', {text: ` · 已导出 ${done}`}) : null,
      fresh ? h('span.hl', {text: ` · 新增 ${fresh}`}) : null,
      h('span', {text: ` · 上次分析：${S.info.last_analysis || '从未'} · 上次扫描：${S.info.last_scan || '从未'}`}),
      h('span.path', {text: ` · ${S.info.path}`, title: `源文件夹：${S.info.path}\n素材库文件夹：${S.info.lib}`})].filter(Boolean));
  }
  function renderEmpty() {
    const none = S.groups.length === 0;
    B.empty.style.display = none ? '' : 'none';
    B.newSlot.style.display = none ? 'none' : '';
    B.tools.style.display = none ? 'none' : '';
    if (B.navEl) B.navEl.style.display = none ? 'none' : '';
    if (!none || !S.info) return;
    const count = S.info.count;
    B.empty.replaceChildren(
      h('div.ei'),
      h('h2', {text: S.info.empty ? '这个项目还没有分析' : '看板上还没有素材'}),
      h('p', {text: count ? `文件夹里有 ${count} 个视频。分析会为每个视频取样画面，并把同一镜头的多次拍摄分到一组。` : '文件夹里还没有找到视频。把视频放进文件夹后再分析。'}),
      h('p.path', {text: S.info.path}),
      h('div.erow', null,
        h('button.btn.primary.big', {text: '开始分析', onclick: () => B.analyze(), disabled: !count}),
        S.info.empty ? null : h('button.btn.big', {text: '扫描新增', onclick: () => B.scan()})));
  }
  function renderSelBar() {
    const n = S.selected.size, bar = B.selBar;
    bar.classList.toggle('on', n > 0 || !!B.comparePick);
    if (B.comparePick) {
      bar.replaceChildren(h('span', {text: '点击另一个素材，与它并排对比'}),
        h('button.btn.small', {text: '取消', onclick: () => { B.comparePick = null; renderSelBar(); }}));
      return;
    }
    if (!n) { bar.replaceChildren(h('span.hint', {text: '点击选中 · 方向键移动 · Shift/Ctrl 多选 · 拖动移动 · ? 快捷键'})); return; }
    const spanned = B.selectedGroupKeys().length;
    const hidden = hiddenCount(S.selected);
    bar.replaceChildren(...[
      h('span.scount', {text: `已选 ${n} 个`}),
      hidden ? h('span.shidden', {text: `（其中 ${hidden} 个不在视图中）`, title: '这些选中的素材被筛选、折叠或组的显示方式隐藏了；对选中素材的操作也会作用于它们'}) : null,
      n >= 2 && n <= GRID_MAX ? h('button.btn.small', {text: n === 2 ? '并排对比' : `并排对比 ${n} 个`, onclick: () => B.compareSelected(), title: '并排同步播放 (C)'}) : null,
      h('button.btn.small.spick', {text: '标为选中', onclick: () => B.togglePick(B.orderedSelection()), title: '标为本组选中的镜次，再按一次取消 (P)'}),
      h('button.btn.small.smove', {text: '移到组…', onclick: () => B.openMoveMenu(B.orderedSelection()), title: '搜索组名，把选中的素材移过去 (M)'}),
      h('button.btn.small.snew', {text: '移到新组', onclick: () => B.bulkToNewGroup(B.orderedSelection()), title: '(N)'}),
      spanned > 1 ? h('button.btn.small.smerge', {text: `合并 ${spanned} 组`, onclick: () => B.askMergeGroups(B.selectedGroupKeys()), title: '把选中素材所在的组合成一组'}) : null,
      h('button.btn.small.danger', {text: '移到废纸篓', onclick: () => B.trash(B.orderedSelection()), title: '(Delete)'}),
      h('button.btn.small.ghost', {text: '取消选择', onclick: () => B.select([]), title: '(Esc)'})].filter(Boolean));
  }

  function focusGroupName(key) { groupEls.get(key)?.name.focus(); }
  function resetGroups() { groupEls.clear(); groupsBox.replaceChildren(); groupIO.disconnect(); filtered = false; }

  // ---- delegated events of the groups and their cards ----------------------
  groupsBox.addEventListener('focusin', e => {
    if (e.target.matches('input, textarea')) editSnap = B.snapshot();
  });
  groupsBox.addEventListener('change', e => {
    if (editSnap && e.target.matches('input, textarea')) { B.pushUndo(editSnap); editSnap = B.snapshot(); }
    // A new group name or tag may leave the library's names behind.
    if (e.target.matches('.gname, .ctag')) render();
  });
  groupsBox.addEventListener('input', e => {
    const t = e.target;
    const card = t.closest('.clip');
    if (card) {
      const it = S.items.get(card.dataset.id);
      if (!it) return;
      if (t.classList.contains('ctag')) it.tag = t.value;
      else if (t.classList.contains('cprompt')) { it.prompt = t.value; it.promptFrom = ''; }
      B.scheduleSave();
      return;
    }
    const gel = t.closest('.group');
    const g = gel && B.byKey(gel.dataset.key);
    if (!g) return;
    if (t.classList.contains('gname')) { g.name = t.value; fitName(t, B.view.compact); }
    else if (t.classList.contains('gnote')) g.note = t.value;
    else if (t.classList.contains('gprompt')) g.prompt = t.value;
    B.scheduleSave();
  });
  groupsBox.addEventListener('click', e => {
    const t = e.target;
    if (t.closest('.gdel')) return B.removeGroup(t.closest('.group').dataset.key);
    if (t.closest('.gfold')) return toggleFold(t.closest('.group').dataset.key);
    if (t.closest('.gsplit')) return B.splitGroup(t.closest('.group').dataset.key);
    if (t.closest('.gcompare')) return B.compareGroup(t.closest('.group').dataset.key);
    if (t.closest('.gshared')) return B.useSharedPrompt(t.closest('.group').dataset.key);
    const card = t.closest('.clip');
    if (!card) return;
    if (t.closest('.crow .pick')) return B.togglePick([card.dataset.id]);
    if (t.closest('.play')) return B.inspect(card.dataset.id);
    if (t.closest('.more')) return B.clipMenu(card.dataset.id, t.closest('.more'));
  });
  groupsBox.addEventListener('dblclick', e => {
    const card = e.target.closest('.clip');
    if (card && !e.target.matches('input, textarea')) B.inspect(card.dataset.id);
  });
  groupsBox.addEventListener('contextmenu', e => {
    const card = e.target.closest('.clip');
    if (!card || e.target.matches('input, textarea')) return;
    e.preventDefault();
    B.clipMenu(card.dataset.id, null, e.clientX, e.clientY);
  });

  return {render, applyFilter, clearFilter, renderHeader, renderSelBar, focusGroupName, resetGroups, groupEls, isStale, toggleFold, foldAll, shownGroups,
    visibleIds, hiddenCount, ensureBuilt};
}
