// Suggested takes: the backend rates every take's technical quality against
// the other takes of its group and suggests the one to keep, or none when
// no take stands out. The suggestion is marked on its card ("建议", beside
// the user's own pick, the star), told in the group head when there is
// none, shown with each take's figures in the compare views, and
// "采用建议的镜次" turns the suggestions into picks in one undoable step,
// never in a group that has a pick already.
//
// The suggestions follow the board as the page has it (asked for again,
// shortly after every change of the groups); clips recorded before the
// measure existed are measured in the background, a few at a time.
import {h, notify, confirmDialog} from '../util.js';
import {call, errorOf} from '../api.js';

const REFRESH_MS = 400;       // a change of the groups asks again after this pause
const RATE_BUDGET = 2;        // seconds of measuring per background call
const RATE_REFRESH_MS = 5000; // while measuring, the board's suggestions at most this often

// "画质 82" and the like: a 0-1 figure as a whole score out of 100.
const score = v => (typeof v === 'number' ? String(Math.round(v * 100)) : '—');

// The figures of one take, as label and value pairs, in one order.
export function figureRows(item) {
  const f = item?.figures || {};
  const rows = [
    ['画质', score(item?.quality)],
    ['清晰度', score(f.sharpness)],
    ['纯净度', score(f.noise)],
    ['闪烁', typeof f.flicker === 'number' ? `${f.flicker}%` : '—'],
    ['曝光', score(f.exposure)],
    ['分辨率', f.width ? `${f.width}×${f.height}` : '—'],
    ['码率', typeof f.kbps === 'number' ? `${f.kbps} kbps` : '—'],
  ];
  if (f.black) rows.push(['黑场', `${f.black}%`]);
  if (f.frozen) rows.push(['定格', `${f.frozen}%`]);
  if (f.jumps) rows.push(['跳动', `${f.jumps}%`]);
  return rows;
}

const reasonsText = item => (item?.reasons || []).join('、');

// One line of figures (the grid compare); all of them in its tooltip.
export function figuresLine(item) {
  const rows = figureRows(item);
  const why = reasonsText(item);
  return h('span.qline', {text: rows.slice(0, 4).map(([k, v]) => `${k} ${v}`).join(' · '),
    title: rows.map(([k, v]) => `${k}：${v}`).join('\n') + (why ? `\n${why}` : '') + '\n（和同组镜次相比的技术质量）'});
}

// A table of figures (the compare view of two takes).
export function figuresTable(item) {
  const t = h('table.qtable');
  for (const [k, v] of figureRows(item)) t.append(h('tr', null, h('th', {text: k}), h('td', {text: v})));
  const why = reasonsText(item);
  if (why) t.append(h('tr', null, h('th', {text: '说明'}), h('td', {text: why})));
  return t;
}

