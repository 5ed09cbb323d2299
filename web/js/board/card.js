// The clip card: thumbnail with badges, name, tag and prompt fields, and
// scrubbing (the pointer's position over a thumbnail picks a frame). A click
// on the thumbnail selects the clip; the preview opens from the ▶ in its
// corner (or Enter, a double click, the menu).
//
// Cards are built once per clip and kept by id. Sprite sheets load only
// when a card comes near the viewport. The compact view shows thumbnails
// alone, small enough for a batch to be seen at a glance; the clip under the
// pointer (or the one selected) is named in full in a line at the bottom of
// the board.
import {h} from '../util.js';
import {promptSource} from './picks.js';

const TW_FULL = 184;                        // card thumbnail width (px)
const TW_COMPACT = 56, TH_COMPACT = 36;     // compact thumbnails fit this box
let compact = false;

export function thumbBox(item) {
  const a = item.aspect > 0 ? item.aspect : 0.5625;
  const tw = compact ? (a * TW_COMPACT <= TH_COMPACT ? TW_COMPACT : Math.round(TH_COMPACT / a))
    : a <= 1 ? TW_FULL : Math.round(TW_FULL / a);
  return {tw, th: Math.round(tw * a)};
}

// Shows frame `f` of the clip's sprite sheet in `el` (a box tw wide).
export function showFrame(el, item, f, tw) {
  const cols = Math.max(1, item.cols | 0);
  const th = Math.round(tw * (item.aspect > 0 ? item.aspect : 0.5625));
  el.style.backgroundSize = `${cols * tw}px ${th}px`;
  el.style.backgroundPosition = `-${Math.min(cols - 1, Math.max(0, f | 0)) * tw}px 0`;
}

const cssUrl = href => `url("${href.replace(/["\\]/g, encodeURIComponent)}")`;
export function spriteUrl(item) {
  return item.sprite ? cssUrl(item.sprite) : '';
}

const coverFrame = item => Math.min(Math.max(1, item.cols | 0) - 1, Math.max(0, item.frame | 0));
// The cover frame alone, cut out of the sheet by the server: a card decodes
// one frame rather than the whole sheet.
const coverHref = item => `${item.sprite}?frame=${coverFrame(item)}&of=${Math.max(1, item.cols | 0)}`;
const coverUrl = item => item.sprite ? cssUrl(coverHref(item)) : '';
// The address of a clip's cover frame alone ("" without a sprite sheet).
export const coverAddress = item => item && item.sprite ? coverHref(item) : '';
// What a thumbnail shows when it is not scrubbed: its cover frame, or the
// cover's place on the whole sheet when the frame cannot be cut out.
function showCover(el, item, tw) {
  if (item.coverless) {
    el.style.backgroundImage = spriteUrl(item);
    return showFrame(el, item, item.frame, tw);
  }
  el.style.backgroundImage = coverUrl(item);
  el.style.backgroundSize = '100% 100%';
  el.style.backgroundPosition = '0 0';
}

// The pick star and the prompt's source, kept with the other fields.
function fillPick(card, item) {
  const on = !!item.pick;
  card.classList.toggle('is-pick', on);
  const star = card.querySelector('.crow .pick');
  star.textContent = on ? '★' : '☆';
  star.title = on ? '本组选中的镜次，点击取消 (P)' : '标为本组选中的镜次 (P)';
  star.setAttribute('aria-pressed', String(on));
  const pr = card.querySelector('.cprompt');
  const from = promptSource(item.promptFrom);
  pr.classList.toggle('from-gen', !!from);
  pr.title = from;
}

