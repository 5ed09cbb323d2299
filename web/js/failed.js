// Files an analysis or a scan could not read: a notice that stays until it
// is closed, with the list (file name and a short reason) one click away.
// There is one such notice: each analysis or scan tells the files it could
// not read (all of them, not only the new ones), so the notice is updated in
// place, and goes when none is left.
import {h, notify, openModal} from './util.js';

let current = null;   // {toast, failed}

function openList() {
  const failed = current ? current.failed : [];
  openModal({title: `没能读取的文件（${failed.length} 个）`, cls: 'failed',
    body: c => c.append(h('ul.failed-list', null, ...failed.map(f =>
      h('li', null, h('span.fname', {text: f.name}), h('span.freason', {text: f.error}))))),
    actions: [{label: '关闭', kind: 'primary'}]});
}

export function noticeFailed(failed) {
  if (!Array.isArray(failed)) return null;
  const open = current && current.toast.isConnected ? current.toast : null;
  if (!failed.length) {
    open?.remove();
    current = null;
    return null;
  }
  const text = `有 ${failed.length} 个文件没能读取，已跳过`;
  if (open) {
    open.querySelector('.msg').textContent = text;
    current.failed = failed;
    return open;
  }
  const t = notify(text, 'warn', 0);
  t.classList.add('failed-notice');
  t.querySelector('.msg').after(h('button.view', {text: '查看', onclick: openList}));
  current = {toast: t, failed};
  return t;
}
