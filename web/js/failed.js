// Files an analysis or a scan could not read: a notice that stays until it
// is closed, with the list (file name and a short reason) one click away.
// The notice belongs to its project: each analysis or scan tells the files
// of its project it could not read (all of them, not only the new ones), the
// notice is updated in place and goes when none is left; it goes away when
// the user leaves the project and comes back with it (until closed) when the
// user opens the project again.
import {h, notify, openModal} from './util.js';

const lists = new Map();   // project id -> the files its last analysis or scan could not read
let current = null;        // {pid, toast}

function openList(failed) {
  openModal({title: `没能读取的文件（${failed.length} 个）`, cls: 'failed',
    body: c => c.append(h('ul.failed-list', null, ...failed.map(f =>
      h('li', null, h('span.fname', {text: f.name}), h('span.freason', {text: f.error}))))),
    actions: [{label: '关闭', kind: 'primary'}]});
}

function hide() {
  if (current?.toast.isConnected) current.toast.remove();
  current = null;
}

// Shows the notice of project `pid` (null: none), as its last analysis or
// scan left it; a notice the user closed stays closed.
export function showFailedOf(pid) {
  if (current && current.pid === pid && current.toast.isConnected) return current.toast;
  hide();
  const failed = pid == null ? null : lists.get(pid);
  if (!failed || !failed.length) return null;
  const t = notify(`有 ${failed.length} 个文件没能读取，已跳过`, 'warn', 0);
  t.classList.add('failed-notice');
  t.dataset.project = pid;
  t.querySelector('.msg').after(h('button.view', {text: '查看', onclick: () => openList(lists.get(pid) || [])}));
  // Closed by the user: not shown again until the next analysis or scan finds some.
  t.querySelector('.x').addEventListener('click', () => lists.delete(pid));
  current = {pid, toast: t};
  return t;
}

// The files an analysis or scan of project `pid` could not read (a list;
// anything else leaves the notice as it is).
export function noticeFailed(pid, failed) {
  if (!Array.isArray(failed)) return current?.pid === pid ? current.toast : null;
  if (failed.length) lists.set(pid, failed); else lists.delete(pid);
  if (current?.pid === pid && current.toast.isConnected && failed.length) {
    current.toast.querySelector('.msg').textContent = `有 ${failed.length} 个文件没能读取，已跳过`;
    return current.toast;
  }
  if (current?.pid === pid) hide();
  return showFailedOf(pid);
}
