// The board of the open project: groups of clips that the user arranges.
//
// Speed: a board may hold thousands of clips. Clip cards are built once per
// clip and kept by id; groups are kept by key; a change re-orders existing
// nodes instead of rebuilding them. Every card and group listens through
// one delegated handler on the board. Sprite sheets load only when a card
// comes near the viewport, videos only in the preview, and the browser
// skips layout and paint of groups off screen (content-visibility).
import {h, $, debounce, notify, confirmDialog, typing, anyModal, openModal} from './util.js';
import {call, errorOf} from './api.js';
import {withProgress, progressActive} from './progress.js';
import {createThreshold, groupsAt} from './threshold.js';
import {openInspector, openCompare, openMediaInfo} from './clipview.js';
import {openExport} from './exportdlg.js';
import {noticeFailed} from './failed.js';
import {openHelp} from './help.js';

const TW = 184;           // card thumbnail box (px)
const HISTORY = 200;      // undo steps kept

export function thumbBox(item) {
  const a = item.aspect > 0 ? item.aspect : 0.5625;
  const tw = a <= 1 ? TW : Math.round(TW / a);
  return {tw, th: Math.round(tw * a)};
}

// Shows frame `f` of the clip's sprite sheet in `el` (a box tw wide).
export function showFrame(el, item, f, tw) {
  const cols = Math.max(1, item.cols | 0);
  const th = Math.round(tw * (item.aspect > 0 ? item.aspect : 0.5625));
  el.style.backgroundSize = `${cols * tw}px ${th}px`;
  el.style.backgroundPosition = `-${Math.min(cols - 1, Math.max(0, f | 0)) * tw}px 0`;
}

export function spriteUrl(item) {
  return item.sprite ? `url("${item.sprite.replace(/["\\]/g, encodeURIComponent)}")` : '';
}

