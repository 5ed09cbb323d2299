// The help panel with the keyboard shortcuts.
import {h, openModal} from './util.js';

const KEYS = [
  ['点击 / Shift+点击 / Ctrl+点击', '选中素材 / 连续多选 / 逐个多选'],
  ['拖动素材', '移到别的组或组内别的位置（选中多个时一起移动）'],
  ['拖动 ⠿ / 拖到最下面的空位', '调整组的顺序 / 新建一组'],
  ['左侧组列表', '点击跳到该组，双击折叠；素材拖到组名上即移入'],
  ['鼠标在缩略图上移动', '浏览素材的各帧'],
  ['F 或 Alt+点击缩略图', '把鼠标所在的帧设为封面'],
  ['双击 / 空格 / Enter', '预览播放选中的素材'],
  ['C', '并排对比选中的素材（两个，或最多 9 个排成网格）'],
  ['P 或点 ☆', '把选中的素材标为本组选中的镜次，再按一次取消'],
  ['M / N', '把选中的素材移到某个组（搜索组名）/ 移到新组'],
  ['V', '切换紧凑视图'],
  ['G', '新建空组'],
  ['Delete', '把选中的素材移到废纸篓（会先确认）'],
  ['Ctrl+A', '选中全部素材'],
  ['/', '筛选素材（文件名、标注、提示词、组名），Esc 清除'],
  ['Esc', '取消选择 / 关闭对话框'],
  ['Ctrl+Z / Ctrl+Y', '撤销 / 重做（也可 Ctrl+Shift+Z）'],
  ['Ctrl+S / Ctrl+E', '立即保存（平时会自动保存）/ 导出'],
  ['?', '打开这个帮助'],
];

export function openHelp() {
  openModal({title: '快捷键和帮助', cls: 'help', body: c => c.append(
    h('table.keys', null, ...KEYS.map(([k, v]) => h('tr', null, h('th', null, h('kbd', {text: k})), h('td', {text: v})))),
    h('p.muted.small', {text: '阈值：拖动滑块再松开，会按新的阈值重新分组（已导出的素材不参与）。曲线显示每个阈值会分出多少组，长长的平台就是自然的分界。'}),
    h('p.muted.small', {text: '看板上的每次修改都会自动保存，右上角显示“已保存”。'})),
  actions: [{label: '知道了', kind: 'primary'}]});
}
