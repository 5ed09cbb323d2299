// Duplicates on the board: clips whose files are byte for byte the same
// ("完全相同", by content hash) and pairs that look the same ("几乎相同",
// similarity of at least 0.98), as the backend finds them.
import {call, errorOf} from '../api.js';

export const NEAR = 0.98;

export function createDuplicates(B) {
  const {S} = B;
  let marks = new Map();   // id -> {label, title, other, sim}
  let sameSets = [];       // the sets of byte-identical clips

  // How many clips of the board an export leaves out as copies of another.
  function copiesOnBoard() {
    const on = new Set(S.groups.flatMap(g => g.ids));
    return sameSets.reduce((n, ids) => n + Math.max(0, ids.filter(id => on.has(id)).length - 1), 0);
  }

  function dupOf(id) { return marks.get(id) || null; }

  async function refreshDuplicates() {
    const pid = S.pid;
    const r = await call('duplicates', NEAR);
    if (!r || errorOf(r) || S.pid !== pid) return;
    const next = new Map();
    sameSets = r.same || [];
    for (const ids of r.same || []) {
      for (const id of ids) {
        const others = ids.filter(x => x !== id);
        next.set(id, {label: '完全相同', title: `与 ${others.join('、')} 的文件完全相同`, other: others[0], sim: 1, same: true});
      }
    }
    for (const [a, b, sim] of r.near || []) {
      for (const [x, y] of [[a, b], [b, a]]) {
        if (next.has(x)) continue;
        next.set(x, {label: '几乎相同', title: `与 ${y} 几乎相同（相似度 ${Number(sim).toFixed(3)}）`, other: y, sim, same: false});
      }
    }
    const changed = new Set([...marks.keys(), ...next.keys()]);
    marks = next;
    for (const id of changed) B.refreshClip(id);
  }

  // The similarity of two clips, or null when it cannot be told.
  async function similarity(a, b) {
    const r = await call('clip_similarity', a, b);
    return r && !errorOf(r) && typeof r.similarity === 'number' ? r.similarity : null;
  }

  return {dupOf, refreshDuplicates, similarity, copiesOnBoard};
}
