// Grouping the board again: at another threshold (the slider and the plot)
// and one group at a stricter threshold (split).
//
// Before a new threshold changes anything, the backend works out what it
// would make of the board, and the user is told exactly what would change:
// exported clips leaving the board, groups arranged by hand that the new
// grouping would break up (how many clips would leave them or join them),
// and group names that cannot be carried over. The user can re-group
// everything, keep the groups arranged by hand as they are and re-group only
// the other clips, or keep the board; whichever way, the slider never goes
// back without a word and the notice says what became of the names.
import {h, notify, openModal} from '../util.js';
import {call, errorOf} from '../api.js';

// How a new grouping (`news`, lists of ids) treats the groups arranged by
// hand (`hand`, lists of the ids the new grouping arranges): each such group
// is compared with the new group holding most of its clips. `groups`: how
// many would change; `leave`: clips that would no longer be with the rest of
// their group; `join`: clips that would join one of them.
export function handChanges(hand, news) {
  const where = new Map();
  news.forEach((ids, i) => { for (const id of ids) where.set(id, i); });
  let groups = 0, leave = 0, join = 0;
  for (const ids of hand) {
    const live = ids.filter(id => where.has(id));
    if (!live.length) continue;
    const count = new Map();
    for (const id of live) count.set(where.get(id), (count.get(where.get(id)) || 0) + 1);
    let best = -1, most = 0;
    for (const [i, c] of count) if (c > most || (c === most && i < best)) { best = i; most = c; }
    const own = new Set(live);
    const out = live.length - most, inn = news[best].filter(id => !own.has(id)).length;
    if (out || inn) { groups++; leave += out; join += inn; }
  }
  return {groups, leave, join};
}

