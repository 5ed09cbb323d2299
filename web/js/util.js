// Small helpers shared by the page: element building, dialogs, notices.

// h('div.card', {onclick, title}, child, ...) builds an element.
export function h(selector, props, ...children) {
  const [tag, ...classes] = selector.split('.');
  const el = document.createElement(tag || 'div');
  if (classes.length) el.className = classes.join(' ');
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v == null || v === false) continue;
      if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
      else if (k === 'text') el.textContent = v;
      else if (k === 'html') el.innerHTML = v;
      else if (k === 'style' && typeof v === 'object') Object.assign(el.style, v);
      else if (k === 'dataset') Object.assign(el.dataset, v);
      else if (k in el && typeof v !== 'string') el[k] = v;
      else el.setAttribute(k, v === true ? '' : v);
    }
  }
  for (const c of children.flat()) {
    if (c == null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export const $ = (sel, root = document) => root.querySelector(sel);

export function debounce(fn, ms) {
  let t = 0;
  const d = (...a) => { clearTimeout(t); t = setTimeout(() => fn(...a), ms); };
  d.cancel = () => clearTimeout(t);
  return d;
}

// True while the user is typing in a field, so single-key shortcuts stay off.
export function typing(e) {
  const t = e.target;
  return t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable) &&
    !(t.type === 'range' || t.type === 'radio' || t.type === 'checkbox');
}

export function fmtDuration(sec) {
  sec = Math.max(0, Math.round(sec));
  if (sec < 60) return `${sec} 秒`;
  const m = Math.floor(sec / 60), s = sec % 60;
  if (m < 60) return s ? `${m} 分 ${s} 秒` : `${m} 分钟`;
  return `${Math.floor(m / 60)} 小时 ${m % 60} 分`;
}

// A file size in bytes as people read it: 字节 below 1 KB, KB below 1 MB,
// then MB and GB (units of 1024).
export function fmtSize(bytes) {
  const b = Math.max(0, Math.round(Number(bytes) || 0));
  if (b < 1024) return `${b} 字节`;
  if (b < 1024 * 1024) return `${(b / 1024).toFixed(b < 10 * 1024 ? 1 : 0)} KB`;
  if (b < 1024 ** 3) return `${(b / 1024 ** 2).toFixed(1)} MB`;
  return `${(b / 1024 ** 3).toFixed(2)} GB`;
}

// ---- notices -------------------------------------------------------------
export function notify(msg, kind = 'info', ms = kind === 'error' ? 7000 : 3500) {
  let box = $('#toasts');
  if (!box) { box = h('div', {id: 'toasts', 'aria-live': 'polite'}); document.body.append(box); }
  const t = h(`div.toast.${kind}`, {role: kind === 'error' ? 'alert' : 'status'},
    h('span.msg', {text: msg}),
    h('button.x', {title: '关闭', 'aria-label': '关闭', onclick: () => t.remove(), text: '×'}));
  box.append(t);
  if (ms) setTimeout(() => t.remove(), ms);
  return t;
}

// ---- modal dialogs -------------------------------------------------------
const stack = [];

export function openModal({title, body, actions = [], wide = false, cls = '', onClose, dismissable = true}) {
  const panel = h(`div.modal${wide ? '.wide' : ''}${cls ? '.' + cls : ''}`, {role: 'dialog', 'aria-modal': 'true', 'aria-label': title || ''});
  const back = h('div.backdrop', null, panel);
  const handle = {el: panel, back, closed: false, dismissable,
    close(result) {
      if (handle.closed) return;
      handle.closed = true;
      back.remove();
      const i = stack.indexOf(handle);
      if (i >= 0) stack.splice(i, 1);
      onClose && onClose(result);
      if (handle.prevFocus && document.contains(handle.prevFocus)) handle.prevFocus.focus();
    }};
  handle.prevFocus = document.activeElement;
  if (title) panel.append(h('div.mhead', null, h('h2', {text: title}),
    dismissable ? h('button.x', {title: '关闭 (Esc)', 'aria-label': '关闭', onclick: () => handle.close(), text: '×'}) : null));
  const content = h('div.mbody');
  panel.append(content);
  if (typeof body === 'function') body(content, handle); else if (body) content.append(body);
  if (actions.length) {
    const bar = h('div.mactions');
    for (const a of actions) {
      bar.append(h(`button.btn${a.kind ? '.' + a.kind : ''}`, {text: a.label, onclick: () => a.onClick ? a.onClick(handle) : handle.close(a.value)}));
    }
    panel.append(bar);
    handle.actions = bar;
  }
  back.addEventListener('mousedown', e => { if (e.target === back && dismissable) handle.close(); });
  document.body.append(back);
  stack.push(handle);
  const f = panel.querySelector('[autofocus]') || panel.querySelector('.mactions .primary, .mactions .danger');
  if (f) f.focus();
  return handle;
}

export function topModal() { return stack[stack.length - 1]; }
export function anyModal() { return stack.length > 0; }

export function confirmDialog(message, {title = '请确认', ok = '确定', cancel = '取消', danger = false, detail} = {}) {
  return new Promise(resolve => {
    openModal({title, cls: 'confirm', onClose: v => resolve(v === true),
      body: c => { c.append(h('p.lead', {text: message})); if (detail) c.append(h('p.detail', {text: detail})); },
      actions: [{label: cancel, value: false}, {label: ok, kind: danger ? 'danger' : 'primary', value: true}]});
  });
}

document.addEventListener('keydown', e => {
  if (e.key === 'Escape' && stack.length) {
    const top = stack[stack.length - 1];
    if (top.dismissable) { e.preventDefault(); e.stopImmediatePropagation(); top.close(); }
  }
}, true);
