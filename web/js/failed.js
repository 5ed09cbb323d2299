// Files an analysis or a scan could not read: a notice that stays until it
// is closed, with the list (file name and a short reason) one click away.
import {h, notify, openModal} from './util.js';

export function noticeFailed(failed) {
  if (!Array.isArray(failed) || !failed.length) return null;
  const t = notify(`有 ${failed.length} 个文件没能读取，已跳过`, 'warn', 0);
  t.classList.add('failed-notice');
  const open = () => openModal({title: `没能读取的文件（${failed.length} 个）`, cls: 'failed',
    body: c => c.append(h('ul.failed-list', null, ...failed.map(f =>
      h('li', null, h('span.fname', {text: f.name}), h('span.freason', {text: f.error}))))),
    actions: [{label: '关闭', kind: 'primary'}]});
  t.querySelector('.msg').after(h('button.view', {text: '查看', onclick: open}));
  return t;
}
