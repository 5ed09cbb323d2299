// Asked before a second project is made on a folder: the folder has a
// project already, which the user may open instead.
import {h, openModal} from './util.js';

// `known`: the folder's projects, most recently opened first. Resolves with
// 'open' (the first of them), 'create' or null (cancelled).
export function askExisting(known) {
  const p = known[0];
  const more = known.length > 1 ? `另外还有 ${known.length - 1} 个项目也用这个文件夹。` : '';
  return new Promise(resolve => {
    openModal({title: '文件夹已有项目', cls: 'existing', onClose: v => resolve(v || null),
      body: c => c.append(
        h('p.lead', {text: `这个文件夹已经有项目“${p.name}”`}),
        h('p.detail', {text: `${more}可以打开它继续整理，也可以仍然新建一个项目（新项目有自己的看板）。`})),
      actions: [
        {label: '取消', value: null},
        {label: '仍然新建', value: 'create'},
        {label: `打开“${p.name}”`, kind: 'primary', value: 'open'}]});
  });
}
