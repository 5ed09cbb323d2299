// The page: sign-in (when required), the start screen and the board.
import {h, $, notify} from './js/util.js';
import {call, errorOf} from './js/api.js';
import {createStart} from './js/start.js';
import {createBoard} from './js/board.js';
import {signInPanel, accountMenu, authErrorPanel} from './js/auth.js';

const root = $('#app');
const banner = $('#banner');
const accountSlot = h('div.aslot');
const start = createStart({onOpen: (pid, r) => showBoard(pid, r), accountSlot});
// Back from the board: the next start offers the project instead of
// opening it.
const board = createBoard({onBack: () => { call('leave_board'); showStart(); }});
let signin = null;

function setView(v) {
  start.el.hidden = v !== 'start';
  board.el.hidden = v !== 'board';
  if (signin) signin.hidden = v !== 'signin';
  document.body.dataset.view = v;
}

function showStart() {
  try { sessionStorage.removeItem('ostrel.open'); } catch { /* optional */ }
  document.title = 'Ostrel';
  setView('start');
  start.refresh();
}

function showBoard(pid, r) {
  try { sessionStorage.setItem('ostrel.open', pid); } catch { /* optional */ }
  document.title = `${r.name} · Ostrel`;
  board.open(pid, r);
  setView('board');
}

function setBanner(text) {
  banner.textContent = text || '';
  banner.hidden = !text;
}

// The sign-in status. A check that fails is shown as an error with a retry:
// it never lets the user in.
async function checkAuth() {
  try {
    const st = await window.api.auth_status();
    if (st && typeof st === 'object') return st;
    return {failed: '登录状态无法读取'};
  } catch (e) {
    return {failed: (e && e.message) || String(e)};
  }
}

// A folder handed to the application (`ostrel FOLDER`): its project, found
// or created by the backend, is opened on the board. True when one was.
let signedIn = false;
async function openRequested() {
  if (!signedIn) return false;  // asked again once signed in
  const p = await call('requested_project');
  if (!p) return false;
  const err = errorOf(p);
  if (err) { notify(err, 'error'); return false; }
  await board.flushSave();
  const r = await call('open_project', p.id);
  if (r === undefined) return false;
  const openErr = errorOf(r);
  if (openErr) { notify(openErr, 'error'); return false; }
  showBoard(p.id, r);
  return true;
}
window.onOpenRequest = () => { openRequested(); };

async function enter(st) {
  setBanner(st.offline && st.message ? st.message : '');
  accountSlot.replaceChildren(accountMenu(st, () => boot()));
  signedIn = true;
  if (await openRequested()) return;
  let pid = null;
  try { pid = sessionStorage.getItem('ostrel.open'); } catch { /* optional */ }
  if (pid) {
    const r = await call('open_project', pid);
    if (r && !r.error) { showBoard(pid, r); return; }
  }
  // The application was closed on a board: that board again.
  const last = await call('last_project');
  if (last && last.board && last.project && last.project.exists) {
    const r = await call('open_project', last.project.id);
    if (r && !errorOf(r)) { showBoard(last.project.id, r); return; }
  }
  showStart();
}

async function boot() {
  const st = await checkAuth();
  if (signin) { signin.remove(); signin = null; }
  if (st.failed || (st.required && !st.logged_in)) {
    signedIn = false;
    setBanner('');
    signin = st.failed ? authErrorPanel(st.failed, () => boot()) : signInPanel(st, () => boot());
    root.append(signin);
    setView('signin');
    return;
  }
  enter(st);
}

root.append(start.el, board.el);
setView('start');
// Edits wait a moment before they are saved. When the page goes away the
// last ones go out at once; when they are too large to outlive the page the
// browser asks the user to stay while they are saved. The window calls
// ostrelBeforeClose and waits for it before it closes.
window.addEventListener('beforeunload', e => {
  if (!board.saveOnLeave()) { board.flushSave(); e.preventDefault(); e.returnValue = ''; }
});
window.addEventListener('pagehide', () => board.saveOnLeave());
window.ostrelBeforeClose = () => board.flushSave();
document.addEventListener('visibilitychange', () => { if (document.hidden) board.flushSave(); });
window.addEventListener('unhandledrejection', e => notify(`出错了：${(e.reason && e.reason.message) || e.reason}`, 'error'));
boot();
