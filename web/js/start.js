// The start screen: the last project offered first, the projects as cards,
// and a new project from a folder (a folder that has a project already
// offers that one).
import {h, notify, confirmDialog} from './util.js';
import {call, callReporting, errorOf} from './api.js';
import {askExisting} from './existing.js';

export function createStart({onOpen, accountSlot}) {
  const list = h('div.plist');
  const pathIn = h('input.path', {placeholder: '文件夹路径，例如 ~/视频/第一批', 'aria-label': '文件夹路径', spellcheck: false});
  const nameIn = h('input.pname-in', {placeholder: '项目名称（留空则用文件夹名）', 'aria-label': '项目名称', maxlength: '80'});
  const picked = h('div.picked');
  const formErr = h('div.err');
  const create = h('button.btn.primary', {text: '创建项目', onclick: () => createProject()});
  const pick = h('button.btn', {text: '选择文件夹…', onclick: () => pickFolder()});
  const form = h('div.newproj', null,
    h('h2', {text: '新建项目'}),
    h('p.muted', {text: '选择一个装有视频的文件夹。项目只读取这些视频，分组结果导出到文件夹里的素材库子文件夹。'}),
    h('div.row', null, pick, h('span.or', {text: '或输入路径'}), pathIn),
    picked,
    h('div.row', null, nameIn, create),
    formErr);
  const resume = h('div.resume', {hidden: true});
  const el = h('section.start', {id: 'start'},
    h('header.shead', null, h('div.brand', null, h('span.logo', {text: 'O'}), h('span', {text: 'Ostrel'}),
      h('span.tag', {text: '视频素材分组'})), accountSlot),
    h('div.smain', null, resume, form, h('h2.ptitle', {text: '我的项目'}), list));

  pathIn.addEventListener('input', () => { picked.replaceChildren(); formErr.textContent = ''; });
  pathIn.addEventListener('keydown', e => { if (e.key === 'Enter') createProject(); });
  nameIn.addEventListener('keydown', e => { if (e.key === 'Enter') createProject(); });

  async function pickFolder() {
    const r = await call('pick_folder');
    if (r === undefined) return;
    formErr.textContent = '';
    if (r === null) {
      picked.replaceChildren(h('span.muted', {text: '没有选择文件夹。也可以在右边直接输入文件夹路径。'}));
      pathIn.focus();
      return;
    }
    const err = errorOf(r);
    if (err) { formErr.textContent = err; return; }
    pathIn.value = r.path;
    if (!nameIn.value.trim()) nameIn.placeholder = `项目名称（留空则用“${r.name}”）`;
    picked.replaceChildren(h('span', {text: `已选择：${r.path}`}), h('span.count', {text: r.count ? `共 ${r.count} 个视频` : '这个文件夹里还没有视频'}));
    nameIn.focus();
  }

  async function createProject() {
    const path = pathIn.value.trim();
    formErr.textContent = '';
    if (!path) { formErr.textContent = '请先选择或输入一个文件夹'; pathIn.focus(); return; }
    create.disabled = true;
    try {
      const known = await call('folder_projects', path);
      if (Array.isArray(known) && known.length) {
        const choice = await askExisting(known);
        if (choice === 'open') { resetForm(); await openProject(known[0]); return; }
        if (choice !== 'create') return;
      }
      const r = await call('create_project', path, nameIn.value);
      if (r === undefined) return;
      const err = errorOf(r);
      if (err) { formErr.textContent = err === '文件夹不存在' ? `文件夹不存在：${path}` : err; return; }
      resetForm();
      await openProject(r);
    } finally { create.disabled = false; }
  }

  function resetForm() {
    pathIn.value = ''; nameIn.value = ''; nameIn.placeholder = '项目名称（留空则用文件夹名）'; picked.replaceChildren();
  }

  async function openProject(p) {
    const r = await call('open_project', p.id);
    if (r === undefined) return;
    const err = errorOf(r);
    if (err) { notify(err, 'error'); refresh(); return; }
    onOpen(p.id, r);
  }

  function card(p) {
    const name = h('h3.pname', {text: p.name, title: p.name});
    const thumb = h('div.pthumb', {title: '打开项目', onclick: () => openProject(p)},
      p.thumb ? h('img', {src: p.thumb, alt: '', loading: 'lazy'}) : h('span.noimg', {text: '无封面'}),
      !p.exists ? h('span.pmark.missing', {text: '文件夹不存在或已移动'}) : !p.has_state ? h('span.pmark', {text: '未分析'}) : null);
    const c = h(`article.pcard${p.exists ? '' : '.missing'}`, {dataset: {id: p.id}},
      thumb,
      h('div.pbody', null, name,
        h('div.pfolder', {text: p.folder, title: p.folder}),
        h('div.pcounts', {text: p.has_state ? `${p.clip_count | 0} 个素材 · ${p.group_count | 0} 组` : '还没有分析'}),
        h('div.pdate', {text: `上次分析 ${p.last_analysis || (p.has_state ? '未知' : '从未')}`}),
        h('div.pdate', {text: `上次打开 ${p.last_opened || p.created || ''}`})),
      h('div.pacts', null,
        h('button.btn.small.primary', {text: '打开', onclick: () => openProject(p), disabled: !p.exists, title: p.exists ? '' : '源文件夹已不存在或被移动'}),
        h('button.btn.small', {text: '重命名', onclick: () => rename(p, name)}),
        h('button.btn.small', {text: '复制', onclick: () => duplicate(p), title: '复制这个项目（看板和缓存一起复制，源文件夹共用）'}),
        h('button.btn.small', {text: '显示文件夹', onclick: () => callReporting('reveal_folder', p.id), disabled: !p.exists, title: '在文件管理器中显示源文件夹'}),
        h('button.btn.small.danger', {text: '删除', onclick: () => remove(p)})));
    return c;
  }

  function rename(p, nameEl) {
    const input = h('input.rename', {value: p.name, 'aria-label': '新的项目名称', maxlength: '80'});
    let done = false;
    const finish = async save => {
      if (done) return;
      done = true;
      if (save && input.value.trim() && input.value.trim() !== p.name) {
        const r = await call('rename_project', p.id, input.value);
        if (r && !errorOf(r)) notify('已重命名');
      }
      refresh();
    };
    input.addEventListener('keydown', e => { if (e.key === 'Enter') finish(true); else if (e.key === 'Escape') { e.stopPropagation(); finish(false); } });
    input.addEventListener('blur', () => finish(true));
    nameEl.replaceWith(input);
    input.focus();
    input.select();
  }

  async function duplicate(p) {
    const r = await call('duplicate_project', p.id);
    if (r === undefined) return;
    const err = errorOf(r);
    if (err) return notify(err, 'error');
    notify(`已复制为“${r.name}”`, 'ok');
    refresh();
  }

  async function remove(p) {
    const ok = await confirmDialog(`删除项目“${p.name}”？`, {title: '删除项目', ok: '删除项目', danger: true,
      detail: `只删除这个项目的看板、缓存和封面。源文件夹 ${p.folder} 里的视频，以及其中的素材库文件夹，都不会被改动或删除。`});
    if (!ok) return;
    const r = await call('delete_project', p.id);
    if (r && !errorOf(r)) notify('项目已删除');
    refresh();
  }

  // The project opened last, one click away.
  function showResume(last) {
    const p = last && last.project;
    resume.hidden = !(p && p.exists);
    if (resume.hidden) return resume.replaceChildren();
    resume.replaceChildren(
      h('div.rtext', null, h('span.muted', {text: '上次打开的项目'}), h('b.rname', {text: p.name, title: p.folder}),
        h('span.muted.rfolder', {text: p.folder, title: p.folder})),
      h('button.btn.primary.ropen', {text: `继续“${p.name}”`, onclick: () => openProject(p)}));
  }

  async function refresh() {
    call('last_project').then(showResume);
    const r = await call('list_projects');
    if (!Array.isArray(r)) return;
    if (!r.length) {
      list.replaceChildren(h('div.pempty', null, h('p', {text: '还没有项目。'}), h('p.muted', {text: '在上面选择一个装有视频的文件夹，创建第一个项目。'})));
      return;
    }
    list.replaceChildren(...r.map(card));
  }

  return {el, refresh};
}
