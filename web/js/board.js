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
// dragging (select.js). This module builds the frame, the menus, the
// backend operations and the keys, and shares one context `B` with them.
import {h, notify, confirmDialog, typing, anyModal, openModal} from './util.js';
import {call, callReporting, errorOf} from './api.js';
import {withProgress, progressActive} from './progress.js';
import {createThreshold} from './threshold.js';
import {openInspector, openCompare, openMediaInfo} from './clipview.js';
import {openExport} from './exportdlg.js';
import {openHelp} from './help.js';
import {createModel} from './board/model.js';
import {createCards} from './board/card.js';
import {createGroupView} from './board/groupview.js';
import {createSelection} from './board/select.js';

export {thumbBox, showFrame, spriteUrl} from './board/card.js';

export function createBoard({onBack}) {
  const S = {pid: null, info: null, items: new Map(), groups: [], selected: new Set(), anchor: null, busy: false};

  // ---- DOM skeleton ------------------------------------------------------
  const title = h('h1.btitle');
  const sub = h('div.bsub');
  const saveMark = h('span.savemark', {title: '看板的每次修改都会自动保存'});
  const btn = (text, onclick, extra = {}) => h('button.btn', {text, onclick, ...extra});
  const bAnalyze = btn('分析', () => analyze(), {title: '重新分析文件夹里的全部视频并自动分组'});
  const bScan = btn('扫描新增', () => scan(), {title: '找出文件夹里新加入的视频，放进最相近的组'});
  const bExport = btn('导出…', () => doExport(), {class: 'btn primary', title: '把看板导出到素材库文件夹 (Ctrl+E)'});
  const bOutput = btn('打开素材库', () => callReporting('open_output'), {title: '在文件管理器中打开素材库文件夹'});
  const bHelp = btn('?', () => openHelp(), {class: 'btn icon', title: '快捷键和帮助 (?)', 'aria-label': '帮助'});
  const bBack = btn('← 项目', () => leave(), {class: 'btn ghost', title: '回到项目列表'});
  const threshold = createThreshold({onCommit: t => recluster(t)});
  const selBar = h('div.selbar');
  const filterIn = h('input.filter', {type: 'search', placeholder: '筛选：名称、标注、提示词', title: '按文件名、标注或提示词筛选（快捷键 /）', 'aria-label': '筛选素材', spellcheck: false});
  const filterInfo = h('span.filterinfo');
  const head = h('header.bhead', null,
    bBack, h('div.btitles', null, title, sub), saveMark,
    h('div.bactions', null, bAnalyze, bScan, bOutput, bExport, bHelp));
  const tools = h('div.btools', null, threshold.el, h('div.filterbox', null, filterIn, filterInfo), selBar);
  const groupsBox = h('div.groups');
  const newSlot = h('div.newslot', {title: '点击新建空组，或把素材拖到这里新建一组'},
    h('span', {text: '＋ 拖到这里新建一组（或点击新建空组）'}));
  const empty = h('div.board-empty');
  const scroller = h('div.bscroll', null, empty, groupsBox, newSlot);
  const el = h('section.board', {id: 'board'}, head, tools, scroller);

  // The context the board's parts share: state, nodes and each other's
  // functions (looked up when called, so the parts may refer to each other).
  const B = {S, el, title, sub, saveMark, threshold, selBar, filterIn, filterInfo, tools, groupsBox, newSlot, empty, scroller,
    comparePick: null,           // id waiting for a second clip to compare with
    analyze: () => analyze(), scan: () => scan(), trash: ids => trash(ids),
    clipMenu: (...a) => clipMenu(...a), compareSelected: () => compareSelected(),
    inspect: id => openInspector(ctx, id)};
  Object.assign(B, createModel(B));
  Object.assign(B, createCards(B));
  Object.assign(B, createSelection(B));
  Object.assign(B, createGroupView(B));
  const {render, select, orderedSelection, flatIds, groupOf, flushSave} = B;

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
      ids.length === 2 ? item('并排对比这两个', () => compareSelected()) : item('与另一个素材对比…', () => { B.comparePick = id; B.renderSelBar(); }),
      item('媒体信息', () => openMediaInfo(it)),
      item('在文件管理器中显示', () => callReporting('reveal', id)),
      item(ids.length > 1 ? `把 ${ids.length} 个移到新组` : '移到新组', () => B.moveToNewGroup(ids)),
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
    if (ids.length !== 2) return notify('请先选中两个素材再对比');
    openCompare(ctx, ids[0], ids[1]);
  }

  async function trash(ids) {
    if (!ids.length) return;
    const names = ids.slice(0, 5).join('、') + (ids.length > 5 ? ` 等 ${ids.length} 个` : '');
    const ok = await confirmDialog(`把 ${names} 移到废纸篓？`, {title: '移到废纸篓', ok: '移到废纸篓', danger: true,
      detail: '文件会移到系统的废纸篓（回收站），需要时可以从那里恢复；这些素材也会从项目中移除。'});
    if (!ok) return;
    await flushSave();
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
    notify(`已把 ${gone.length} 个素材移到废纸篓`, 'ok');
  }

  // ---- backend operations ------------------------------------------------
  async function busy(fn) {
    S.busy = true; el.classList.add('busy');
    try { return await fn(); } finally { S.busy = false; el.classList.remove('busy'); }
  }
  function arranged() {
    if (B.hasHistory()) return true;
    if (S.groups.some(g => g.name || g.note || g.prompt)) return true;
    for (const it of S.items.values()) if (it.tag || it.prompt || it.committed) return true;
    return false;
  }
  function saveThreshold() {
    try { localStorage.setItem('ostrel.th.' + S.pid, JSON.stringify(threshold.state)); } catch { /* storage is optional */ }
  }
  function loadThreshold() {
    threshold.reset();
    try { const v = JSON.parse(localStorage.getItem('ostrel.th.' + S.pid) || 'null'); if (v) threshold.set(v); } catch { /* ignore */ }
    // The plot and the suggestion come from the clips as they are now.
    const pid = S.pid;
    call('threshold_merges').then(r => { if (S.pid === pid) threshold.setMerges(r); }, () => { /* the plot stays empty */ });
  }
  function loadPayload(p) {
    const old = S.groups;
    for (const g of p.groups || []) for (const it of g.items || []) {
      const cur = S.items.get(it.id);
      const next = {...it, tag: it.tag || '', prompt: it.prompt || '', frame: it.frame | 0};
      if (cur) { Object.assign(cur, next); B.refreshClip(it.id); }
      else S.items.set(it.id, next);
    }
    S.groups = (p.groups || []).map((g, i) => ({key: old[i] ? old[i].key : B.newKey(),
      name: g.name || '', note: g.note || '', prompt: g.prompt || '', ids: (g.items || []).map(it => it.id)}));
    if (typeof p.last_scan === 'string' && S.info) S.info.last_scan = p.last_scan;
    if (typeof p.last_analysis === 'string' && S.info) S.info.last_analysis = p.last_analysis;
    if (S.info && (p.groups || []).length) S.info.empty = false;
    render();
  }
  async function reload() {
    const p = await call('current_payload');
    if (p && !errorOf(p)) loadPayload(p);
  }
  function showError(titleText, msg) {
    openModal({title: titleText, body: h('p.errtext', {text: msg}), actions: [{label: '知道了', kind: 'primary'}]});
  }
  async function analyze() {
    if (S.busy) return;
    if (arranged() && !await confirmDialog('重新分析会丢弃当前看板上的分组、组名、备注、标注、提示词和导出标记，并且不能撤销。确定要重新分析吗？',
      {title: '重新分析', ok: '重新分析', danger: true})) return;
    await flushSave();
    S.busy = true;
    const r = await withProgress('分析画面', () => call('analyze'));
    S.busy = false;
    if (r === undefined) return reload();
    const err = errorOf(r);
    if (err) {
      if (err === '已取消') notify('已取消分析，看板保持原样');
      else showError('分析没有完成', err);
      return reload();
    }
    B.clearHistory();
    S.items.clear();
    select([]);
    loadPayload(r);
    threshold.set(r);
    saveThreshold();
    notify(`分析完成：${B.onBoard()} 个素材分成 ${S.groups.length} 组`, 'ok');
  }
  async function recluster(t) {
    if (S.busy || !S.pid) return;
    await flushSave();
    const before = B.snapshot();
    const r = await busy(() => call('recluster', t));
    if (r === undefined) return;
    const err = errorOf(r);
    if (err) return notify(err, 'error');
    if (!('threshold' in r)) {
      notify('所有素材都已导出，没有需要重新分组的素材');
      return;
    }
    B.pushUndo(before);
    loadPayload(r);
    threshold.set(r);
    saveThreshold();
    notify(`已按阈值 ${Number(t).toFixed(3)} 重新分组：${S.groups.length} 组（Ctrl+Z 撤销）`, 'ok');
  }
  async function scan() {
    if (S.busy) return;
    await flushSave();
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
    if (!r.new_count) { B.renderHeader(); return notify('没有发现新的视频'); }
    B.clearHistory();
    loadPayload(r);
    notify(`发现 ${r.new_count} 个新视频，已放进最相近的组（标有“新”）`, 'ok');
  }
  async function doExport() {
    if (S.busy || !S.groups.length) return;
    await flushSave();
    openExport({
      info: S.info,
      counts: (() => { let all = 0, fresh = 0; for (const g of S.groups) for (const id of g.ids) { all++; if (!S.items.get(id)?.committed) fresh++; } return {all, fresh}; })(),
      run: async (op, mode) => {
        S.busy = true;
        const r = await withProgress('导出文件', () => call(op, B.boardGroups(), mode));
        S.busy = false;
        await reload();
        return r;
      },
    });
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
    if (typing(e)) { if (e.key === 'Escape') e.target.blur(); return; }
    if (mod && k === 'a') { e.preventDefault(); select(flatIds()); return; }
    if (mod || e.altKey) return;
    const one = S.selected.size === 1 ? [...S.selected][0] : null;
    const hover = B.hovered();
    if (e.key === 'Escape') { closeMenu(); B.comparePick = null; select([]); }
    else if (e.key === '?' || (e.key === '/' && e.shiftKey)) openHelp();
    else if (e.key === '/') { e.preventDefault(); filterIn.focus(); }
    else if ((e.key === ' ' || e.key === 'Enter') && (one || hover)) { e.preventDefault(); openInspector(ctx, one || hover.id); }
    else if (e.key === 'Delete' || e.key === 'Backspace') { if (S.selected.size) { e.preventDefault(); trash(orderedSelection()); } }
    else if (k === 'c') compareSelected();
    else if (k === 'n' && S.selected.size) B.moveToNewGroup(orderedSelection());
    else if (k === 'f' && hover) { B.setFrame(hover.id, hover.frame); notify(`已把第 ${hover.frame + 1} 帧设为封面`); }
    else if (k === 'g') B.addEmptyGroup();
  });

  // ---- open / leave ------------------------------------------------------
  async function open(pid, r) {
    S.pid = pid;
    S.info = {name: r.name, path: r.path, lib: r.lib, count: r.count, last_scan: r.last_scan || '', last_analysis: r.last_analysis || '', empty: !!r.empty};
    S.items.clear(); S.groups = []; S.selected = new Set(); S.anchor = null;
    B.resetGroups(); B.resetCards();
    B.resetModel();
    filterIn.value = '';
    loadThreshold();
    loadPayload(r.payload || {groups: [], last_scan: r.last_scan || ''});
    scroller.scrollTop = 0;
  }
  async function leave() {
    await flushSave();
    onBack();
  }

  const ctx = B.ctx = {
    get items() { return S.items; }, get selected() { return S.selected; },
    setFrame: B.setFrame, setClipText: B.setClipText, trash: ids => trash(ids), flushSave, groupOf,
    pickCompare(id) { B.comparePick = id; select([id]); },
    neighbor(id, step) { const f = flatIds(); const i = f.indexOf(id); return i < 0 ? null : f[i + step] || null; },
  };
  B.setMark('saved');
  return {el, open, flushSave, get pid() { return S.pid; }, state: S};
}
