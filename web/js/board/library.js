// What the board knows of the library folder: which groups have exported
// clips whose file names no longer follow the group's name or the clip's
// tag. An incremental export leaves such files as they are; a full rebuild
// renames them.

const NAME_MAX = 60;

// The folder-safe form of a name, as the export makes it.
export function safeName(text) {
  const kept = String(text || '').trim().replace(/[/\\:*?"<>|]/g, '');
  const m = /^[. ]*(.*?)[. ]*$/s.exec(kept);
  return [...(m ? m[1] : '')].slice(0, NAME_MAX).join('');
}

const esc = s => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// True when some exported clip of group `g` (at board place `pos`, from 0)
// lies under a folder or file name the group or the clip no longer gives.
export function groupStale(g, pos, items) {
  const base = safeName(g.name) || `组_${pos + 1}`;
  const folderRe = new RegExp(`^${esc(base)}(_\\d+)?$`);
  for (const id of g.ids) {
    const it = items.get(id);
    if (!it || !it.committed || !it.lib) continue;
    const parts = it.lib.split('/');
    if (parts.length < 2) continue;
    const folder = parts[parts.length - 2];
    const stem = parts[parts.length - 1].replace(/\.[^.]*$/, '');
    if (!folderRe.test(folder)) return true;
    const tag = safeName(it.tag);
    if (!new RegExp(`^${esc(folder)}_\\d{3,}${tag ? '_' + esc(tag) : ''}(_\\d+)?$`).test(stem)) return true;
  }
  return false;
}

// The keys of the stale groups of the board.
export function staleGroups(groups, items) {
  const out = new Set();
  groups.forEach((g, i) => { if (groupStale(g, i, items)) out.add(g.key); });
  return out;
}
