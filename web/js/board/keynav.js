// Moving among the clips with the keyboard: the arrow keys move the focus
// to the clip beside, above or below (Shift extends the selection), Ctrl
// with an arrow to the first clip of the group before or after; only clips
// in view count. The focused clip is selected, and Enter and Space act on it.

// Controls that use these keys themselves while they have the focus.
const OWN_KEYS = 'input, textarea, select, button, a[href], [contenteditable], [role="listbox"], [role="menu"]';
const ARROWS = {ArrowLeft: 'left', ArrowRight: 'right', ArrowUp: 'up', ArrowDown: 'down'};

export function createKeyNav(B) {
  const {S} = B;

  // The clip the keys act on: the focused one, else the only selected one.
  function cursor() {
    if (S.cursor && S.selected.has(S.cursor) && B.groupOf(S.cursor)) return S.cursor;
    return S.selected.size === 1 ? [...S.selected][0] : null;
  }

  function cardOf(id) {
    const g = B.groupOf(id);
    if (g) B.ensureBuilt(g.key);
    return B.clipEls.get(id) || null;
  }
  // Gives `id` the focus (and the selection, or extends it from the anchor).
  function focusClip(id, extend) {
    const card = cardOf(id);
    if (extend && S.anchor) {
      const shown = B.visibleIds();
      const a = shown.indexOf(S.anchor), b = shown.indexOf(id);
      if (a >= 0 && b >= 0) B.select(shown.slice(Math.min(a, b), Math.max(a, b) + 1));
      else B.select([id]);
    } else {
      B.select([id]);
      S.anchor = id;
    }
    S.cursor = id;
    if (card) {
      card.focus({preventScroll: true});
      card.scrollIntoView({block: 'nearest', inline: 'nearest'});
    }
  }

  // The clips in view of one group, in rows as laid out (top to bottom).
  function rowsOf(key, shown) {
    B.ensureBuilt(key);
    const g = B.byKey(key);
    const rows = [];
    for (const id of g.ids) {
      if (!shown.has(id)) continue;
      const r = B.clipEls.get(id)?.getBoundingClientRect();
      if (!r) continue;
      const row = rows.find(x => Math.abs(x.top - r.top) < 4);
      const entry = {id, x: r.left + r.width / 2};
      if (row) row.cards.push(entry); else rows.push({top: r.top, cards: [entry]});
    }
    return rows.sort((a, b) => a.top - b.top);
  }
  const nearest = (cards, x) => cards.reduce((a, b) => Math.abs(b.x - x) < Math.abs(a.x - x) ? b : a).id;

  // The clip the key leads to from `from`, or null at the board's end.
  function target(from, dir, byGroup) {
    const order = B.visibleIds();
    if (!order.length) return null;
    if (!from || !order.includes(from)) return order[0];
    const groups = B.shownGroups().filter(g => !B.view.folded.has(g.key));
    const shown = new Set(order);
    const gi = groups.findIndex(g => g.ids.includes(from));
    const firstOf = g => g.ids.find(id => shown.has(id));
    if (byGroup) {
      const step = dir === 'up' || dir === 'left' ? -1 : 1;
      for (let i = gi + step; i >= 0 && i < groups.length; i += step) { const f = firstOf(groups[i]); if (f) return f; }
      return null;
    }
    if (dir === 'left' || dir === 'right') {
      const i = order.indexOf(from) + (dir === 'left' ? -1 : 1);
      return order[i] || null;
    }
    // Up and down: the nearest clip of the row above or below, going on to
    // the last (or first) row of the group before (or after).
    const rows = rowsOf(groups[gi].key, shown);
    const ri = rows.findIndex(r => r.cards.some(c => c.id === from));
    const x = rows[ri].cards.find(c => c.id === from).x;
    const step = dir === 'up' ? -1 : 1;
    if (rows[ri + step]) return nearest(rows[ri + step].cards, x);
    for (let i = gi + step; i >= 0 && i < groups.length; i += step) {
      const other = rowsOf(groups[i].key, shown);
      if (other.length) return nearest(other[step < 0 ? other.length - 1 : 0].cards, x);
    }
    return null;
  }

  // Whether a key goes to the board rather than to a control with the focus.
  const boardKey = e => !(e.target instanceof Element && e.target.closest(OWN_KEYS));

  // Handles an arrow key on the board; true when it did.
  function handleNavKey(e) {
    const dir = ARROWS[e.key];
    if (!dir || e.altKey || !boardKey(e)) return false;
    e.preventDefault();
    const next = target(cursor(), dir, e.ctrlKey || e.metaKey);
    if (next) focusClip(next, e.shiftKey);
    return true;
  }

  return {cursor, focusClip, handleNavKey, boardKey};
}
