// The group view: one section per group (name, count, badges, note and
// group prompt, its cards), the header line, the empty board, the
// selection bar and the filter.
//
// Groups are kept by key; a change re-orders existing nodes instead of
// rebuilding them, and only what changed is written. A group's cards are
// built when the group first comes near the viewport.
import {h} from '../util.js';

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

export function createGroupView(B) {
  const {S, scroller, groupsBox, filterIn, filterInfo} = B;
  const groupEls = new Map();   // key -> {el, name, note, prompt, count, badge, del, clips}
  let editSnap = null;          // snapshot taken when a text field got focus
  let filtered = false;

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

  function render() {
    const live = new Set();
    const gnodes = [];
    let eager = 0;
    S.groups.forEach((g, i) => {
      let ge = groupEls.get(g.key);
      if (!ge) { ge = makeGroup(g); groupEls.set(g.key, ge); }
      if (!ge.built && (eager < EAGER || B.dragging() || g.ids.some(id => B.clipEls.has(id)))) ge.built = true;
      if (!ge.built) groupIO.observe(ge.el);
      eager += g.ids.length;
      live.add(g.key);
      setField(ge.name, g.name);
      setField(ge.note, g.note);
      setField(ge.prompt, g.prompt);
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
      if (ge.built) reconcile(ge.clips, g.ids.map(B.clipEl));
      gnodes.push(ge.el);
    });
    reconcile(groupsBox, gnodes);
    for (const k of [...groupEls.keys()]) if (!live.has(k)) { groupIO.unobserve(groupEls.get(k).el); groupEls.delete(k); }
    B.pruneCards();
    if (S.selected.size) {
      const onb = new Set(B.flatIds());
      for (const id of [...S.selected]) if (!onb.has(id)) S.selected.delete(id);
    }
    renderHeader();
    renderEmpty();
    renderSelBar();
    applyFilter();
  }

  // Hides the cards (and groups) that do not match the filter text.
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
        B.clipEls.get(id)?.classList.toggle('hide', !hit);
        if (hit) { any = true; shown++; }
      }
      groupEls.get(g.key)?.el.classList.toggle('hide', !!q && !any && !(g.name || '').toLowerCase().includes(q));
    }
    filterInfo.textContent = q ? `${shown} 个匹配` : '';
  }
  filterIn.addEventListener('input', applyFilter);

  function renderHeader() {
    if (!S.info) return;
    B.title.textContent = S.info.name;
    const n = B.onBoard();
    let done = 0, fresh = 0;
    for (const g of S.groups) for (const id of g.ids) { const it = S.items.get(id); if (it?.committed) done++; if (it?.isNew) fresh++; }
    B.sub.replaceChildren(...[
      h('span', {text: `${n} 个素材 · ${S.groups.length} 组`}),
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
    if (!n) { bar.replaceChildren(h('span.hint', {text: '点击选中 · Shift/Ctrl 多选 · 拖动移动 · ? 快捷键'})); return; }
    bar.replaceChildren(...[
      h('span', {text: `已选 ${n} 个`}),
      n === 2 ? h('button.btn.small', {text: '并排对比', onclick: () => B.compareSelected(), title: '并排同步播放 (C)'}) : null,
      h('button.btn.small', {text: '移到新组', onclick: () => B.moveToNewGroup(B.orderedSelection()), title: '(N)'}),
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
  });
  groupsBox.addEventListener('input', e => {
    const t = e.target;
    const card = t.closest('.clip');
    if (card) {
      const it = S.items.get(card.dataset.id);
      if (!it) return;
      if (t.classList.contains('ctag')) it.tag = t.value;
      else if (t.classList.contains('cprompt')) it.prompt = t.value;
      B.scheduleSave();
      return;
    }
    const gel = t.closest('.group');
    const g = gel && B.byKey(gel.dataset.key);
    if (!g) return;
    if (t.classList.contains('gname')) g.name = t.value;
    else if (t.classList.contains('gnote')) g.note = t.value;
    else if (t.classList.contains('gprompt')) g.prompt = t.value;
    B.scheduleSave();
  });
  groupsBox.addEventListener('click', e => {
    const t = e.target;
    if (t.closest('.gdel')) return B.removeGroup(t.closest('.group').dataset.key);
    const card = t.closest('.clip');
    if (!card) return;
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

  return {render, applyFilter, renderHeader, renderSelBar, focusGroupName, resetGroups, groupEls};
}