export function createBoard({onBack}) {
  const S = {pid: null, info: null, items: new Map(), groups: [], selected: new Set(), anchor: null, busy: false};
  let keySeq = 0;
  const newKey = () => 'g' + (++keySeq);
  const groupEls = new Map();   // key -> {el, name, note, prompt, count, badge, del, clips}
  const clipEls = new Map();    // id -> card element
  let undo = [], redo = [];
  let editSnap = null;          // snapshot taken when a text field got focus
  let hover = null;             // {id, frame} while the pointer scrubs a thumbnail
  let comparePick = null;       // id waiting for a second clip to compare with

  // ---- DOM skeleton ------------------------------------------------------
  const title = h('h1.btitle');
  const sub = h('div.bsub');
  const saveMark = h('span.savemark', {title: '看板的每次修改都会自动保存'});
  const btn = (text, onclick, extra = {}) => h('button.btn', {text, onclick, ...extra});
  const bAnalyze = btn('分析', () => analyze(), {title: '重新分析文件夹里的全部视频并自动分组'});
  const bScan = btn('扫描新增', () => scan(), {title: '找出文件夹里新加入的视频，放进最相近的组'});
  const bExport = btn('导出…', () => doExport(), {class: 'btn primary', title: '把看板导出到素材库文件夹 (Ctrl+E)'});
  const bOutput = btn('打开素材库', () => call('open_output'), {title: '在文件管理器中打开素材库文件夹'});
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

  // Sprites load when a card nears the viewport.
  const io = new IntersectionObserver(entries => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      const card = e.target;
      io.unobserve(card);
      const item = S.items.get(card.dataset.id);
      if (item) card.firstChild.style.backgroundImage = spriteUrl(item);
    }
  }, {root: scroller, rootMargin: '600px 0px'});

  // ---- state helpers -----------------------------------------------------
  const groupOf = id => S.groups.find(g => g.ids.includes(id));
  const byKey = k => S.groups.find(g => g.key === k);
  const flatIds = () => S.groups.flatMap(g => g.ids);
  const onBoard = () => S.groups.reduce((n, g) => n + g.ids.length, 0);

  function snapshot() {
    const clips = [];
    for (const [id, it] of S.items) clips.push([id, it.tag, it.prompt, it.frame]);
    return {groups: S.groups.map(g => ({key: g.key, name: g.name, note: g.note, prompt: g.prompt, ids: g.ids.slice()})), clips,
      threshold: threshold.applied};
  }
  function pushUndo(snap) {
    undo.push(snap || snapshot());
    if (undo.length > HISTORY) undo.shift();
    redo = [];
  }
  function restore(snap) {
    S.groups = snap.groups.map(g => ({...g, ids: g.ids.filter(id => S.items.has(id))}));
    for (const [id, tag, prompt, frame] of snap.clips) {
      const it = S.items.get(id);
      if (!it) continue;
      if (it.tag !== tag || it.prompt !== prompt || it.frame !== frame) {
        it.tag = tag; it.prompt = prompt; it.frame = frame;
        const c = clipEls.get(id);
        if (c) fillFields(c, it);
      }
    }
    if ('threshold' in snap) threshold.setApplied(snap.threshold);
    render();
    scheduleSave();
  }
  function doUndo() {
    if (!undo.length) return notify('没有可以撤销的操作');
    redo.push(snapshot());
    restore(undo.pop());
    notify('已撤销');
  }
  function doRedo() {
    if (!redo.length) return notify('没有可以重做的操作');
    undo.push(snapshot());
    restore(redo.pop());
    notify('已重做');
  }
  function dropFromHistory(ids) {
    const gone = new Set(ids);
    for (const s of [...undo, ...redo]) for (const g of s.groups) g.ids = g.ids.filter(id => !gone.has(id));
  }

  // ---- saving ------------------------------------------------------------
  let dirty = false, saving = Promise.resolve();
  const saveSoon = debounce(() => flushSave(), 600);
  function setMark(kind, msg) {
    saveMark.className = 'savemark ' + kind;
    saveMark.textContent = {pending: '未保存', saving: '保存中…', saved: '已保存', error: '保存失败，点击重试'}[kind] || '';
    saveMark.title = msg || '看板的每次修改都会自动保存';
    saveMark.onclick = kind === 'error' ? () => { dirty = true; flushSave(); } : null;
  }
  function boardGroups() {
    return S.groups.map(g => ({name: g.name, note: g.note, prompt: g.prompt,
      clips: g.ids.map(id => { const it = S.items.get(id); return {id, tag: it ? it.tag : '', prompt: it ? it.prompt : '', frame: it ? it.frame : null}; })}));
  }
  function scheduleSave() { dirty = true; setMark('pending'); saveSoon(); }
  function flushSave() {
    saveSoon.cancel();
    if (!dirty || !S.pid) return saving;
    dirty = false;
    const groups = boardGroups();
    saving = saving.then(async () => {
      setMark('saving');
      const r = await call('save_state', groups);
      const err = errorOf(r);
      if (r === undefined || err) {
        dirty = true;
        setMark('error', err);
        if (err) notify(`保存失败：${err}`, 'error');
      } else if (!dirty) setMark('saved');
      else setMark('pending');
    });
    return saving;
  }

  // ---- rendering ---------------------------------------------------------
  function makeClip(item) {
    const {tw, th} = thumbBox(item);
    const thumb = h('div.thumb', {style: {width: tw + 'px', height: th + 'px'}},
      h('span.b-new', {text: '新', title: '扫描时新加入，尚未导出'}),
      h('span.b-done', {text: '已导出', title: '已经导出到素材库文件夹'}),
      h('span.fr'),
      h('span.dur'),
      h('button.play', {title: '预览 (空格)', 'aria-label': '预览', text: '▶'}),
      h('button.more', {title: '更多操作', 'aria-label': '更多操作', text: '⋯'}));
    const card = h('div.clip', {dataset: {id: item.id}},
      thumb,
      h('div.cname'),
      h('input.ctag', {placeholder: '标注', maxlength: '60', 'aria-label': '标注', spellcheck: false}),
      h('textarea.cprompt', {placeholder: '提示词', rows: '1', 'aria-label': '提示词'}));
    card.style.width = Math.max(tw, 150) + 'px';
    fillClip(card, item);
    io.observe(card);
    return card;
  }
  function fillFields(card, item) {
    const tag = card.querySelector('.ctag'), pr = card.querySelector('.cprompt');
    if (document.activeElement !== tag && tag.value !== item.tag) tag.value = item.tag;
    if (document.activeElement !== pr && pr.value !== item.prompt) pr.value = item.prompt;
    const {tw} = thumbBox(item);
    if (!(hover && hover.id === item.id)) showFrame(card.firstChild, item, item.frame, tw);
  }
  function fillClip(card, item) {
    card.classList.toggle('is-new', !!item.isNew);
    card.classList.toggle('is-done', !!item.committed);
    card.classList.toggle('sel', S.selected.has(item.id));
    const name = card.querySelector('.cname');
    name.textContent = item.name; name.title = item.name;
    card.querySelector('.dur').textContent = `${item.seconds} 秒`;
    if (card.firstChild.style.backgroundImage) card.firstChild.style.backgroundImage = spriteUrl(item);
    fillFields(card, item);
  }
  function clipEl(id) {
    let c = clipEls.get(id);
    if (!c) { c = makeClip(S.items.get(id)); clipEls.set(id, c); }
    return c;
  }
  function makeGroup(g) {
    const name = h('input.gname', {'aria-label': '组名', spellcheck: false, maxlength: '80'});
    const count = h('span.gcount');
    const badge = h('span.gnew', {text: '有新素材', title: '这一组里有扫描新加入的素材'});
    const del = h('button.gdel.btn.small', {text: '删除空组', title: '删除这个空组'});
    const note = h('textarea.gnote', {rows: '1', placeholder: '备注（导出为 备注.txt）', 'aria-label': '备注'});
    const prompt = h('textarea.gprompt', {rows: '1', placeholder: '组提示词（导出为 提示词.txt）', 'aria-label': '组提示词'});
    const clips = h('div.clips');
    const el = h('section.group', {dataset: {key: g.key}},
      h('div.ghead', null, h('span.grip', {title: '拖动调整组的顺序', text: '⠿'}), name, count, badge,
        h('div.gtexts', null, note, prompt), del), clips);
    return {el, name, note, prompt, count, badge, del, clips};
  }
  function setField(f, v) { if (document.activeElement !== f && f.value !== v) f.value = v; }
  function reconcile(parent, nodes) {
    let cur = parent.firstChild;
    for (const n of nodes) {
      if (n === cur) cur = cur.nextSibling;
      else parent.insertBefore(n, cur);
    }
    while (cur) { const next = cur.nextSibling; parent.removeChild(cur); cur = next; }
  }
  // A group's cards are built when the group first comes near the viewport;
  // the first groups are built at once so the first screen is complete.
  const EAGER = 60;
  const groupIO = new IntersectionObserver(entries => {
    let built = false;
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      const key = e.target.dataset.key;
      const ge = groupEls.get(key), g = byKey(key);
      groupIO.unobserve(e.target);
      if (!ge || !g || ge.built) continue;
      ge.built = true;
      reconcile(ge.clips, g.ids.map(clipEl));
      built = true;
    }
    if (built && filtered) applyFilter();
  }, {root: scroller, rootMargin: '900px 0px'});

  function render() {
    const live = new Set();
    const gnodes = [];
    let eager = 0;
    S.groups.forEach((g, i) => {
      let ge = groupEls.get(g.key);
      if (!ge) { ge = makeGroup(g); groupEls.set(g.key, ge); }
      if (!ge.built && (eager < EAGER || drag || g.ids.some(id => clipEls.has(id)))) ge.built = true;
      if (!ge.built) groupIO.observe(ge.el);
      eager += g.ids.length;
      live.add(g.key);
      setField(ge.name, g.name);
      setField(ge.note, g.note);
      setField(ge.prompt, g.prompt);
      // Only what changed is written, so an edit touches few nodes.
      const n = g.ids.length;
      const hasNew = g.ids.some(id => S.items.get(id)?.isNew);
      const v = ge.v || (ge.v = {});
      if (v.i !== i) { v.i = i; ge.name.placeholder = `未命名（导出为 组_${i + 1}）`; }
      if (v.n !== n) {
        v.n = n;
        ge.count.textContent = `${n} 个`;
        ge.el.classList.toggle('empty', n === 0);
        ge.del.style.display = n ? 'none' : '';
        ge.el.style.containIntrinsicSize = `auto ${90 + Math.ceil(n / 5) * 200}px`;
      }
      if (v.hasNew !== hasNew) {
        v.hasNew = hasNew;
        ge.badge.style.display = hasNew ? '' : 'none';
        ge.el.classList.toggle('has-new', hasNew);
      }
      if (ge.built) reconcile(ge.clips, g.ids.map(clipEl));
      gnodes.push(ge.el);
    });
    reconcile(groupsBox, gnodes);
    for (const k of [...groupEls.keys()]) if (!live.has(k)) { groupIO.unobserve(groupEls.get(k).el); groupEls.delete(k); }
    for (const id of [...clipEls.keys()]) if (!S.items.has(id)) { io.unobserve(clipEls.get(id)); clipEls.delete(id); }
    if (S.selected.size) {
      const onb = new Set(flatIds());
      for (const id of [...S.selected]) if (!onb.has(id)) S.selected.delete(id);
    }
    renderHeader();
    renderEmpty();
    renderSelBar();
    applyFilter();
  }

  // Hides the cards (and groups) that do not match the filter text.
  let filtered = false;
  function applyFilter() {
    const q = filterIn.value.trim().toLowerCase();
    if (!q && !filtered) { filterInfo.textContent = ''; return; }
    filtered = !!q;
    let shown = 0;
    for (const g of S.groups) {
      let any = false;
      for (const id of g.ids) {
        const it = S.items.get(id);
        const hit = !q || !!it && [it.name, it.tag, it.prompt].some(t => (t || '').toLowerCase().includes(q));
        clipEls.get(id)?.classList.toggle('hide', !hit);
        if (hit) { any = true; shown++; }
      }
      groupEls.get(g.key)?.el.classList.toggle('hide', !!q && !any && !(g.name || '').toLowerCase().includes(q));
    }
    filterInfo.textContent = q ? `${shown} 个匹配` : '';
  }
  filterIn.addEventListener('input', applyFilter);
  function renderHeader() {
    if (!S.info) return;
    title.textContent = S.info.name;
    const n = onBoard();
    let done = 0, fresh = 0;
    for (const g of S.groups) for (const id of g.ids) { const it = S.items.get(id); if (it?.committed) done++; if (it?.isNew) fresh++; }
    sub.replaceChildren(...[
      h('span', {text: `${n} 个素材 · ${S.groups.length} 组`}),
      done ? h('span', {text: ` · 已导出 ${done}`}) : null,
      fresh ? h('span.hl', {text: ` · 新增 ${fresh}`}) : null,
      h('span', {text: ` · 上次扫描：${S.info.last_scan || '从未'}`}),
      h('span.path', {text: ` · ${S.info.path}`, title: `源文件夹：${S.info.path}\n素材库文件夹：${S.info.lib}`})].filter(Boolean));
  }
  function renderEmpty() {
    const none = S.groups.length === 0;
    empty.style.display = none ? '' : 'none';
    newSlot.style.display = none ? 'none' : '';
    tools.style.display = none ? 'none' : '';
    if (!none || !S.info) return;
    const count = S.info.count;
    empty.replaceChildren(
      h('div.ei'),
      h('h2', {text: S.info.empty ? '这个项目还没有分析' : '看板上还没有素材'}),
      h('p', {text: count ? `文件夹里有 ${count} 个视频。分析会为每个视频取样画面，并把同一镜头的多次拍摄分到一组。` : '文件夹里还没有找到视频。把视频放进文件夹后再分析。'}),
      h('p.path', {text: S.info.path}),
      h('div.erow', null,
        h('button.btn.primary.big', {text: '开始分析', onclick: () => analyze(), disabled: !count}),
        S.info.empty ? null : h('button.btn.big', {text: '扫描新增', onclick: () => scan()})));
  }
  function renderSelBar() {
    const n = S.selected.size;
    selBar.classList.toggle('on', n > 0 || !!comparePick);
    if (comparePick) {
      selBar.replaceChildren(h('span', {text: '点击另一个素材，与它并排对比'}),
        h('button.btn.small', {text: '取消', onclick: () => { comparePick = null; renderSelBar(); }}));
      return;
    }
    if (!n) { selBar.replaceChildren(h('span.hint', {text: '点击选中 · Shift/Ctrl 多选 · 拖动移动 · ? 快捷键'})); return; }
    selBar.replaceChildren(...[
      h('span', {text: `已选 ${n} 个`}),
      n === 2 ? h('button.btn.small', {text: '并排对比', onclick: () => compareSelected(), title: '并排同步播放 (C)'}) : null,
      h('button.btn.small', {text: '移到新组', onclick: () => moveToNewGroup(orderedSelection()), title: '(N)'}),
      h('button.btn.small.danger', {text: '移到废纸篓', onclick: () => trash(orderedSelection()), title: '(Delete)'}),
      h('button.btn.small.ghost', {text: '取消选择', onclick: () => select([]), title: '(Esc)'})].filter(Boolean));
  }

  // ---- selection ---------------------------------------------------------
  function select(ids) {
    const next = new Set(ids);
    for (const id of S.selected) if (!next.has(id)) clipEls.get(id)?.classList.remove('sel');
    for (const id of next) clipEls.get(id)?.classList.add('sel');
    S.selected = next;
    renderSelBar();
  }
  function orderedSelection() { return flatIds().filter(id => S.selected.has(id)); }
  function clickSelect(id, e) {
    if (comparePick) {
      const a = comparePick; comparePick = null; renderSelBar();
      if (a !== id) openCompare(ctx, a, id);
      return;
    }
    if (e.shiftKey && S.anchor && groupOf(S.anchor)) {
      const flat = flatIds();
      const a = flat.indexOf(S.anchor), b = flat.indexOf(id);
      const range = flat.slice(Math.min(a, b), Math.max(a, b) + 1);
      select(e.ctrlKey || e.metaKey ? [...S.selected, ...range] : range);
      return;
    }
    if (e.ctrlKey || e.metaKey) {
      const s = new Set(S.selected);
      s.has(id) ? s.delete(id) : s.add(id);
      select(s);
    } else select([id]);
    S.anchor = id;
  }

  // ---- edits ---------------------------------------------------------------
  function moveClips(ids, target) {
    if (!ids.length || !target) return;
    const moving = new Set(ids);
    if (target.type === 'clip' && moving.has(target.ref)) return;
    pushUndo();
    for (const g of S.groups) g.ids = g.ids.filter(i => !moving.has(i));
    if (target.type === 'new') {
      S.groups.push({key: newKey(), name: '', note: '', prompt: '', ids: ids.slice()});
    } else {
      const g = byKey(target.key);
      if (!g) return;
      let at = g.ids.length;
      if (target.type === 'clip') at = g.ids.indexOf(target.ref) + (target.before ? 0 : 1);
      g.ids.splice(at, 0, ...ids);
    }
    render();
    scheduleSave();
  }
  function moveGroup(key, target) {
    const from = S.groups.findIndex(g => g.key === key);
    if (from < 0 || !target || target.key === key) return;
    pushUndo();
    const [g] = S.groups.splice(from, 1);
    let at = S.groups.length;
    if (target.type === 'group') at = S.groups.findIndex(x => x.key === target.key) + (target.before ? 0 : 1);
    S.groups.splice(at, 0, g);
    render();
    scheduleSave();
  }
  function moveToNewGroup(ids) { moveClips(ids, {type: 'new'}); if (ids.length) notify(`已把 ${ids.length} 个素材移到新组`); }
  function addEmptyGroup() {
    pushUndo();
    S.groups.push({key: newKey(), name: '', note: '', prompt: '', ids: []});
    render();
    scheduleSave();
    groupEls.get(S.groups[S.groups.length - 1].key)?.name.focus();
  }
  function removeGroup(key) {
    const i = S.groups.findIndex(g => g.key === key);
    if (i < 0 || S.groups[i].ids.length) return;
    pushUndo();
    S.groups.splice(i, 1);
    render();
    scheduleSave();
  }
  function setFrame(id, f) {
    const it = S.items.get(id);
    if (!it || it.frame === f) return;
    pushUndo();
    it.frame = f;
    const c = clipEls.get(id);
    if (c) fillFields(c, it);
    call('set_thumb_frame', id, f);
    scheduleSave();
  }
  function setClipText(id, field, value, record = true) {
    const it = S.items.get(id);
    if (!it || it[field] === value) return;
    if (record) pushUndo();
    it[field] = value;
    const c = clipEls.get(id);
    if (c) fillFields(c, it);
    scheduleSave();
  }

  // ---- delegated events --------------------------------------------------
  groupsBox.addEventListener('focusin', e => {
    if (e.target.matches('input, textarea')) editSnap = snapshot();
  });
  groupsBox.addEventListener('change', e => {
    if (editSnap && e.target.matches('input, textarea')) { pushUndo(editSnap); editSnap = snapshot(); }
  });
  groupsBox.addEventListener('input', e => {
    const t = e.target;
    const card = t.closest('.clip');
    if (card) {
      const it = S.items.get(card.dataset.id);
      if (!it) return;
      if (t.classList.contains('ctag')) it.tag = t.value;
      else if (t.classList.contains('cprompt')) it.prompt = t.value;
      scheduleSave();
      return;
    }
    const gel = t.closest('.group');
    const g = gel && byKey(gel.dataset.key);
    if (!g) return;
    if (t.classList.contains('gname')) g.name = t.value;
    else if (t.classList.contains('gnote')) g.note = t.value;
    else if (t.classList.contains('gprompt')) g.prompt = t.value;
    scheduleSave();
  });
  groupsBox.addEventListener('click', e => {
    const t = e.target;
    if (t.closest('.gdel')) return removeGroup(t.closest('.group').dataset.key);
    const card = t.closest('.clip');
    if (!card) return;
    if (t.closest('.play')) return openInspector(ctx, card.dataset.id);
    if (t.closest('.more')) return clipMenu(card.dataset.id, t.closest('.more'));
  });
  groupsBox.addEventListener('dblclick', e => {
    const card = e.target.closest('.clip');
    if (card && !e.target.matches('input, textarea')) openInspector(ctx, card.dataset.id);
  });
  groupsBox.addEventListener('contextmenu', e => {
    const card = e.target.closest('.clip');
    if (!card || e.target.matches('input, textarea')) return;
    e.preventDefault();
    clipMenu(card.dataset.id, null, e.clientX, e.clientY);
  });
  // Scrubbing: the pointer's position over a thumbnail picks a frame.
  groupsBox.addEventListener('mousemove', e => {
    if (drag) return;
    const th = e.target.closest('.thumb');
    if (!th) return;
    const card = th.parentNode, it = S.items.get(card.dataset.id);
    if (!it) return;
    if (!th.style.backgroundImage) th.style.backgroundImage = spriteUrl(it);
    const r = th.getBoundingClientRect();
    const cols = Math.max(1, it.cols | 0);
    const f = Math.min(cols - 1, Math.max(0, Math.floor(((e.clientX - r.left) / r.width) * cols)));
    if (hover && hover.id === it.id && hover.frame === f) return;
    hover = {id: it.id, frame: f};
    showFrame(th, it, f, r.width);
    th.querySelector('.fr').textContent = `${f + 1}/${cols}${f === it.frame ? ' 封面' : ' · F 设为封面'}`;
    card.classList.add('scrub');
  });
  groupsBox.addEventListener('mouseout', e => {
    const th = e.target.closest('.thumb');
    if (!th || th.contains(e.relatedTarget)) return;
    const card = th.parentNode, it = S.items.get(card.dataset.id);
    card.classList.remove('scrub');
    if (hover && it && hover.id === it.id) { hover = null; showFrame(th, it, it.frame, thumbBox(it).tw); }
  });
  groupsBox.addEventListener('click', e => {
    // Clicking a scrubbed thumbnail with Alt held sets the cover frame.
    if (!e.altKey || !hover) return;
    const card = e.target.closest('.clip');
    if (card && card.dataset.id === hover.id) { setFrame(hover.id, hover.frame); e.preventDefault(); }
  });

  // ---- dragging (pointer events, so it works alike in every web view) ---
  let drag = null;
  const ghost = h('div.drag-ghost');
  scroller.addEventListener('pointerdown', e => {
    if (e.button !== 0 || S.busy) return;
    const t = e.target;
    if (t.closest('input, textarea, button, select')) return;
    const grip = t.closest('.grip');
    const card = t.closest('.clip');
    if (!grip && !card) {
      if (!t.closest('.group, .newslot') && !e.ctrlKey && !e.shiftKey) select([]);
      return;
    }
    const ae = document.activeElement;
    if (ae && ae !== document.body && scroller.contains(ae)) ae.blur();
    drag = {kind: grip ? 'group' : 'clip', x: e.clientX, y: e.clientY, started: false, pointer: e.pointerId,
      id: card ? card.dataset.id : null, key: grip ? grip.closest('.group').dataset.key : null, target: null, mod: e};
    e.preventDefault();
  });
  window.addEventListener('pointermove', e => {
    if (!drag || e.pointerId !== drag.pointer) return;
    drag.cx = e.clientX; drag.cy = e.clientY;
    if (!drag.started) {
      if (Math.hypot(e.clientX - drag.x, e.clientY - drag.y) < 5) return;
      startDrag();
    }
    ghost.style.transform = `translate(${e.clientX + 12}px, ${e.clientY + 12}px)`;
    updateTarget();
  });
  window.addEventListener('pointerup', e => {
    if (!drag || e.pointerId !== drag.pointer) return;
    const d = drag;
    endDrag();
    if (!d.started) {
      if (d.kind === 'clip') clickSelect(d.id, d.mod);
      return;
    }
    if (d.kind === 'clip') moveClips(d.ids, d.target);
    else moveGroup(d.key, d.target);
  });
  window.addEventListener('pointercancel', () => endDrag());

  function startDrag() {
    drag.started = true;
    if (drag.kind === 'clip') {
      drag.ids = S.selected.has(drag.id) ? orderedSelection() : [drag.id];
      ghost.textContent = drag.ids.length > 1 ? `移动 ${drag.ids.length} 个素材` : `移动 ${drag.id}`;
      for (const id of drag.ids) clipEls.get(id)?.classList.add('dragging');
    } else {
      const g = byKey(drag.key);
      ghost.textContent = `移动组：${g.name || '未命名'}（${g.ids.length} 个）`;
      groupEls.get(drag.key)?.el.classList.add('dragging');
    }
    el.classList.add('is-dragging');
    document.body.append(ghost);
    autoScroll();
  }
  function clearMarks() {
    for (const m of el.querySelectorAll('.drop-before, .drop-after, .drop-into, .drop-new')) m.classList.remove('drop-before', 'drop-after', 'drop-into', 'drop-new');
  }
  function updateTarget() {
    clearMarks();
    const under = document.elementFromPoint(drag.cx, drag.cy);
    drag.target = null;
    if (!under || !scroller.contains(under)) return;
    if (under.closest('.newslot')) { drag.target = {type: 'new'}; newSlot.classList.add('drop-new'); return; }
    const gel = under.closest('.group');
    if (drag.kind === 'group') {
      if (!gel || gel.dataset.key === drag.key) return;
      const r = gel.getBoundingClientRect();
      const before = drag.cy < r.top + Math.min(r.height / 2, 60);
      drag.target = {type: 'group', key: gel.dataset.key, before};
      gel.classList.add(before ? 'drop-before' : 'drop-after');
      return;
    }
    const card = under.closest('.clip');
    if (card && gel) {
      if (drag.ids.includes(card.dataset.id)) return;
      const r = card.getBoundingClientRect();
      const before = drag.cx < r.left + r.width / 2;
      drag.target = {type: 'clip', key: gel.dataset.key, ref: card.dataset.id, before};
      card.classList.add(before ? 'drop-before' : 'drop-after');
    } else if (gel) {
      drag.target = {type: 'end', key: gel.dataset.key};
      gel.classList.add('drop-into');
    }
  }
  function endDrag() {
    if (!drag) return;
    if (drag.started) {
      clearMarks();
      ghost.remove();
      el.classList.remove('is-dragging');
      for (const c of el.querySelectorAll('.dragging')) c.classList.remove('dragging');
    }
    drag = null;
  }
  function autoScroll() {
    if (!drag || !drag.started) return;
    const r = scroller.getBoundingClientRect();
    const edge = 60;
    let dy = 0;
    if (drag.cy < r.top + edge) dy = -Math.ceil((r.top + edge - drag.cy) / 3);
    else if (drag.cy > r.bottom - edge) dy = Math.ceil((drag.cy - (r.bottom - edge)) / 3);
    if (dy) { scroller.scrollTop += dy; updateTarget(); }
    requestAnimationFrame(autoScroll);
  }
  newSlot.addEventListener('click', () => { if (!drag) addEmptyGroup(); });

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
      ids.length === 2 ? item('并排对比这两个', () => compareSelected()) : item('与另一个素材对比…', () => { comparePick = id; renderSelBar(); }),
      item('媒体信息', () => openMediaInfo(it)),
      item('在文件管理器中显示', () => call('reveal', id)),
      item(ids.length > 1 ? `把 ${ids.length} 个移到新组` : '移到新组', () => moveToNewGroup(ids)),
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
    const exported = ids.filter(id => S.items.get(id)?.committed).length;
    const both = exported ? `其中 ${exported} 个已导出：资料库里的文件和源文件夹里的原文件（如果还在）都会移到废纸篓。` : '';
    const ok = await confirmDialog(`把 ${names} 移到废纸篓？`, {title: '移到废纸篓', ok: '移到废纸篓', danger: true,
      detail: both + '文件会移到系统的废纸篓（回收站），需要时可以从那里恢复；这些素材也会从项目中移除。'});
    if (!ok) return;
    await flushSave();
    const r = await busy(() => call('delete_files', ids));
    if (r === undefined) return reload();
    const err = errorOf(r);
    if (err) { notify(err, 'error'); return reload(); }
    const gone = r.deleted || [];
    dropFromHistory(gone);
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
    if (undo.length) return true;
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
      if (cur) { Object.assign(cur, next); const c = clipEls.get(it.id); if (c) fillClip(c, cur); }
      else S.items.set(it.id, next);
    }
    S.groups = (p.groups || []).map((g, i) => ({key: old[i] ? old[i].key : newKey(),
      name: g.name || '', note: g.note || '', prompt: g.prompt || '', ids: (g.items || []).map(it => it.id)}));
    if (typeof p.last_scan === 'string' && S.info) S.info.last_scan = p.last_scan;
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
    noticeFailed(r && r.failed);
    if (err) {
      if (err === '已取消') notify('已取消分析，看板保持原样');
      else showError('分析没有完成', err);
      return reload();
    }
    undo = []; redo = [];
    S.items.clear();
    select([]);
    loadPayload(r);
    threshold.set(r);
    saveThreshold();
    notify(`分析完成：${onBoard()} 个素材分成 ${S.groups.length} 组`, 'ok');
  }
  async function recluster(t) {
    if (S.busy || !S.pid) return;
    await flushSave();
    const before = snapshot();
    const r = await busy(() => call('recluster', t));
    if (r === undefined) return;
    const err = errorOf(r);
    if (err) return notify(err, 'error');
    if (!('threshold' in r)) {
      notify('所有素材都已导出，没有需要重新分组的素材');
      return;
    }
    pushUndo(before);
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
    noticeFailed(r.failed);
    if (!r.new_count) { renderHeader(); return notify('没有发现新的视频'); }
    undo = []; redo = [];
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
        const r = await withProgress('导出文件', () => call(op, boardGroups(), mode));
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
    if (mod && k === 's') { e.preventDefault(); dirty = true; flushSave(); return; }
    if (anyModal()) return;
    if (mod && k === 'z' && !typing(e)) { e.preventDefault(); e.shiftKey ? doRedo() : doUndo(); return; }
    if (mod && k === 'y' && !typing(e)) { e.preventDefault(); doRedo(); return; }
    if (mod && k === 'e') { e.preventDefault(); doExport(); return; }
    if (typing(e)) { if (e.key === 'Escape') e.target.blur(); return; }
    if (mod && k === 'a') { e.preventDefault(); select(flatIds()); return; }
    if (mod || e.altKey) return;
    const one = S.selected.size === 1 ? [...S.selected][0] : null;
    if (e.key === 'Escape') { closeMenu(); comparePick = null; select([]); }
    else if (e.key === '?' || (e.key === '/' && e.shiftKey)) openHelp();
    else if (e.key === '/') { e.preventDefault(); filterIn.focus(); }
    else if ((e.key === ' ' || e.key === 'Enter') && (one || hover)) { e.preventDefault(); openInspector(ctx, one || hover.id); }
    else if (e.key === 'Delete' || e.key === 'Backspace') { if (S.selected.size) { e.preventDefault(); trash(orderedSelection()); } }
    else if (k === 'c') compareSelected();
    else if (k === 'n' && S.selected.size) moveToNewGroup(orderedSelection());
    else if (k === 'f' && hover) { setFrame(hover.id, hover.frame); notify(`已把第 ${hover.frame + 1} 帧设为封面`); }
    else if (k === 'g') addEmptyGroup();
  });

  // ---- open / leave ------------------------------------------------------
  async function open(pid, r) {
    S.pid = pid;
    S.info = {name: r.name, path: r.path, lib: r.lib, count: r.count, last_scan: r.last_scan || '', empty: !!r.empty};
    S.items.clear(); S.groups = []; S.selected = new Set(); S.anchor = null;
    groupEls.clear(); clipEls.clear(); groupsBox.replaceChildren(); io.disconnect(); groupIO.disconnect();
    undo = []; redo = []; dirty = false;
    filterIn.value = ''; filtered = false;
    setMark('idle');
    loadThreshold();
    loadPayload(r.payload || {groups: [], last_scan: r.last_scan || ''});
    scroller.scrollTop = 0;
  }
  async function leave() {
    await flushSave();
    onBack();
  }

  const ctx = {
    get items() { return S.items; }, get selected() { return S.selected; },
    setFrame, setClipText, trash: ids => trash(ids), flushSave, groupOf,
    pickCompare(id) { comparePick = id; select([id]); },
    neighbor(id, step) { const f = flatIds(); const i = f.indexOf(id); return i < 0 ? null : f[i + step] || null; },
  };
  setMark('saved');
  return {el, open, flushSave, get pid() { return S.pid; }, state: S};
}
