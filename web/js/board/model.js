// The board's model: the clips and their groups, the undo history, saving
// to the backend, and the edits the user makes.
import {debounce, notify} from '../util.js';
import {call, errorOf} from '../api.js';

const HISTORY = 200;      // undo steps kept

// This page's own name for its saves: the backend tells them from another
// page's when it checks that a save is made on the latest board.
export const PAGE_ID = (globalThis.crypto && crypto.randomUUID) ? crypto.randomUUID() : String(Math.random()).slice(2);

// Gives each new group the name, note and prompt of the old group that gave
// it most of its clips; each old group is inherited at most once, ties go by
// the old groups' board order, then the new ones'.
export function inherit(olds, news) {
  const where = new Map();
  olds.forEach((g, oi) => { for (const id of g.ids) where.set(id, oi); });
  const pairs = [];
  news.forEach((g, ni) => {
    const count = new Map();
    for (const id of g.ids) { const oi = where.get(id); if (oi !== undefined) count.set(oi, (count.get(oi) || 0) + 1); }
    for (const [oi, c] of count) pairs.push({oi, ni, c});
  });
  pairs.sort((a, b) => b.c - a.c || a.oi - b.oi || a.ni - b.ni);
  const usedOld = new Set(), usedNew = new Set();
  for (const {oi, ni} of pairs) {
    if (usedOld.has(oi) || usedNew.has(ni)) continue;
    const o = olds[oi];
    if (!(o.name || o.note || o.prompt)) continue;
    usedOld.add(oi); usedNew.add(ni);
    Object.assign(news[ni], {name: o.name, note: o.note, prompt: o.prompt});
  }
}