export function createRegroup(B) {
  const {S, threshold} = B;
  // The slider goes back to the board's threshold, and says so.
  function back(why) {
    const t = threshold.applied;
    threshold.setApplied(t);
    notify(`${why}${typeof t === 'number' ? `阈值回到 ${t.toFixed(3)}` : '滑块回到原处（这个看板的分组阈值未知）'}，看板没有改变`);
  }

  // The texts a re-grouping could not leave where they were, in words:
  // `olds` the board before (for the groups' labels and whether they held
  // clips), `labelOf` the new board's label of a group.
  function droppedText(dropped, olds, labelOf) {
    const parts = [];
    for (const d of dropped) {
      const old = olds[d.from];
      const own = d.name ? `“${d.name}”` : `组_${d.from + 1}`;
      const texts = d.note || d.prompt ? '备注和提示词' : '';
      if (typeof d.into === 'number') {
        const at = `“${labelOf(d.into)}”`;
        parts.push(d.name ? `${own}的素材并入${at}，组名不能沿用${texts ? `（${texts}接在${at}的后面）` : ''}` : `${own}的${texts}接在${at}的后面`);
      } else if (old && !old.ids.length) {
        parts.push(`空组${own}不再保留${d.name ? '，组名不再使用' : ''}`);
      } else {
        const what = [d.name ? '组名' : '', texts].filter(Boolean).join('、');
        parts.push(`${own}的素材都已导出、离开看板，它的${what}不再留在看板上（素材库里的文件仍在）`);
      }
    }
    return parts.join('；');
  }

  // Asks what to do when the new grouping would change what the user did;
  // resolves to 'all', 'keep' or null (keep the board).
  function ask({t, leaving, picks, rest, changes, hand, keepRest, dropAll}) {
    const lines = [];
    if (leaving) lines.push(`已导出的 ${leaving} 个素材会离开看板${picks ? `（其中 ${picks} 个是选中的镜次）` : ''}，重新分组只排列还没有导出的 ${rest} 个素材。`);
    if (changes.groups) {
      lines.push(`你手动调整过的 ${changes.groups} 个组会被改动：` + [
        changes.leave ? `${changes.leave} 个素材不再和组里其余的素材在一起` : '',
        changes.join ? `另有 ${changes.join} 个素材会并入这些组` : ''].filter(Boolean).join('，') + '。');
    }
    if (dropAll) lines.push(dropAll + '。');
    return new Promise(resolve => {
      const actions = [{label: '保留看板', value: null}];
      if (hand) actions.push({label: `保留手动调整，只重新分组其余 ${keepRest} 个素材`, value: 'keep', kind: hand && changes.groups ? 'primary' : ''});
      actions.push({label: '仍然重新分组', value: 'all', kind: hand && changes.groups ? '' : 'primary'});
      openModal({title: `按阈值 ${t.toFixed(3)} 重新分组`, cls: 'confirm regroup', onClose: v => resolve(v ?? null),
        body: c => {
          c.append(h('p.lead', {text: lines.join('')}));
          c.append(h('p.detail', {text: (hand ? `保留手动调整：你建的、合并的、拆分的和移入过素材的 ${hand} 个组保持原样，其余素材按新阈值分组。` : '') +
            '重新分组之后也可以用 Ctrl+Z 把看板恢复原样。'}));
        },
        actions: actions.map(a => ({...a, onClick: m => m.close(a.value)}))});
    });
  }

  async function recluster(t) {
    if (!S.pid) return;
    if (S.busy) return back('正在进行别的操作，');
    if (!await B.saveFirst()) return back('看板有没保存的修改，');
    const pv = await B.busy(() => call('regroup_preview', t));
    if (pv === undefined) return back('没能算出新的分组，');
    const err = errorOf(pv);
    if (err) { notify(err, 'error'); return back(''); }
    if (!pv.clips) {
      threshold.setMerges({merges: [], suggested: null, clips: 0});
      return notify('所有素材都已导出，没有需要重新分组的素材');
    }
    // What the new grouping would change.
    const arranged = new Set(pv.all.groups.flat());
    const leaving = B.flatIds().filter(id => !arranged.has(id));
    const picks = leaving.filter(B.picked).length;
    const handGroups = S.groups.filter(g => g.hand);
    const changes = handChanges(handGroups.map(g => g.ids.filter(id => arranged.has(id))), pv.all.groups);
    const label = names => i => names[i] || `组_${i + 1}`;
    const dropAll = droppedText(pv.all.dropped, S.groups, label(pv.all.names || []));
    const held = new Set(pv.keep.groups.slice(0, pv.keep.kept).flat());
    const keepRest = [...arranged].filter(id => !held.has(id)).length;
    let mode = 'all';
    if (leaving.length || changes.groups || pv.all.dropped.length) {
      mode = await ask({t, leaving: leaving.length, picks, rest: arranged.size, changes, hand: handGroups.length, keepRest, dropAll});
      if (!mode) return back('');
    }
    const before = B.snapshot();
    const r = await B.busy(() => call('recluster', t, mode === 'keep'));
    if (r === undefined) return back('重新分组没有完成，');
    const e2 = errorOf(r);
    if (e2) { notify(e2, 'error'); return back(''); }
    // This page's own change: its next save is made on it.
    if (typeof r.rev === 'number') S.rev = r.rev;
    if (!('threshold' in r)) {
      threshold.setMerges({merges: [], suggested: null, clips: 0});
      return notify('所有素材都已导出，没有需要重新分组的素材');
    }
    B.pushUndo(before);
    B.loadPayload(r);
    threshold.set(r);
    B.settleSave();
    const dropped = droppedText(r.dropped || [], before.groups, label(S.groups.map(g => g.name)));
    const hadTexts = before.groups.some(g => g.name || g.note || g.prompt);
    const kept = r.kept ? `，保留了 ${r.kept} 个手动调整的组` : '';
    notify(`已按阈值 ${Number(t).toFixed(3)} 重新分组：${S.groups.filter(g => g.ids.length).length} 组${kept}` +
      (dropped ? `。${dropped}` : hadTexts ? '（组名、备注和提示词已沿用）' : '') + '。Ctrl+Z 撤销', dropped ? 'warn' : 'ok', dropped ? 12000 : 3500);
  }

  // Groups only the clips of group `key` again at a stricter threshold and
  // puts the result in its place.
  async function splitGroup(key) {
    const g = B.byKey(key);
    if (!g || g.ids.length < 2 || S.busy) return;
    if (!await B.saveFirst()) return;
    const r = await B.busy(() => call('split_group', g.ids, threshold.applied ?? threshold.value));
    if (r === undefined) return;
    const err = errorOf(r);
    if (err) return notify(err, 'error');
    const parts = (r.parts || []).map(p => p.filter(id => g.ids.includes(id))).filter(p => p.length);
    if (parts.length < 2) return notify('这一组的素材彼此很相近，没有可以再分开的地方');
    B.replaceWithParts(key, parts);
    notify(`已把这一组拆成 ${parts.length} 组（阈值 ${Number(r.threshold).toFixed(3)}，Ctrl+Z 撤销）`, 'ok');
  }

  return {recluster, splitGroup};
}
