// The export dialog: incremental or full rebuild, copy or move, each with a
// plain explanation; then the result with the library folder and a button
// to open it.
import {h, openModal} from './util.js';
import {call, callReporting, errorOf} from './api.js';

// "每组只导出选中的镜次": offered once some group has a pick.
function picksChoice(counts, onChange) {
  const box = h('input', {type: 'checkbox', name: 'onlypicks', disabled: !counts.pickGroups});
  box.addEventListener('change', () => onChange(box.checked));
  const text = counts.pickGroups
    ? `${counts.pickGroups} 组只导出选中的 ${counts.picks} 个镜次${counts.otherGroups ? `；还没有选中镜次的 ${counts.otherGroups} 组照常导出全部素材` : ''}。`
    : '还没有选中的镜次：在卡片上点 ☆ 或按 P 把要保留的镜次标为选中。';
  return h('fieldset.picks', null, h('legend', {text: '镜次'}),
    h('label.choice', null, box, h('span.ctext', null, h('b', {text: '每组只导出选中的镜次'}), h('span', {text}))));
}

export function openExport({info, counts, run}) {
  // Always opens on the incremental export: a full rebuild renumbers the
  // whole library and is chosen on purpose each time. Copy or move is the
  // way the last export of the project went.
  let op = 'apply', mode = info.exportMode === 'move' ? 'move' : 'copy', onlyPicks = false;
  const lib = `${info.path.replace(/\/+$/, '')}/${info.lib || '已分组'}`;
  const choice = (name, value, label, text, checked, onpick) => {
    const input = h('input', {type: 'radio', name, value, checked});
    input.addEventListener('change', () => { if (input.checked) onpick(value); });
    return h('label.choice', null, input, h('span.ctext', null, h('b', {text: label}), h('span', {text: text})));
  };
  const m = openModal({title: '导出到素材库', cls: 'export', wide: false,
    // (append() would print a left-out part as "null": only parts that are there.)
    body: c => c.append(...[
      h('p', null, '素材库文件夹：', h('code', {text: lib})),
      h('fieldset', null, h('legend', {text: '导出哪些素材'}),
        choice('op', 'apply', '增量导出', `只导出还没有导出过的 ${counts.fresh} 个素材，已经导出的文件保持不动；各组的备注和提示词文件会重新写入。`, op === 'apply', v => op = v),
        choice('op', 'apply_full', '完全重建', `按当前的组名和顺序重新生成整个素材库，全部 ${counts.all} 个素材重新编号命名。素材库里不属于看板的文件不会丢失。`, op === 'apply_full', v => op = v)),
      counts.stale ? h('p.stale-note', {text: `有 ${counts.stale} 组在导出后改过组名或标注：增量导出不会改素材库里已有文件的名称，选“完全重建”才会按现在的名称更新。`}) : null,
      counts.copies ? h('p.copies-note', {text: `看板上有 ${counts.copies} 个素材的文件与另一个素材完全相同：完全相同的文件只导出一份，其余的留在原处，不会被移动或删除。`}) : null,
      picksChoice(counts, v => onlyPicks = v),
      h('fieldset', null, h('legend', {text: '文件怎么放进素材库'}),
        choice('mode', 'copy', '复制', '原视频留在源文件夹，素材库里放一份副本（更安全，占用更多空间）。', mode === 'copy', v => mode = v),
        choice('mode', 'move', '移动', '把原视频移进素材库，源文件夹里不再保留（不占额外空间）。', mode === 'move', v => mode = v)),
      h('p.muted.small', {text: '每个组导出为一个文件夹，素材按“组名_序号_标注”重新命名；组的备注、提示词和素材提示词写成文本文件放在旁边；素材库最上层的“素材清单.csv”列出每个素材放在了哪里。'})].filter(Boolean)),
    actions: [{label: '取消'}, {label: '开始导出', kind: 'primary', onClick: () => start()}]});

  async function start() {
    m.actions.querySelectorAll('button').forEach(b => b.disabled = true);
    const r = await run(op, mode, onlyPicks);
    const body = m.el.querySelector('.mbody');
    const err = r === undefined ? '导出没有完成，看板没有丢失，可以再试一次。' : errorOf(r);
    m.actions.replaceChildren();
    if (err) {
      const cancelled = op === 'apply_full' ? '导出已取消，素材库保持原样。' : '导出已取消。已经写入的文件留在素材库里。';
      body.replaceChildren(h('p.err', {text: err === '已取消' ? cancelled : `导出失败：${err}`}));
      m.actions.append(h('button.btn.primary', {text: '关闭', onclick: () => m.close()}));
      return;
    }
    const list = (cls, items, title) => items.length ? h(cls, null, h('p', {text: title}),
      h('ul', null, ...items.slice(0, 8).map(k => h('li', {text: k})), items.length > 8 ? h('li', {text: `…等 ${items.length} 个`}) : null)) : null;
    const kept = Array.isArray(r.kept) ? r.kept : [];
    const trashed = Array.isArray(r.trashed) ? r.trashed : [];
    const copies = Array.isArray(r.copies) ? r.copies.map(c => `${c.orig}（与 ${c.same_as} 完全相同）`) : [];
    body.replaceChildren(...[
      h('p.okline', {text: `导出完成：写入了 ${r.count} 个视频文件。`}),
      h('p', null, '素材库文件夹：', h('code.out', {text: r.output})),
      list('div.kept', kept, `素材库里原有的 ${kept.length} 个其他文件已保留：`),
      list('div.kept.trashed', trashed, `素材库里 ${trashed.length} 个旧副本与看板上的视频完全相同，已移到废纸篓（可以从那里恢复）：`),
      list('div.kept.copies', copies, `${copies.length} 个完全相同的副本没有再导出一份，留在原处：`),
      r.left_in ? h('p.err', {text: `有文件没能移到废纸篓，留在了：${r.left_in}`}) : null].filter(Boolean));
    m.actions.append(
      h('button.btn', {text: '打开素材库文件夹', onclick: () => callReporting('open_output')}),
      h('button.btn.primary', {text: '完成', onclick: () => m.close()}));
  }
}