export function createCards(B) {
  const {S, scroller, groupsBox} = B;
  const clipEls = new Map();    // id -> card element
  let hover = null;             // {id, frame} while the pointer scrubs a thumbnail

  const io = new IntersectionObserver(entries => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      const card = e.target;
      io.unobserve(card);
      const item = S.items.get(card.dataset.id);
      if (item) showSprite(card, item);
    }
  }, {root: scroller, rootMargin: '600px 0px'});

  // The cover is decoded off the main thread before the card shows it, so
  // that no scrolled frame waits for an image to be decoded while painting.
  function showSprite(card, item) {
    if (!item.sprite) return;
    const img = new Image();
    img.src = coverHref(item);
    const show = () => {
      const th = card.firstChild;
      if (!th.style.backgroundImage && !(hover && hover.id === item.id)) showCover(th, item, thumbBox(item).tw);
    };
    img.decode().then(show, () => { item.coverless = true; show(); });
  }

  const cardWidth = tw => compact ? tw + 4 : Math.max(tw, 150);
  // Compact cards: small thumbnails and badges only.
  function setCompactCards(on) {
    compact = on;
    showLine();
    for (const [id, card] of clipEls) {
      const it = S.items.get(id);
      if (!it) continue;
      const {tw, th} = thumbBox(it);
      Object.assign(card.firstChild.style, {width: tw + 'px', height: th + 'px'});
      card.style.width = cardWidth(tw) + 'px';
      if (card.firstChild.style.backgroundImage) showCover(card.firstChild, it, tw);
    }
  }
  function makeClip(item) {
    const {tw, th} = thumbBox(item);
    // The buttons sit in a corner, off the middle that a click selects by.
    const thumb = h('div.thumb', {style: {width: tw + 'px', height: th + 'px'}},
      h('span.b-dup'),
      h('span.b-new', {text: '新', title: '扫描时新加入，尚未导出'}),
      h('span.b-done', {text: '已导出', title: '已经导出到素材库文件夹'}),
      h('span.fr'),
      h('span.dur'),
      h('div.tbtns', null,
        h('button.play', {title: '预览 (Enter)；空格在卡片上播放', 'aria-label': '预览', text: '▶'}),
        h('button.more', {title: '更多操作', 'aria-label': '更多操作', text: '⋯'})));
    // The pick star sits beside the name, off the thumbnail that is grabbed to drag.
    const card = h('div.clip', {dataset: {id: item.id}, tabindex: '-1'},
      thumb,
      h('div.crow', null, h('button.pick', {type: 'button', 'aria-label': '选中这个镜次', text: '☆'}), h('div.cname')),
      h('input.ctag', {placeholder: '标注', maxlength: '60', 'aria-label': '标注', spellcheck: false}),
      h('textarea.cprompt', {placeholder: '提示词', rows: '1', 'aria-label': '提示词'}));
    card.style.width = cardWidth(tw) + 'px';
    fillClip(card, item);
    io.observe(card);
    return card;
  }
  function fillFields(card, item) {
    const tag = card.querySelector('.ctag'), pr = card.querySelector('.cprompt');
    if (document.activeElement !== tag && tag.value !== item.tag) tag.value = item.tag;
    if (document.activeElement !== pr && pr.value !== item.prompt) pr.value = item.prompt;
    fillPick(card, item);
    const th = card.firstChild;
    if (th.style.backgroundImage && !(hover && hover.id === item.id)) showCover(th, item, thumbBox(item).tw);
  }
  function fillClip(card, item) {
    card.classList.toggle('is-new', !!item.isNew);
    card.classList.toggle('is-done', !!item.committed);
    const dup = B.dupOf(item.id);
    card.classList.toggle('is-dup', !!dup);
    if (dup) { const b = card.querySelector('.b-dup'); b.textContent = dup.label; b.title = dup.title; }
    card.classList.toggle('sel', S.selected.has(item.id));
    const name = card.querySelector('.cname');
    name.textContent = item.name; name.title = item.name;
    card.firstChild.title = item.name;
    card.querySelector('.dur').textContent = `${item.seconds} 秒`;
    B.fillSuggestion(card, item);
    fillFields(card, item);
  }
  function clipEl(id) {
    let c = clipEls.get(id);
    if (!c) { c = makeClip(S.items.get(id)); clipEls.set(id, c); }
    return c;
  }
  // Refreshes the card of a clip whose record changed (if it is built).
  function refreshClip(id, fieldsOnly = false) {
    const c = clipEls.get(id), it = S.items.get(id);
    if (c && it) fieldsOnly ? fillFields(c, it) : fillClip(c, it);
  }
  // Drops the cards of clips that left the project.
  function pruneCards() {
    for (const id of [...clipEls.keys()]) if (!S.items.has(id)) { io.unobserve(clipEls.get(id)); clipEls.delete(id); }
  }
  function resetCards() { clipEls.clear(); io.disconnect(); }

  // The line naming the clip under the pointer, else the one selected, in
  // the compact view: its name, group, length, tag and the frame shown.
  const line = h('div.hoverline', {'aria-live': 'off'});
  function showLine() {
    const id = hover?.id ?? (S.selected.size === 1 ? [...S.selected][0] : null);
    const it = id != null && S.items.get(id);
    line.hidden = !compact || !it;
    if (line.hidden) return;
    const g = B.groupOf(id), gi = g ? S.groups.indexOf(g) : -1;
    const f = hover?.id === id ? hover.frame : it.frame;
    line.textContent = [it.name, g ? g.name || `组_${gi + 1}` : '', `${it.seconds} 秒`, it.tag ? `标注 ${it.tag}` : '',
      `第 ${f + 1}/${Math.max(1, it.cols | 0)} 帧${f === it.frame ? '（封面）' : ''}`].filter(Boolean).join(' · ');
  }

  groupsBox.addEventListener('mousemove', e => {
    if (B.dragging()) return;
    const th = e.target.closest('.thumb');
    if (!th) return;
    const card = th.parentNode, it = S.items.get(card.dataset.id);
    if (!it) return;
    // Scrubbing shows the whole sheet.
    const sheet = spriteUrl(it);
    if (th.style.backgroundImage !== sheet) th.style.backgroundImage = sheet;
    const r = th.getBoundingClientRect();
    const cols = Math.max(1, it.cols | 0);
    const f = Math.min(cols - 1, Math.max(0, Math.floor(((e.clientX - r.left) / r.width) * cols)));
    if (hover && hover.id === it.id && hover.frame === f) return;
    hover = {id: it.id, frame: f};
    showFrame(th, it, f, r.width);
    th.querySelector('.fr').textContent = `${f + 1}/${cols}${f === it.frame ? ' 封面' : ' · F 设为封面'}`;
    card.classList.add('scrub');
    showLine();
  });
  groupsBox.addEventListener('mouseout', e => {
    const th = e.target.closest('.thumb');
    if (!th || th.contains(e.relatedTarget)) return;
    const card = th.parentNode, it = S.items.get(card.dataset.id);
    card.classList.remove('scrub');
    if (hover && it && hover.id === it.id) { hover = null; showCover(th, it, thumbBox(it).tw); }
    showLine();
  });
  groupsBox.addEventListener('click', e => {
    // Clicking a scrubbed thumbnail with Alt held sets the cover frame.
    if (!e.altKey || !hover) return;
    const card = e.target.closest('.clip');
    if (card && card.dataset.id === hover.id) { B.setFrame(hover.id, hover.frame); e.preventDefault(); }
  });

  return {setCompactCards, clipEl, clipEls, fillClip, fillFields, refreshClip, pruneCards, resetCards, hovered: () => hover,
    hoverLineEl: line, showLine};
}
