// The board of the open project: groups of clips that the user arranges.
//
// Speed: a board may hold thousands of clips. Clip cards are built once per
// clip and kept by id; groups are kept by key; a change re-orders existing
// nodes instead of rebuilding them. Every card and group listens through
// one delegated handler on the board. Sprite sheets load only when a card
// comes near the viewport, videos only in the preview, and the browser
// skips layout and paint of groups off screen (content-visibility).
//
// The parts live in ./board/: the model and undo history (model.js), the
// clip card (card.js), the group view (groupview.js), selection and
// dragging (select.js), the group navigator (navigator.js), the move menu
// (movemenu.js), duplicates (dups.js) and the library's names (library.js).
// This module builds the frame, the menus, the
// backend operations and the keys, and shares one context `B` with them.
import {h, notify, confirmDialog, typing, anyModal, openModal} from './util.js';
import {call, callReporting, errorOf} from './api.js';
import {withProgress, progressActive} from './progress.js';
import {createThreshold} from './threshold.js';
import {openInspector, openCompare, openMediaInfo} from './clipview.js';
import {openExport} from './exportdlg.js';
import {noticeFailed, showFailedOf} from './failed.js';
import {openHelp} from './help.js';
import {createModel, PAGE_ID} from './board/model.js';
import {createConflict} from './board/conflict.js';
import {createCards} from './board/card.js';
import {createGroupView} from './board/groupview.js';
import {createSelection} from './board/select.js';
import {createNavigator} from './board/navigator.js';
import {openMoveMenu} from './board/movemenu.js';
import {createDuplicates} from './board/dups.js';
import {createBulk} from './board/bulk.js';
import {createKeyNav} from './board/keynav.js';
import {createQuickPlay} from './board/quickplay.js';
import {createPicks, GRID_MAX} from './board/picks.js';
import {createSuggestions} from './board/suggest.js';
import {openGridCompare} from './gridcompare.js';
import {openListDialog} from './listdlg.js';
import {createRegroup} from './board/regroup.js';

export {thumbBox, showFrame, spriteUrl} from './board/card.js';