export function createSuggestions(B) {
  const {S} = B;
  let byKey = new Map();    // group key -> {pick, reasons, note}
  let marked = new Map();   // id suggested now -> its reasons
  let shown = '';           // the board the suggestions are for
  let timer = 0, asking = null, rating = false, lastRefresh = 0;

  const signature = () => S.groups.map(g => g.key + ':' + g.ids.join('\u0001')).join('\u0002');
  const suggestedIn = g => {
    const s = byKey.get(g.key);
    return s && s.pick && g.ids.includes(s.pick) ? s.pick : null;
  };
  const isSuggested = id => marked.has(id);

  // The suggestions and the groups' notes as the backend gave them for `groups` (keys in order).
  function take(keys, groups) {
    const before = marked;
    byKey = new Map();
    keys.forEach((k, i) => {
      const g = groups[i];
      if (k && g) byKey.set(k, {pick: g.suggested_pick ?? null, reasons: g.suggest_reasons || [], note: g.suggest_note || ''});
    });
    marked = new Map();
    for (const g of S.groups) { const id = suggestedIn(g); if (id) marked.set(id, byKey.get(g.key).reasons); }
    return new Set([...before.keys(), ...marked.keys()]);
  }

  // From a payload the board loads (its groups in the order of S.groups).
  function takeSuggestions(p) {
    take(S.groups.map(g => g.key), p.groups || []);
    shown = signature();
    updateBar();
    startRating();
  }

  async function refresh() {
    clearTimeout(timer);
    timer = 0;
    if (!S.pid) return;
    if (asking) { timer = setTimeout(refresh, REFRESH_MS); return; }
    const pid = S.pid, sig = signature(), keys = S.groups.map(g => g.key);
    asking = call('suggest_picks', S.groups.map(g => g.ids));
    const r = await asking;
    asking = null;
    lastRefresh = Date.now();
    if (!r || errorOf(r) || S.pid !== pid) return;
    // The board changed meanwhile: ask again for the board as it is now.
    if (signature() !== sig) { timer = setTimeout(refresh, REFRESH_MS); return; }
    const rated = [];
    for (const [id, q] of Object.entries(r.items || {})) {
      const it = S.items.get(id);
      if (!it) continue;
      const why = (q.reasons || []).join('、');
      if (it.quality !== q.quality || (it.reasons || []).join('、') !== why) rated.push(id);
      Object.assign(it, {quality: q.quality, reasons: q.reasons || [], figures: q.figures || {}});
    }
    const changed = take(keys, r.groups || []);
    for (const id of rated) changed.add(id);
    shown = sig;
    for (const id of changed) B.refreshClip(id);
    B.render();
  }
  const refreshSoon = () => { clearTimeout(timer); timer = setTimeout(refresh, REFRESH_MS); };
  // After every render: the groups changed since the suggestions were made?
  function afterRender() {
    if (S.pid && shown !== signature()) refreshSoon();
    updateBar();
  }

  // ---- measuring clips recorded before the measure existed ----------------
  const unrated = () => S.groups.some(g => g.ids.some(id => S.items.get(id)?.quality == null));
  async function startRating() {
    if (rating || !S.pid || !unrated()) return;
    rating = true;
    const pid = S.pid;
    let any = false;
    try {
      for (;;) {
        if (S.pid !== pid) return;
        if (S.busy) { await new Promise(res => setTimeout(res, 1000)); continue; }
        const r = await call('rate_clips', RATE_BUDGET);
        if (!r || errorOf(r) || S.pid !== pid) return;
        any = any || r.rated > 0;
        setStatus(r.left ? `正在评估画质，还剩 ${r.left} 个…` : '');
        if (r.rated > 0 && Date.now() - lastRefresh > RATE_REFRESH_MS) refresh();
        if (!r.left || !r.rated) break;
      }
    } finally {
      rating = false;
      setStatus('');
    }
    if (any && S.pid === pid) refresh();
  }

  // ---- the navigator's line: accept the suggestions ------------------------
  const status = h('span.sg-status');
  const accept = h('button.btn.small.ghost.sg-accept', {type: 'button', text: '采用建议的镜次',
    title: '把每组建议保留的镜次标为选中（已有选中镜次的组不变）；有选中的素材时只处理它们所在的组。可以用 Ctrl+Z 一步撤销',
    onclick: () => acceptSuggestions()});
  const bar = h('div.nav-suggest', null, accept, status);
  function setStatus(text) { status.textContent = text; bar.classList.toggle('rating', !!text); }
  function updateBar() {
    const n = S.groups.filter(g => suggestedIn(g) && !B.groupHasPick(g)).length;
    accept.disabled = !n;
    accept.textContent = n ? `采用建议的镜次（${n} 组）` : '采用建议的镜次';
    bar.hidden = !S.groups.some(g => g.ids.length > 1);
  }

  async function acceptSuggestions() {
    const keys = S.selected.size ? new Set(B.selectedGroupKeys()) : null;
    const scope = keys ? S.groups.filter(g => keys.has(g.key)) : S.groups;
    const ids = [];
    let kept = 0;
    for (const g of scope) {
      const id = suggestedIn(g);
      if (!id) continue;
      if (B.groupHasPick(g)) kept++;
      else ids.push(id);
    }
    const where = keys ? '所选素材所在的组' : '看板上的组';
    if (!ids.length) {
      return notify(kept ? `${where}都已有选中的镜次：建议不会替换你的选择`
        : `${where}没有可以采用的建议（画质相近、只有一个镜次或还没有画质评分的组没有建议）`);
    }
    const rest = kept ? `已有选中镜次的 ${kept} 组保持不变。` : '';
    if (ids.length > 1 && !await confirmDialog(`把${where}中 ${ids.length} 组的建议镜次标为选中？`,
      {title: '采用建议的镜次', ok: `采用（${ids.length} 组）`, detail: `${rest}之后可以用 Ctrl+Z 一步撤销。`})) return;
    B.setPick(ids, true);
    notify(`已采用 ${ids.length} 组的建议镜次（Ctrl+Z 撤销）${kept ? `；${kept} 组已有选中的镜次，保持不变` : ''}`, 'ok');
  }

  // ---- the card's marks and the group head's note --------------------------
  // Every measured take shows its quality, so that the takes of a group
  // compare at a glance; the suggested one is marked "建议".
  function fillQuality(card, item) {
    let chip = card.querySelector('.thumb .b-q');
    const rated = typeof item.quality === 'number';
    if (!rated) { if (chip) chip.remove(); return; }
    if (!chip) { chip = h('span.b-q'); card.firstChild.append(chip); }
    chip.textContent = score(item.quality);
    const why = reasonsText(item);
    chip.title = `画质 ${score(item.quality)}（和同组镜次相比）` + (why ? `：${why}` : '') + '\n' +
      figureRows(item).slice(1).map(([k, v]) => `${k} ${v}`).join(' · ');
  }
  function fillSuggestion(card, item) {
    fillQuality(card, item);
    const on = isSuggested(item.id);
    card.classList.toggle('is-suggested', on);
    let badge = card.querySelector('.thumb .b-sug');
    if (!on) return;
    if (!badge) { badge = h('span.b-sug', {text: '建议'}); card.firstChild.append(badge); }
    const reasons = marked.get(item.id);
    const why = reasons?.length ? reasons.join('、') : '综合画质最好';
    badge.title = `建议保留这个镜次：${why}（画质 ${score(item.quality)}）\n这只是建议，选中的镜次由你决定（☆ 或 P）`;
  }
  function fillGroupSuggestion(el, g) {
    const s = byKey.get(g.key);
    const none = g.ids.length > 1 && s && !suggestedIn(g) && s.note;
    el.style.display = none ? '' : 'none';
    el.textContent = none ? '没有建议的镜次' : '';
    el.title = none ? s.note : '';
  }

  return {takeSuggestions, afterRender, refreshSuggestions: refresh, isSuggested, suggestedIn, fillSuggestion,
    fillGroupSuggestion, acceptSuggestions, suggestBarEl: bar};
}