export function createModel(B) {
  const S = B.S;
  let keySeq = 0;
  const newKey = () => 'g' + (++keySeq);
  let undo = [], redo = [];

  const groupOf = id => S.groups.find(g => g.ids.includes(id));
  const byKey = k => S.groups.find(g => g.key === k);
  const flatIds = () => S.groups.flatMap(g => g.ids);
  const onBoard = () => S.groups.reduce((n, g) => n + g.ids.length, 0);

  // ---- undo history --------------------------------------------------------
  function snapshot() {
    const clips = [];
    for (const [id, it] of S.items) clips.push([id, it.tag, it.prompt, it.frame, !!it.pick]);
    return {groups: S.groups.map(g => ({key: g.key, name: g.name, note: g.note, prompt: g.prompt, hand: !!g.hand, ids: g.ids.slice()})), clips,
      threshold: B.threshold.applied};
  }
  function pushUndo(snap) {
    undo.push(snap || snapshot());
    if (undo.length > HISTORY) undo.shift();
    redo = [];
  }
  function restore(snap) {
    S.groups = snap.groups.map(g => ({...g, ids: g.ids.filter(id => S.items.has(id))}));
    for (const [id, tag, prompt, frame, pick = false] of snap.clips) {
      const it = S.items.get(id);
      if (!it) continue;
      if (it.tag !== tag || it.prompt !== prompt || it.frame !== frame || !!it.pick !== pick) {
        it.tag = tag; it.prompt = prompt; it.frame = frame; it.pick = pick;
        B.refreshClip(id, true);
      }
    }
    if ('threshold' in snap) B.threshold.setApplied(snap.threshold);
    B.render();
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
  function clearHistory() { undo = []; redo = []; }
  // Clips a scan put on the board go into every board of the history as
  // well, so that undoing an edit made before the scan keeps them: into the
  // group of the same key, or, where a board lacks it, a group at its end.
  function keepInHistory(fresh) {
    const placed = S.groups.map(g => ({g, ids: g.ids.filter(id => fresh.has(id))})).filter(p => p.ids.length);
    for (const s of [...undo, ...redo]) {
      const byKey = new Map(s.groups.map(g => [g.key, g]));
      for (const {g, ids} of placed) {
        const old = byKey.get(g.key);
        if (old) old.ids.push(...ids.filter(id => !old.ids.includes(id)));
        else s.groups.push({key: g.key, name: g.name, note: g.note, prompt: g.prompt, hand: !!g.hand, ids: ids.slice()});
      }
    }
  }
  const hasHistory = () => undo.length > 0;

  // ---- saving ------------------------------------------------------------
  let dirty = false, saving = Promise.resolve();
  const saveSoon = debounce(() => flushSave(), 600);
  function setMark(kind, msg) {
    const m = B.saveMark;
    m.className = 'savemark ' + kind;
    m.textContent = {pending: '未保存', saving: '保存中…', saved: '已保存', error: '保存失败，点击重试',
      conflict: '未保存：别处改过看板，点击处理'}[kind] || '';
    m.title = msg || (kind === 'conflict' ? '另一个窗口或标签页保存过这个看板；这里的修改还没有保存' : '看板的每次修改都会自动保存');
    m.onclick = kind === 'error' ? () => { dirty = true; flushSave(); } : kind === 'conflict' ? () => B.onStale() : null;
  }
  // The board as the backend stores it; a group arranged by hand says so.
  function boardGroups() {
    return S.groups.map(g => ({name: g.name, note: g.note, prompt: g.prompt, ...(g.hand ? {hand: true} : {}),
      clips: g.ids.map(id => { const it = S.items.get(id); return {id, tag: it ? it.tag : '', prompt: it ? it.prompt : '', frame: it ? it.frame : null, pick: !!it?.pick}; })}));
  }
  function scheduleSave() { dirty = true; setMark('pending'); saveSoon(); }
  // What the backend keeps beside the groups: the threshold the board was
  // grouped at (null while it is unknown).
  const boardExtra = () => ({threshold: B.threshold.applied ?? null});
  function forceSave() { dirty = true; return flushSave(); }
  function flushSave() {
    saveSoon.cancel();
    if (!dirty || !S.pid) return saving;
    // Refused before: nothing goes out until the user chose what to keep.
    if (S.conflict) { setMark('conflict'); return saving; }
    dirty = false;
    const groups = boardGroups(), extra = boardExtra();
    saving = saving.then(async () => {
      setMark('saving');
      // Made on the board as this page last loaded it (the revision read
      // now: a save before this one may have moved it on).
      const r = await call('save_state', groups, S.rev ?? null, PAGE_ID, extra);
      const err = errorOf(r);
      if (r && r.stale) {
        dirty = true;
        B.onStale();
        return;
      }
      if (r && typeof r.rev === 'number') S.rev = r.rev;
      if (r === undefined || err) {
        dirty = true;
        setMark('error', err);
        if (err) notify(`保存失败：${err}`, 'error');
      } else if (!dirty) setMark('saved');
      else setMark('pending');
    });
    return saving;
  }
  // The page is going away: unsaved edits go out at once on a request that
  // outlives the page, without waiting for a save in flight. False when
  // they could not be sent that way.
  function saveOnLeave() {
    saveSoon.cancel();
    if (!dirty || !S.pid) return true;
    if (S.conflict) return false;  // the edits would be refused: the user is asked to stay
    if (!window.ostrelBridge?.send('save_state', [boardGroups(), S.rev ?? null, PAGE_ID, boardExtra()])) return false;
    dirty = false;
    return true;
  }
  // Saves what is pending; false (and the conflict shown) when the save was
  // refused because another page changed the board: operations that replace
  // the board wait until the user chose.
  async function saveFirst() {
    await flushSave();
    if (!S.conflict) return true;
    B.onStale();
    return false;
  }
  // The board shown is the stored one: nothing to save.
  function settleSave() { saveSoon.cancel(); dirty = false; setMark('saved'); }
  function resetModel() { clearHistory(); dirty = false; setMark('idle'); }

  // ---- edits ---------------------------------------------------------------
  function moveClips(ids, target) {
    if (!ids.length || !target) return;
    const moving = new Set(ids);
    if (target.type === 'clip' && moving.has(target.ref)) return;
    pushUndo();
    const from = new Map();
    for (const g of S.groups) for (const i of g.ids) if (moving.has(i)) from.set(i, g.key);
    for (const g of S.groups) g.ids = g.ids.filter(i => !moving.has(i));
    let made = null;
    if (target.type === 'new') {
      // Right after group `after` when given (and still there), else last.
      made = {key: newKey(), name: '', note: '', prompt: '', hand: true, ids: ids.slice()};
      const at = target.after ? S.groups.findIndex(g => g.key === target.after) : -1;
      S.groups.splice(at < 0 ? S.groups.length : at + 1, 0, made);
    } else {
      const g = byKey(target.key);
      if (!g) return;
      let at = g.ids.length;
      if (target.type === 'clip') at = g.ids.indexOf(target.ref) + (target.before ? 0 : 1);
      g.ids.splice(at, 0, ...ids);
    }
    // A group that takes clips from another is the user's arrangement now.
    const into = made ? made.key : target.key;
    if (ids.some(i => from.get(i) !== into)) byKey(into).hand = true;
    B.render();
    scheduleSave();
    return made ? made.key : null;
  }
  function moveGroup(key, target) {
    const from = S.groups.findIndex(g => g.key === key);
    if (from < 0 || !target || target.key === key) return;
    pushUndo();
    const [g] = S.groups.splice(from, 1);
    let at = S.groups.length;
    if (target.type === 'group') at = S.groups.findIndex(x => x.key === target.key) + (target.before ? 0 : 1);
    S.groups.splice(at, 0, g);
    B.render();
    scheduleSave();
  }
  // Moves `ids` into a new group placed after the group of the first of
  // them; gives the new group's key.
  function moveToNewGroup(ids) {
    if (!ids.length) return null;
    const key = moveClips(ids, {type: 'new', after: groupOf(ids[0])?.key});
    if (key) notify(`已把 ${ids.length} 个素材移到新组`);
    return key;
  }
  function addEmptyGroup() {
    pushUndo();
    S.groups.push({key: newKey(), name: '', note: '', prompt: '', hand: true, ids: []});
    B.render();
    scheduleSave();
    B.focusGroupName(S.groups[S.groups.length - 1].key);
  }
  // Joins the groups `keys` into the first of them on the board. The joined
  // group is named `name` (by default the first name there is) and keeps
  // each distinct note and prompt, in board order.
  function mergeGroups(keys, name) {
    const gs = S.groups.filter(g => keys.includes(g.key));
    if (gs.length < 2) return;
    pushUndo();
    const [into, ...rest] = gs;
    const join = f => [...new Set(gs.map(g => g[f].trim()).filter(Boolean))].join('\n');
    into.name = typeof name === 'string' ? name : into.name || rest.find(g => g.name)?.name || '';
    into.note = join('note');
    into.prompt = join('prompt');
    into.hand = true;
    for (const g of rest) into.ids.push(...g.ids);
    S.groups = S.groups.filter(g => !rest.includes(g));
    B.render();
    scheduleSave();
  }
  // Puts `parts` (lists of clip ids) in place of the group `key`; the part
  // with most clips keeps the group's name, note and prompt. The parts are
  // the user's arrangement.
  function replaceWithParts(key, parts) {
    const i = S.groups.findIndex(g => g.key === key);
    if (i < 0 || parts.length < 2) return;
    pushUndo();
    const old = S.groups[i];
    const fresh = parts.map(ids => ({key: newKey(), name: '', note: '', prompt: '', hand: true, ids: ids.slice()}));
    inherit([old], fresh);
    S.groups.splice(i, 1, ...fresh);
    B.render();
    scheduleSave();
  }
  function removeGroup(key) {
    const i = S.groups.findIndex(g => g.key === key);
    if (i < 0 || S.groups[i].ids.length) return;
    pushUndo();
    S.groups.splice(i, 1);
    B.render();
    scheduleSave();
  }
  function setFrame(id, f) {
    const it = S.items.get(id);
    if (!it || it.frame === f) return;
    pushUndo();
    it.frame = f;
    B.refreshClip(id, true);
    call('set_thumb_frame', id, f);
    scheduleSave();
  }
  function setClipText(id, field, value, record = true) {
    const it = S.items.get(id);
    if (!it || it[field] === value) return;
    if (record) pushUndo();
    it[field] = value;
    if (field === 'prompt') it.promptFrom = '';   // no longer the generator's text
    B.refreshClip(id, true);
    scheduleSave();
  }

  return {newKey, mergeGroups, replaceWithParts, groupOf, byKey, flatIds, onBoard,
    snapshot, restore, pushUndo, doUndo, doRedo, dropFromHistory, keepInHistory, clearHistory, hasHistory,
    setMark, boardGroups, scheduleSave, flushSave, saveOnLeave, saveFirst, settleSave, forceSave, resetModel,
    moveClips, moveGroup, moveToNewGroup, addEmptyGroup, removeGroup, setFrame, setClipText};
}