export function createBoard({onBack}) {
  // `rev`: the revision of the board as last loaded, which saves are made on;
  // `conflict`: a save was refused because another page changed the board.
  const S = {pid: null, info: null, items: new Map(), groups: [], selected: new Set(), anchor: null, busy: false,
    rev: null, conflict: false};
  // How the board is shown (never saved with the board): density, order,
  // which groups, folded groups.
  const view = {compact: localStorage.getItem('ostrel.compact') === '1', sort: 'board', only: '', folded: new Set()};

  // ---- DOM skeleton ------------------------------------------------------
  const title = h('h1.btitle');
  const sub = h('div.bsub');
  const saveMark = h('span.savemark', {title: '看板的每次修改都会自动保存'});
  const btn = (text, onclick, extra = {}) => h('button.btn', {text, onclick, ...extra});
  const bAnalyze = btn('分析', () => analyze(), {title: '重新分析文件夹里的全部视频并自动分组'});
  const bScan = btn('扫描新增', () => scan(), {title: '找出文件夹里新加入的视频，放进最相近的组'});
  const bExport = btn('导出…', () => doExport(), {class: 'btn primary', title: '把看板导出到素材库文件夹 (Ctrl+E)'});
  const bList = btn('导出清单…', () => exportList(), {title: '把当前看板列成清单（CSV 或 JSON）：每个素材的组、素材库文件名、原文件名、提示词等'});
  const bOutput = btn('打开素材库', () => callReporting('open_output'), {title: '在文件管理器中打开素材库文件夹'});
  const bHelp = btn('?', () => openHelp(), {class: 'btn icon', title: '快捷键和帮助 (?)', 'aria-label': '帮助'});
  const bBack = btn('← 项目', () => leave(), {class: 'btn ghost', title: '回到项目列表'});
  const threshold = createThreshold({onCommit: t => B.recluster(t)});
  const selBar = h('div.selbar');
  const filterIn = h('input.filter', {type: 'search', placeholder: '筛选：名称、标注、提示词、组名', title: '按文件名、标注、提示词或组名筛选（快捷键 /，Esc 清除）', 'aria-label': '筛选素材', spellcheck: false});
  const filterInfo = h('span.filterinfo');
  const head = h('header.bhead', null,
    bBack, h('div.btitles', null, title, sub), saveMark,
    h('div.bactions', null, bAnalyze, bScan, bOutput, bList, bExport, bHelp));
  const bCompact = btn('紧凑视图', () => setCompact(!view.compact), {class: 'btn small density', title: '小缩略图，每组只显示名称和标记，一屏看到更多素材 (V)', 'aria-pressed': 'false'});
  const option = (cls, label, pairs, onchange) => {
    const sel = h(`select.${cls}`, {'aria-label': label, title: label}, ...pairs.map(([v, t]) => h('option', {value: v, text: t})));
    sel.addEventListener('change', () => onchange(sel.value));
    return sel;
  };
  const sortSel = option('gsort', '组的排列顺序', [['board', '看板顺序'], ['size', '按素材数'], ['name', '按名称']], v => { view.sort = v; render(); });
  const onlySel = option('gonly', '只显示哪些组', [['', '全部组'], ['single', '只有一个素材的组'], ['new', '有新素材的组'], ['unnamed', '未命名的组'], ['stale', '素材库已过时的组'], ['nopick', '没有选中镜次的组']],
    v => { view.only = v; render(); });
  const tools = h('div.btools', null, threshold.el, h('div.filterbox', null, filterIn, filterInfo),
    h('div.viewbox', null, sortSel, onlySel, bCompact), selBar);
  const groupsBox = h('div.groups');
  const newSlot = h('div.newslot', {title: '点击新建空组，或把素材拖到这里新建一组'},
    h('span', {text: '＋ 拖到这里新建一组（或点击新建空组）'}));
  const empty = h('div.board-empty');
  const scroller = h('div.bscroll', null, empty, groupsBox, newSlot);
  const bbody = h('div.bbody', null, scroller);
  const el = h('section.board', {id: 'board'}, head, tools, bbody);

  // The context the board's parts share: state, nodes and each other's
  // functions (looked up when called, so the parts may refer to each other).
  const B = {S, view, el, title, sub, saveMark, threshold, selBar, filterIn, filterInfo, tools, groupsBox, newSlot, empty, scroller,
    comparePick: null,           // id waiting for a second clip to compare with
    analyze: () => analyze(), scan: () => scan(), trash: (ids, confirmed) => trash(ids, confirmed),
    confirmTrash: (ids, text) => confirmTrash(ids, text),
    busy: fn => busy(fn), refreshPlot: () => refreshPlot(),
    openGridCompare: (ids, opts) => openGridCompare(ctx, ids, opts),
    clipMenu: (...a) => clipMenu(...a), compareSelected: () => compareSelected(),
    inspect: id => { B.stopPlay(); openInspector(ctx, id); },
    openMoveMenu: ids => openMoveMenu(B, ids),
    notifyMoved: (n, label) => notify(`已把 ${n} 个素材移到“${label}”`)};
  Object.assign(B, createModel(B));
  Object.assign(B, createConflict(B));
  Object.assign(B, createDuplicates(B));
  Object.assign(B, createPicks(B));
  Object.assign(B, createSuggestions(B));
  Object.assign(B, createCards(B));
  Object.assign(B, createSelection(B));
  Object.assign(B, createGroupView(B));
  Object.assign(B, createNavigator(B));
  Object.assign(B, createBulk(B));
  Object.assign(B, createKeyNav(B));
  Object.assign(B, createQuickPlay(B));
  Object.assign(B, createRegroup(B));
  bbody.prepend(B.navEl);
  bbody.append(B.hoverLineEl);
  const {render, select, orderedSelection, groupOf, flushSave} = B;

  function setCompact(on) {
    view.compact = on;
    try { localStorage.setItem('ostrel.compact', on ? '1' : '0'); } catch { /* storage is optional */ }
    el.classList.toggle('compact', on);
    bCompact.classList.toggle('on', on);
    bCompact.setAttribute('aria-pressed', String(on));
    B.setCompactCards(on);
    render();
  }
  el.classList.toggle('compact', view.compact);
  bCompact.classList.toggle('on', view.compact);
  bCompact.setAttribute('aria-pressed', String(view.compact));
  B.setCompactCards(view.compact);

  // ---- menus and clip actions -------------------------------------------
  let menu = null;
  function closeMenu() { if (menu) { menu.remove(); menu = null; } }
  document.addEventListener('pointerdown', e => { if (menu && !menu.contains(e.target)) closeMenu(); }, true);
  function clipMenu(id, anchor, x, y) {
    closeMenu();
    if (!S.selected.has(id)) select([id]);
    const ids = orderedSelection();
    const it = S.items.get(id);
    const item = (label, fn, cls = '') => h(`button.mi${cls}`, {text: label, onclick: () => { closeMenu(); fn(); }});
    menu = h('div.ctxmenu', {role: 'menu'},
      item('预览播放', () => openInspector(ctx, id)),
      ids.length === 2 ? item('并排对比这两个', () => compareSelected()) : ids.length > 2 && ids.length <= GRID_MAX ? item(`并排对比这 ${ids.length} 个`, () => compareSelected()) : item('与另一个素材对比…', () => { B.comparePick = id; B.renderSelBar(); }),
      item(ids.every(B.picked) ? '取消选中 (P)' : '标为选中的镜次 (P)', () => B.togglePick(ids)),
      item('媒体信息', () => openMediaInfo(it)),
      item('在文件管理器中显示', () => callReporting('reveal', id)),
      item('移到组… (M)', () => openMoveMenu(B, ids)),
      item(ids.length > 1 ? `把 ${ids.length} 个移到新组` : '移到新组', () => B.bulkToNewGroup(ids)),
      h('hr'),
      item(ids.length > 1 ? `把 ${ids.length} 个移到废纸篓…` : '移到废纸篓…', () => trash(ids), '.danger'));
    document.body.append(menu);
    const r = anchor ? anchor.getBoundingClientRect() : {left: x, bottom: y};
    const mw = menu.offsetWidth, mh = menu.offsetHeight;
    menu.style.left = Math.min(r.left, innerWidth - mw - 8) + 'px';
    menu.style.top = Math.min(r.bottom, innerHeight - mh - 8) + 'px';
    menu.querySelector('button').focus();
  }
  function compareSelected() {
    const ids = orderedSelection();
    if (ids.length > GRID_MAX) return notify(`一次最多并排对比 ${GRID_MAX} 个素材`);
    if (ids.length > 2) return openGridCompare(ctx, ids, {title: `并排对比 ${ids.length} 个素材`});
    if (ids.length !== 2) return notify('请先选中两个或更多素材再对比');
    openCompare(ctx, ids[0], ids[1]);
  }

  // `confirmed`: the caller has asked the user already.
  async function trash(ids, confirmed = false) {
    if (!ids.length) return;
    if (!confirmed && !await confirmTrash(ids)) return;
    if (!await B.saveFirst()) return;
    const r = await busy(() => call('delete_files', ids));
    if (r === undefined) return reload();
    const err = errorOf(r);
    if (err) { notify(err, 'error'); return reload(); }
    const gone = r.deleted || [];
    B.dropFromHistory(gone);
    const p = await call('current_payload');
    if (p) loadPayload(p);
    for (const id of gone) S.items.delete(id);
    render();
    B.refreshDuplicates();
    refreshPlot();
    notify(`已把 ${gone.length} 个素材移到废纸篓（这一步不能撤销，可以从系统废纸篓恢复文件，恢复后点“扫描新增”，素材会带着标注、提示词和选中回到原来的组；之前的修改仍可撤销）`, 'ok');
    if (r.library_error) notify(r.library_error, 'error');
  }
  // Asks before clips go to the trash. `lead`, `title` and `ok` name the
  // action (by default: these clips to the trash); `first` opens the detail.
  function confirmTrash(ids, {lead, title = '移到废纸篓', ok = '移到废纸篓', first = ''} = {}) {
    const names = ids.slice(0, 5).join('、') + (ids.length > 5 ? ` 等 ${ids.length} 个` : '');
    const exported = ids.filter(id => S.items.get(id)?.committed).length;
    const both = exported ? `其中 ${exported} 个已导出：素材库里的文件和源文件夹里的原文件（如果还在）都会移到废纸篓。` : '';
    const hidden = B.hiddenCount(ids);
    const unseen = hidden ? `其中 ${hidden} 个现在不在视图中（被筛选或折叠隐藏）。` : '';
    return confirmDialog(lead || `把 ${names} 移到废纸篓？`, {title, ok, danger: true,
      detail: first + unseen + both + '文件会移到系统的废纸篓（回收站），需要时可以从那里恢复；这些素材也会从项目中移除。'});
  }

  // ---- backend operations ------------------------------------------------
  async function busy(fn) {
    S.busy = true; el.classList.add('busy');
    try { return await fn(); } finally { S.busy = false; el.classList.remove('busy'); }
  }
  function arranged() {
    if (B.hasHistory()) return true;
    if (S.groups.some(g => g.name || g.note || g.prompt)) return true;
    for (const it of S.items.values()) if (it.tag || it.prompt || it.committed || it.pick) return true;
    return false;
  }
  // The plot and the suggestion come from the clips as they are now (an
  // export, a scan or the trash changes which clips re-grouping arranges).
  function refreshPlot() {
    const pid = S.pid;
    call('threshold_merges').then(r => { if (S.pid === pid) threshold.setMerges(r); }, () => { /* the plot stays as it is */ });
  }
  function loadPayload(p) {
    const old = S.groups;
    for (const g of p.groups || []) for (const it of g.items || []) {
      const cur = S.items.get(it.id);
      const next = {...it, tag: it.tag || '', prompt: it.prompt || '', frame: it.frame | 0, pick: !!it.pick, promptFrom: it.promptFrom || ''};
      if (cur) { Object.assign(cur, next); B.refreshClip(it.id); }
      else S.items.set(it.id, next);
    }
    S.groups = (p.groups || []).map((g, i) => ({key: old[i] ? old[i].key : B.newKey(),
      name: g.name || '', note: g.note || '', prompt: g.prompt || '', hand: !!g.hand, ids: (g.items || []).map(it => it.id)}));
    if (typeof p.last_scan === 'string' && S.info) S.info.last_scan = p.last_scan;
    if (typeof p.last_analysis === 'string' && S.info) S.info.last_analysis = p.last_analysis;
    if (S.info && (p.groups || []).length) S.info.empty = false;
    if (typeof p.rev === 'number') S.rev = p.rev;
    B.takeSuggestions(p);
    render();
  }
  B.loadPayload = loadPayload;
  async function reload() {
    const p = await call('current_payload');
    if (p && !errorOf(p)) loadPayload(p);
  }
  function showError(titleText, msg) {
    openModal({title: titleText, body: h('p.errtext', {text: msg}), actions: [{label: '知道了', kind: 'primary'}]});
  }
  async function analyze() {
    if (S.busy) return;
    if (arranged() && !await confirmDialog('重新分析会丢弃当前看板上的分组、组名、备注、标注、提示词、选中的镜次和导出标记，并且不能撤销。确定要重新分析吗？',
      {title: '重新分析', ok: '重新分析', danger: true})) return;
    if (!await B.saveFirst()) return;
    S.busy = true;
    const r = await withProgress('分析画面', () => call('analyze'));
    S.busy = false;
    if (r === undefined) return reload();
    const err = errorOf(r);
    noticeFailed(S.pid, r && r.failed);
    if (err) {
      if (err === '已取消') notify('已取消分析，看板保持原样');
      else showError('分析没有完成', err);
      return reload();
    }
    B.clearHistory();
    S.items.clear();
    select([]);
    loadPayload(r);
    B.refreshDuplicates();
    threshold.set(r);
    notify(`分析完成：${B.onBoard()} 个素材分成 ${S.groups.length} 组`, 'ok');
  }
  function needAnalysis(what) {
    if (!S.info?.empty) return false;
    openModal({title: what, body: h('p.errtext', {text: '这个文件夹还没有分析过。请先点“开始分析”：分析会为每个视频取样画面并自动分组，之后才能扫描新增或导出。'}),
      actions: [{label: '知道了'}, {label: '开始分析', kind: 'primary', onClick: m => { m.close(); analyze(); }}]});
    return true;
  }
  async function scan() {
    if (S.busy || needAnalysis('扫描新增')) return;
    if (!await B.saveFirst()) return;
    S.busy = true;
    const r = await withProgress('扫描新增', () => call('scan', threshold.value));
    S.busy = false;
    if (r === undefined) return reload();
    const err = errorOf(r);
    if (err) {
      if (err === '已取消') notify('已取消扫描');
      else showError('扫描没有完成', err);
      return reload();
    }
    if (S.info && r.last_scan) S.info.last_scan = r.last_scan;
    noticeFailed(S.pid, r.failed);
    if (r.library_error) notify(r.library_error, 'error');
    const back = r.restored ? `从废纸篓恢复的 ${r.restored} 个素材已回到原来的组，标注、提示词和选中都在` : '';
    if (!r.new_count && !r.restored) { B.renderHeader(); return notify('没有发现新的视频'); }
    const known = new Set(S.items.keys());
    loadPayload(r);
    // The new clips stay on the board whatever is undone later.
    B.keepInHistory(new Set([...S.items.keys()].filter(id => !known.has(id))));
    B.refreshDuplicates();
    refreshPlot();
    if (!r.new_count) return notify(back, 'ok');
    notify(`发现 ${r.new_count} 个新视频，已放进最相近的组（标有“新”）；扫描之前的修改仍可用 Ctrl+Z 撤销${back ? '。' + back : ''}`, 'ok');
  }
  async function doExport() {
    if (S.busy || needAnalysis('导出')) return;
    if (!S.groups.length) return notify('看板上还没有素材，没有可以导出的内容');
    if (!await B.saveFirst()) return;
    openExport({
      info: S.info,
      counts: (() => { let all = 0, fresh = 0; for (const g of S.groups) for (const id of g.ids) { all++; if (!S.items.get(id)?.committed) fresh++; }
        const picked = S.groups.filter(B.groupHasPick);
        return {all, fresh, stale: S.groups.filter(B.isStale).length,
          pickGroups: picked.length, picks: picked.reduce((n, g) => n + g.ids.filter(B.picked).length, 0),
          otherGroups: S.groups.filter(g => g.ids.length && !B.groupHasPick(g)).length, copies: B.copiesOnBoard()}; })(),
      run: async (op, mode, onlyPicks) => {
        // Offered again next time (the backend keeps it with the project).
        if (S.info) S.info.exportMode = mode;
        S.busy = true;
        const r = await withProgress('导出文件', () => call(op, B.boardGroups(), mode, !!onlyPicks, S.rev ?? null, PAGE_ID));
        S.busy = false;
        await reload();
        refreshPlot();
        return r;
      },
    });
  }

  async function exportList() {
    if (S.busy || needAnalysis('导出清单')) return;
    if (!S.groups.length) return notify('看板上还没有素材，没有可以列出的内容');
    await flushSave();
    openListDialog({info: S.info, groups: () => B.boardGroups()});
  }

  // ---- keyboard ------------------------------------------------------------
  document.addEventListener('keydown', e => {
    if (!el.isConnected || el.hidden || progressActive()) return;
    const mod = e.ctrlKey || e.metaKey;
    const k = e.key.toLowerCase();
    if (mod && k === 's') { e.preventDefault(); B.forceSave(); return; }
    if (anyModal()) return;
    if (mod && k === 'z' && !typing(e)) { e.preventDefault(); e.shiftKey ? B.doRedo() : B.doUndo(); return; }
    if (mod && k === 'y' && !typing(e)) { e.preventDefault(); B.doRedo(); return; }
    if (mod && k === 'e') { e.preventDefault(); doExport(); return; }
    // Single keys never act while a text field has the focus.
    if (typing(e)) {
      if (e.key === 'Escape') { if (e.target === filterIn) B.clearFilter(); e.target.blur(); }
      return;
    }
    // Select-all takes what the filter and the folds show.
    if (mod && k === 'a') { e.preventDefault(); select(B.visibleIds()); return; }
    // Arrows, Enter and Space belong to a control that has the focus (the
    // slider, a button, a list); on the board they move among the clips.
    if (B.handleNavKey(e)) return;
    if (mod || e.altKey) return;
    const hover = B.hovered();
    const current = B.cursor() || hover?.id;
    if (e.key === 'Escape') { closeMenu(); B.comparePick = null; B.stopPlay(); select([]); B.chooseGroups([]); }
    else if (e.key === '?' || (e.key === '/' && e.shiftKey)) openHelp();
    else if (e.key === '/') { e.preventDefault(); filterIn.focus(); }
    else if (e.key === 'Enter' && current && B.boardKey(e)) { e.preventDefault(); B.stopPlay(); openInspector(ctx, current); }
    else if (e.key === ' ' && current && B.boardKey(e)) { e.preventDefault(); B.togglePlay(current); }
    else if (e.key === 'Delete' || e.key === 'Backspace') { if (S.selected.size) { e.preventDefault(); trash(orderedSelection()); } }
    else if (k === 'c') compareSelected();
    else if (k === 'p' && (S.selected.size || hover)) B.togglePick(S.selected.size ? orderedSelection() : [hover.id]);
    else if (k === 'n' && S.selected.size) B.bulkToNewGroup(orderedSelection());
    else if (k === 'm' && S.selected.size) { e.preventDefault(); openMoveMenu(B, orderedSelection()); }
    else if (k === 'v') setCompact(!view.compact);
    else if (k === 'f' && hover && !e.repeat) { B.setFrame(hover.id, hover.frame); notify(`已把第 ${hover.frame + 1} 帧设为封面`); }
    // (The key would otherwise type itself into the new group's name field.)
    else if (k === 'g') { e.preventDefault(); B.addEmptyGroup(); }
  });

  // ---- open / leave ------------------------------------------------------
  async function open(pid, r) {
    S.pid = pid;
    S.info = {name: r.name, path: r.path, lib: r.lib, count: r.count, last_scan: r.last_scan || '', last_analysis: r.last_analysis || '', empty: !!r.empty,
      exportMode: r.export_mode === 'move' ? 'move' : 'copy'};
    S.items.clear(); S.groups = []; S.selected = new Set(); S.anchor = null; S.cursor = null;
    S.rev = typeof r.rev === 'number' ? r.rev : null; S.conflict = false;
    B.stopPlay();
    B.resetGroups(); B.resetCards();
    B.resetModel();
    view.folded = new Set(); view.sort = 'board'; view.only = ''; sortSel.value = 'board'; onlySel.value = '';
    filterIn.value = '';
    // The threshold the board was grouped at comes with the board.
    threshold.reset();
    if (typeof r.payload?.threshold === 'number') threshold.setApplied(r.payload.threshold);
    refreshPlot();
    showFailedOf(pid);
    loadPayload(r.payload || {groups: [], last_scan: r.last_scan || ''});
    scroller.scrollTop = 0;
    B.refreshDuplicates();
    // Records of the stored project that led outside its folder, left out.
    if (Array.isArray(r.refused) && r.refused.length) noticeFailed(r.refused);
    // An export or a move to the trash cut short last time, finished or
    // undone by the opening: said once.
    if (r.recovered) {
      openModal({title: '上次的操作没有完成', cls: 'recovered', body: h('p.errtext', {text: r.recovered}),
        actions: [{label: '知道了', kind: 'primary'}]});
    }
  }
  async function leave() {
    if (!await B.saveFirst()) return;
    showFailedOf(null);
    onBack();
  }

  const ctx = B.ctx = {
    get items() { return S.items; }, get selected() { return S.selected; },
    setFrame: B.setFrame, setClipText: B.setClipText, trash: ids => trash(ids), flushSave, groupOf,
    setPick: (ids, on) => B.setPick(ids, on),
    pickCompare(id) { B.comparePick = id; select([id]); },
    dupOf: id => B.dupOf(id), similarity: (a, b) => B.similarity(a, b), isSuggested: id => B.isSuggested(id),
    neighbor(id, step) { const f = B.visibleIds(); const i = f.indexOf(id); return i < 0 ? null : f[i + step] || null; },
  };
  B.setMark('saved');
  return {el, open, flushSave, saveOnLeave: B.saveOnLeave, get pid() { return S.pid; }, state: S};
}
