// The group navigator: a side list of the groups shown on the board (name
// or the export name 组_N, clip count, a mark for groups with new clips or
// without a name). A click jumps to the group; clips and groups dragged
// onto an entry go into that group; the entry of the group at the top of
// the board is highlighted as the board scrolls, the one jumped to until
// the user scrolls. Ctrl+click (or Shift+click for a run) selects groups,
// which can then be merged into one (undoable).
import {h} from '../util.js';
import {reconcile} from './groupview.js';

export function createNavigator(B) {
  const {S, scroller} = B;
  const list = h('div.nav-list');
  const foldAll = h('button.btn.small.ghost', {text: '全部折叠', title: '把所有组折叠起来，只看组名'});
  // Groups selected in the list, by key, and the bar that merges them.
  let chosen = new Set(), lastChosen = null;
  const chosenText = h('span.nav-chosen-text');
  const mergeBtn = h('button.btn.small.primary', {text: '合并', title: '把选中的组合成一组（Ctrl+Z 撤销）', onclick: () => B.askMergeGroups(S.groups.filter(g => chosen.has(g.key)).map(g => g.key))});
  const chosenBar = h('div.nav-chosen', {hidden: true}, chosenText, mergeBtn,
    h('button.btn.small.ghost', {text: '取消', title: '取消选择这些组 (Esc)', onclick: () => chooseGroups([])}));
  const el = h('aside.gnav', {'aria-label': '组导航'},
    h('div.nav-head', null, h('span.nav-title', {text: '组', title: 'Ctrl+点击或 Shift+点击可以选中几个组，再合并'}), foldAll), B.suggestBarEl, B.pickSummaryEl, chosenBar, list);

  function chooseGroups(keys) {
    chosen = new Set(keys);
    for (const [k, ne] of navEls) ne.el.classList.toggle('gsel', chosen.has(k));
    for (const [k, ge] of B.groupEls) ge.el.classList.toggle('gsel', chosen.has(k));
    chosenBar.hidden = !chosen.size;
    chosenText.textContent = `已选 ${chosen.size} 组`;
    mergeBtn.disabled = chosen.size < 2;
  }
  const navEls = new Map();    // key -> {el, name, count, v}
  let shownKeys = [];
  let current = null;

  function entry(key) {
    let ne = navEls.get(key);
    if (ne) return ne;
    const name = h('span.nav-name'), count = h('span.nav-count'), mark = h('span.nav-mark'), pk = h('span.nav-pk');
    ne = {el: h('button.nav-item', {dataset: {key}, type: 'button'}, mark, name, pk, count), name, count, mark, pk, v: {}};
    navEls.set(key, ne);
    return ne;
  }

  // Shows `groups` (the board's shown groups in their shown order); `index`
  // gives each group's place on the board (for its export name).
  function renderNav(groups, index) {
    shownKeys = groups.map(g => g.key);
    const nodes = [];
    const live = new Set(shownKeys);
    const anyPick = B.boardHasPick();
    B.renderPickSummary();
    for (const g of groups) {
      const ne = entry(g.key), v = ne.v;
      const label = g.name || `组_${index.get(g.key) + 1}`;
      const hasNew = g.ids.some(id => S.items.get(id)?.isNew);
      const stale = B.isStale(g);
      if (v.label !== label) { v.label = label; ne.name.textContent = label; ne.el.title = label; }
      if (v.n !== g.ids.length) { v.n = g.ids.length; ne.count.textContent = String(g.ids.length); }
      const kind = hasNew ? 'new' : stale ? 'stale' : !g.name ? 'unnamed' : '';
      if (v.kind !== kind) {
        v.kind = kind;
        ne.el.dataset.kind = kind;
        ne.mark.textContent = {new: '新', stale: '旧', unnamed: '·'}[kind] || '';
        ne.mark.title = {new: '有扫描新加入的素材', stale: '素材库里的名称已过时', unnamed: '还没有组名'}[kind] || '';
      }
      const pm = B.pickMark(g, anyPick);
      if (v.pick !== pm.kind) { v.pick = pm.kind; ne.pk.textContent = pm.text; ne.pk.title = pm.title; ne.el.dataset.pick = pm.kind; }
      ne.el.classList.toggle('folded', B.view.folded.has(g.key));
      nodes.push(ne.el);
    }
    reconcile(list, nodes);
    for (const k of [...navEls.keys()]) if (!live.has(k)) navEls.delete(k);
    // Once a chosen group is gone (merged, say) or out of the list, the
    // choice is over.
    chooseGroups([...chosen].every(k => live.has(k)) ? [...chosen] : []);
    foldAll.textContent = B.view.folded.size ? '全部展开' : '全部折叠';
    followScroll();
  }

  // The first shown group whose bottom is below the top of the board.
  function groupAtTop() {
    const top = scroller.scrollTop;
    let lo = 0, hi = shownKeys.length - 1, found = null;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      const gel = B.groupEls.get(shownKeys[mid])?.el;
      if (!gel) break;
      if (gel.offsetTop + gel.offsetHeight > top + 8) { found = shownKeys[mid]; hi = mid - 1; } else lo = mid + 1;
    }
    return found;
  }
  // After a jump the entry clicked stays highlighted, and its group at the
  // top, until the user scrolls: groups painted for the first time on the
  // way there take their real height then, which moves the board under the
  // group (and a group near the end cannot reach the top at all).
  let pinned = null;   // key of the group jumped to
  function followScroll() {
    if (pinned && !B.groupEls.has(pinned)) pinned = null;
    const key = pinned || groupAtTop();
    if (key === current) return;
    navEls.get(current)?.el.classList.remove('cur');
    current = key;
    const ne = navEls.get(key);
    if (!ne) return;
    ne.el.classList.add('cur');
    // Keeps the entry in view inside the list without moving the board.
    const t = ne.el.offsetTop, b = t + ne.el.offsetHeight;
    if (t < list.scrollTop) list.scrollTop = t;
    else if (b > list.scrollTop + list.clientHeight) list.scrollTop = b - list.clientHeight;
  }
  let pending = false;
  scroller.addEventListener('scroll', () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; followScroll(); });
  }, {passive: true});
  // What the user does to scroll ends the pin (the scroll bar is pressed on the board itself).
  const unpin = () => { if (pinned) { pinned = null; followScroll(); } };
  for (const type of ['wheel', 'touchstart', 'pointerdown', 'keydown']) scroller.addEventListener(type, unpin, {passive: true});
  document.addEventListener('keydown', e => { if (/^(Page|Home|End|Arrow| )/.test(e.key)) unpin(); });
  const placePinned = () => {
    const gel = pinned && B.groupEls.get(pinned)?.el;
    if (gel && Math.abs(scroller.scrollTop - (gel.offsetTop - 4)) > 1) scroller.scrollTop = gel.offsetTop - 4;
  };
  if (typeof ResizeObserver === 'function') new ResizeObserver(placePinned).observe(B.groupsBox);

  function jump(key) {
    const gel = B.groupEls.get(key)?.el;
    if (!gel) return;
    pinned = key;
    placePinned();
    followScroll();
    // The browser may only now lay out groups it skipped; place it again.
    requestAnimationFrame(placePinned);
    gel.classList.remove('flash'); void gel.offsetWidth; gel.classList.add('flash');
  }
  list.addEventListener('click', e => {
    const item = e.target.closest('.nav-item');
    if (!item || B.dragging()) return;
    const key = item.dataset.key;
    if (e.ctrlKey || e.metaKey) {
      const next = new Set(chosen);
      next.has(key) ? next.delete(key) : next.add(key);
      lastChosen = key;
      return chooseGroups([...next]);
    }
    if (e.shiftKey && lastChosen && shownKeys.includes(lastChosen)) {
      const a = shownKeys.indexOf(lastChosen), b = shownKeys.indexOf(key);
      return chooseGroups([...chosen, ...shownKeys.slice(Math.min(a, b), Math.max(a, b) + 1)]);
    }
    if (chosen.size) chooseGroups([]);
    lastChosen = key;
    jump(key);
  });
  list.addEventListener('dblclick', e => {
    const item = e.target.closest('.nav-item');
    if (item) B.toggleFold(item.dataset.key);
  });
  foldAll.addEventListener('click', () => B.foldAll(!B.view.folded.size));

  return {navEl: el, renderNav, jump, chooseGroups, chosenGroups: () => [...chosen]};
}
