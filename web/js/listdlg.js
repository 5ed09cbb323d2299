// "导出清单…": the list of the current board (each clip's group, its file in
// the library, its first file name, tag, pick, prompt, length, picture
// size and similarity within its group) as CSV for spreadsheet programs or
// as JSON, saved into a folder: the source folder unless another is chosen.
import {h, openModal, notify} from './util.js';
import {call, errorOf} from './api.js';
import {withProgress} from './progress.js';

export function openListDialog({info, groups}) {
  let format = 'csv';
  const fileName = () => `素材清单.${format}`;
  const name = h('code.listname', {text: fileName()});
  const folder = h('input.listdir', {type: 'text', value: info.path, spellcheck: false, 'aria-label': '保存到哪个文件夹'});
  const choose = h('button.btn', {text: '选择…', type: 'button', onclick: async () => {
    const r = await call('pick_folder');
    const err = errorOf(r);
    if (err) return notify(err, 'error');
    if (r && r.path) folder.value = r.path;
  }});
  const choice = (value, label, text) => {
    const input = h('input', {type: 'radio', name: 'listfmt', value, checked: value === format});
    input.addEventListener('change', () => { if (input.checked) { format = value; name.textContent = fileName(); } });
    return h('label.choice', null, input, h('span.ctext', null, h('b', {text: label}), h('span', {text: text})));
  };
  const m = openModal({title: '导出清单', cls: 'listdlg',
    body: c => c.append(
      h('p', {text: '把当前看板上每个素材的组、素材库里的文件名、原文件名、标注、是否选中、提示词、时长、分辨率和组内相似度列成一份清单。'}),
      h('fieldset', null, h('legend', {text: '格式'}),
        choice('csv', 'CSV', 'UTF-8 编码（带 BOM）：Excel、WPS 可以直接打开；LibreOffice 打开时在“文本导入”里把字符集选为“Unicode (UTF-8)”，用命令行转换时加上 --infilter=CSV:44,34,76，中文才不会乱码。'),
        choice('json', 'JSON', '给脚本和其他程序读取。')),
      h('fieldset', null, h('legend', {text: '保存到'}),
        h('div.listrow', null, folder, choose),
        h('p.muted.small', null, '文件名：', name, '（已有同名的其他文件时不会覆盖，而是另起一个名字）'))),
    actions: [{label: '取消'}, {label: '保存清单', kind: 'primary', onClick: () => save()}]});

  async function save() {
    const buttons = [...m.actions.querySelectorAll('button')];
    buttons.forEach(b => b.disabled = true);
    const r = await withProgress('导出清单', () => call('save_clip_list', groups(), format, folder.value.trim()));
    const err = r === undefined ? '清单没有写成，可以再试一次。' : errorOf(r);
    if (err) {
      buttons.forEach(b => b.disabled = false);
      return notify(err === '已取消' ? '已取消，没有写入清单' : err, err === '已取消' ? 'info' : 'error');
    }
    const body = m.el.querySelector('.mbody');
    body.replaceChildren(
      h('p.okline', {text: `清单已保存：${r.count} 个素材。`}),
      h('p', null, '文件：', h('code.out', {text: r.path})));
    m.actions.replaceChildren(h('button.btn.primary', {text: '完成', onclick: () => m.close()}));
  }
  return m;
}
