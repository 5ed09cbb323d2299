// Selection of clips and dragging of clips and groups (pointer events, so
// it works alike in every web view). A drag starts anywhere on a card, its
// buttons included; a press on a button that does not move stays a click
// on that button.
import {h} from '../util.js';
import {openCompare} from '../clipview.js';

export function createSelection(B) {
  const {S, el, scroller, newSlot} = B;
  let drag = null;
  const ghost = h('div.drag-ghost');

  // ---- selection ---------------------------------------------------------
  function select(ids) {
    const next = new Set(ids);
    for (const id of S.selected) if (!next.has(id)) B.clipEls.get(id)?.classList.remove('sel');
    for (const id of next) B.clipEls.get(id)?.classList.add('sel');
    S.selected = next;
    B.renderSelBar();
    B.showLine();
  }
  function orderedSelection() { return B.flatIds().filter(id => S.selected.has(id)); }
  // The groups holding selected clips, in board order.
  function selectedGroupKeys() { return S.groups.filter(g => g.ids.some(id => S.selected.has(id))).map(g => g.key); }
  function clickSelect(id, e) {
    if (B.comparePick) {
      const a = B.comparePick; B.comparePick = null; B.renderSelBar();
      if (a !== id) openCompare(B.ctx, a, id);
      return;
    }
    // A range takes the clips in view between the two, as select-all does.
    const shown = e.shiftKey && S.anchor ? B.visibleIds() : [];
    const a = shown.indexOf(S.anchor), b = shown.indexOf(id);
    if (a >= 0 && b >= 0) {
      const range = shown.slice(Math.min(a, b), Math.max(a, b) + 1);
      select(e.ctrlKey || e.metaKey ? [...S.selected, ...range] : range);
      S.cursor = id;
      B.clipEls.get(id)?.focus({preventScroll: true});
      return;
    }
    if (e.ctrlKey || e.metaKey) {
      const s = new Set(S.selected);
      s.has(id) ? s.delete(id) : s.add(id);
      select(s);
    } else select([id]);
    S.anchor = id;
    S.cursor = id;
    // The arrow keys go on from here.
    B.clipEls.get(id)?.focus({preventScroll: true});
  }

  // ---- dragging ------------------------------------------------------------
  let justDragged = false;   // a drag just ended: the click the release makes is no click
  scroller.addEventListener('pointerdown', e => {
    if (e.button !== 0 || S.busy) return;
    const t = e.target;
    const card = t.closest('.clip');
    const onButton = !!t.closest('button');
    if (t.closest('input, textarea, select') || (onButton && !card)) return;
    const grip = t.closest('.grip');
    if (!grip && !card) {
      if (!t.closest('.group, .newslot') && !e.ctrlKey && !e.shiftKey) select([]);
      return;
    }
    const ae = document.activeElement;
    if (ae && ae !== document.body && scroller.contains(ae)) ae.blur();
    drag = {kind: grip ? 'group' : 'clip', x: e.clientX, y: e.clientY, started: false, pointer: e.pointerId,
      id: card ? card.dataset.id : null, key: grip ? grip.closest('.group').dataset.key : null, target: null, mod: e, onButton};
    // (A button pressed and let go without moving still gets its click.)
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
  window.addEventListener('pointerup', async e => {
    if (!drag || e.pointerId !== drag.pointer) return;
    const d = drag;
    endDrag();
    if (!d.started) {
      // A click on a card's button is that button's (▶ plays, ⋯ opens the menu).
      if (d.kind === 'clip' && !d.onButton) clickSelect(d.id, d.mod);
      return;
    }
    // The click (if any) comes in the same turn as the release.
    justDragged = true;
    setTimeout(() => { justDragged = false; }, 0);
    if (d.kind === 'group') return B.moveGroup(d.key, d.target);
    if (d.target && await B.confirmDrag(d.ids)) B.moveClips(d.ids, d.target);
  });
  // After a drag that began on a button, the button must not take the
  // release for a click.
  scroller.addEventListener('click', e => {
    if (justDragged) { e.stopPropagation(); e.preventDefault(); }
  }, true);
  window.addEventListener('pointercancel', () => endDrag());

  function startDrag() {
    drag.started = true;
    if (drag.kind === 'clip') {
      drag.ids = S.selected.has(drag.id) ? orderedSelection() : [drag.id];
      ghost.textContent = drag.ids.length > 1 ? `移动 ${drag.ids.length} 个素材` : `移动 ${drag.id}`;
      for (const id of drag.ids) B.clipEls.get(id)?.classList.add('dragging');
    } else {
      const g = B.byKey(drag.key);
      ghost.textContent = `移动组：${g.name || '未命名'}（${g.ids.length} 个）`;
      B.groupEls.get(drag.key)?.el.classList.add('dragging');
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
    if (!under || !el.contains(under)) return;
    // An entry of the navigator stands for its group.
    const nav = under.closest('.nav-item');
    if (nav) {
      if (drag.kind === 'group' && nav.dataset.key === drag.key) return;
      drag.target = drag.kind === 'group' ? {type: 'group', key: nav.dataset.key, before: true} : {type: 'end', key: nav.dataset.key};
      nav.classList.add('drop-into');
      return;
    }
    if (!scroller.contains(under)) return;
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
  newSlot.addEventListener('click', () => { if (!drag) B.addEmptyGroup(); });

  return {select, orderedSelection, selectedGroupKeys, clickSelect, dragging: () => drag};
}
