// Sign-in: the panel in front of the projects when the account service asks
// for it, the offline banner, and the account menu.
import {h, notify, confirmDialog} from './util.js';
import {call, errorOf} from './api.js';

function replyError(r) {
  if (r === undefined) return '请求没有完成，请稍后再试';
  const e = errorOf(r);
  if (e) return e;
  if (r && typeof r._status === 'number' && (r._status < 200 || r._status > 299)) return `账号服务器返回错误：${r._status}`;
  return '';
}

export function userLabel(user) {
  if (!user || typeof user !== 'object') return '已登录';
  return user.phone || user.name || user.nickname || user.id || '已登录';
}

// The sign-in panel; calls onDone(user) after a successful sign-in.
export function signInPanel(status, onDone) {
  const phone = h('input.phone', {type: 'tel', placeholder: '手机号', autocomplete: 'tel', 'aria-label': '手机号', maxlength: '20'});
  const code = h('input.code', {placeholder: '验证码', inputmode: 'numeric', autocomplete: 'one-time-code', 'aria-label': '验证码', maxlength: '10'});
  const send = h('button.btn.send', {text: '获取验证码'});
  const login = h('button.btn.primary.login', {text: '登录'});
  const msg = h('div.amsg', {text: status && status.error ? status.error : ''});
  let timer = 0;
  function countdown(s) {
    clearInterval(timer);
    send.disabled = true;
    send.textContent = `${s} 秒后重发`;
    timer = setInterval(() => {
      s--;
      if (s <= 0) { clearInterval(timer); send.disabled = false; send.textContent = '重新获取'; }
      else send.textContent = `${s} 秒后重发`;
    }, 1000);
  }
  send.addEventListener('click', async () => {
    const p = phone.value.trim();
    msg.className = 'amsg';
    if (!p) { msg.textContent = '请先输入手机号'; phone.focus(); return; }
    send.disabled = true;
    const r = await call('auth_send_code', p);
    const err = replyError(r);
    if (err) { msg.textContent = err; send.disabled = false; return; }
    msg.className = 'amsg ok';
    msg.textContent = r && r.dev_code ? `验证码已发送（开发服务：${r.dev_code}）` : '验证码已发送，请查看短信';
    countdown(60);
    code.focus();
  });
  async function doLogin() {
    const p = phone.value.trim(), c = code.value.trim();
    msg.className = 'amsg';
    if (!p || !c) { msg.textContent = '请输入手机号和验证码'; return; }
    login.disabled = true;
    const r = await call('auth_login', p, c);
    login.disabled = false;
    if (r && r.ok === true) { clearInterval(timer); onDone(r.user || {}); return; }
    msg.textContent = replyError(r) || '登录失败，请检查验证码';
  }
  login.addEventListener('click', doLogin);
  code.addEventListener('keydown', e => { if (e.key === 'Enter') doLogin(); });
  phone.addEventListener('keydown', e => { if (e.key === 'Enter') send.click(); });
  const el = h('section.signin', {id: 'signin'},
    h('div.acard', null,
      h('div.brand', null, h('span.logo', {text: 'O'}), h('span', {text: 'Ostrel'})),
      h('h1', {text: '登录'}),
      h('p.muted', {text: '用手机号和短信验证码登录后即可使用。'}),
      h('label', null, h('span', {text: '手机号'}), phone),
      h('label', null, h('span', {text: '验证码'}), h('div.coderow', null, code, send)),
      msg, login));
  setTimeout(() => phone.focus(), 0);
  return el;
}

// In place of the sign-in panel when the sign-in status cannot be checked:
// the error and a retry.
export function authErrorPanel(message, onRetry) {
  const retry = h('button.btn.primary.retry', {text: '重试'});
  retry.addEventListener('click', () => { retry.disabled = true; onRetry(); });
  return h('section.signin', {id: 'authfail'},
    h('div.acard', null,
      h('div.brand', null, h('span.logo', {text: 'O'}), h('span', {text: 'Ostrel'})),
      h('h1', {text: '无法确认登录状态'}),
      h('p.amsg', {text: message}),
      retry));
}

// The account button with its menu; `onOut` runs after signing out or
// deleting the account.
export function accountMenu(status, onOut) {
  const wrap = h('div.account');
  if (!status || !status.required) return wrap;
  const label = userLabel(status.user);
  const menu = h('div.amenu', {hidden: true},
    h('div.muted.small', {text: `当前账号：${label}`}),
    h('button.mi', {text: '退出登录', onclick: async () => {
      menu.hidden = true;
      const r = await call('auth_logout');
      if (r && r.ok) { notify('已退出登录'); onOut(); }
    }}),
    h('button.mi.danger', {text: '注销账号…', onclick: async () => {
      menu.hidden = true;
      const ok = await confirmDialog('注销账号后，账号和它的数据会被账号服务删除，不能恢复。本机的项目和视频不受影响。', {title: '注销账号', ok: '注销账号', danger: true});
      if (!ok) return;
      const r = await call('auth_delete_account');
      if (r && r.ok === true) { notify('账号已注销'); onOut(); return; }
      const err = replyError(r) || '账号服务没有确认注销';
      notify(`注销失败：${err}`, 'error');
    }}));
  const btn = h('button.btn.ghost.abtn', {text: `账号：${label} ▾`, 'aria-haspopup': 'menu', onclick: () => { menu.hidden = !menu.hidden; }});
  document.addEventListener('pointerdown', e => { if (!wrap.contains(e.target)) menu.hidden = true; });
  wrap.append(btn, menu);
  return wrap;
}
