// The application's own window driven through WebKitGTK's WebDriver: an X
// server of its own (Xvfb) with a window manager, WebKitWebDriver, and
// `ostrel --automation`, which the driver starts and whose web view it gets.
// A small W3C WebDriver client over HTTP covers what the tests and the page
// benchmark use.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {ostrelBin, systemConfigDir} from '../e2e/page-support.mjs';

export const DRIVER = process.env.WEBKIT_WEBDRIVER || '/usr/bin/WebKitWebDriver';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';   // the W3C web element key
const sleep = ms => new Promise(r => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => { const {port} = srv.address(); srv.close(() => resolve(port)); });
  });
}

// Starts Xvfb on a free display (it names the display on fd 3) and openbox.
async function startDisplay() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
    {stdio: ['ignore', 'ignore', 'pipe', 'pipe']});
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb named no display')), 20000);
    x.stdio[3].on('data', d => {
      text += d;
      if (text.includes('\n')) { clearTimeout(timer); resolve(':' + text.trim()); }
    });
    x.once('exit', code => { clearTimeout(timer); reject(new Error(`Xvfb ended (${code})`)); });
  });
  const wm = spawn('openbox', [], {env: {...process.env, DISPLAY: display}, stdio: 'ignore'});
  return {display, stop: () => { wm.kill(); x.kill(); }};
}

async function request(base, method, url, body) {
  const r = await fetch(base + url, {method, headers: {'Content-Type': 'application/json'},
    body: body === undefined ? undefined : JSON.stringify(body)});
  const answer = await r.json().catch(() => ({}));
  if (!r.ok) {
    const v = answer.value || {};
    throw new Error(`WebDriver ${method} ${url}: ${v.error || r.status} ${v.message || ''}`.trim());
  }
  return answer.value;
}

// Starts the window in the sandbox `box` (see page-support.mjs) and opens a
// WebDriver session on it. Resolves with a session object (below).
export async function openWindow(box, extraEnv = {}) {
  const screen = await startDisplay();
  const port = await freePort();
  // The driver hands its environment to the application it starts.
  const env = {...process.env, DISPLAY: screen.display, HOME: box.home, XDG_DATA_HOME: box.data,
    XDG_CONFIG_HOME: path.join(box.root, 'config'), XDG_CONFIG_DIRS: systemConfigDir(box), XDG_CACHE_HOME: path.join(box.root, 'cache'),
    TMPDIR: box.tmp, OSTREL_AUTH_URL: 'http://127.0.0.1:9', ...extraEnv};
  delete env.WAYLAND_DISPLAY;
  const driver = spawn(DRIVER, [`--port=${port}`], {env, stdio: ['ignore', 'pipe', 'pipe']});
  let log = '';
  driver.stdout.on('data', d => { log += d; });
  driver.stderr.on('data', d => { log += d; });
  const base = `http://127.0.0.1:${port}`;
  const stopAll = () => { driver.kill(); screen.stop(); };
  try {
    for (let i = 0; ; i++) {
      try { await request(base, 'GET', '/status'); break; } catch (e) {
        if (i > 200 || driver.exitCode !== null) throw new Error(`WebKitWebDriver did not start:\n${log}`);
        await sleep(50);
      }
    }
    const t0 = performance.now();
    const created = await request(base, 'POST', '/session', {capabilities: {alwaysMatch: {
      'webkitgtk:browserOptions': {binary: ostrelBin(), args: ['--automation']}}}});
    const s = new Session(base, created.sessionId, stopAll, () => log);
    s.driverPid = driver.pid;
    s.startMs = performance.now() - t0;
    return s;
  } catch (e) {
    stopAll();
    throw e;
  }
}

class Session {
  constructor(base, id, stopAll, log) {
    this.base = base; this.id = id; this.stopAll = stopAll; this.log = log;
  }
  cmd(method, url, body) { return request(this.base, method, `/session/${this.id}${url}`, body); }

  url() { return this.cmd('GET', '/url'); }
  go(url) { return this.cmd('POST', '/url', {url}); }
  refresh() { return this.cmd('POST', '/refresh', {}); }
  // Runs `fn` (a function or its source) in the page with `args`; its result.
  run(fn, ...args) { return this.cmd('POST', '/execute/sync', {script: `return (${fn}).apply(null, arguments)`, args}); }
  // The same for a function that returns a promise.
  runAsync(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve((${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
        .then(v => done({v}), e => done({e: String(e && e.stack || e)}));`;
    return this.cmd('POST', '/execute/async', {script, args}).then(r => {
      if (r && r.e) throw new Error(`page script failed: ${r.e}`);
      return r && r.v;
    });
  }
  async timeouts(ms) { await this.cmd('POST', '/timeouts', {script: ms}); }

  // Waits (polling) until `fn` in the page gives something true; gives it.
  async waitFor(fn, {timeout = 20000, args = [], what = String(fn)} = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const v = await this.run(fn, ...args);
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for: ${what}`);
      await sleep(100);
    }
  }
  waitForSelector(css, opts = {}) {
    return this.waitFor(sel => !!document.querySelector(sel), {...opts, args: [css], what: css});
  }
  async find(css) {
    const el = await this.cmd('POST', '/element', {using: 'css selector', value: css});
    return el[ELEMENT];
  }
  // Clicks the element once nothing lies over its middle (a passing notice,
  // say); names what does when that never happens.
  async click(css) {
    const over = sel => {
      const b = document.querySelector(sel);
      if (!b) return 'nothing matches';
      b.scrollIntoView({block: 'nearest'});
      const r = b.getBoundingClientRect();
      const e = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return !e || e === b || b.contains(e) ? '' : e.outerHTML.slice(0, 200);
    };
    const end = Date.now() + 10000;
    for (let o = await this.run(over, css); o; o = await this.run(over, css)) {
      if (Date.now() > end) throw new Error(`${css} is covered by ${o}`);
      await sleep(100);
    }
    await this.cmd('POST', `/element/${await this.find(css)}/click`, {});
  }
  async type(css, text) {
    const el = await this.find(css);
    await this.cmd('POST', `/element/${el}/clear`, {});
    await this.cmd('POST', `/element/${el}/value`, {text});
  }
  // Presses the keys together, then lets them go (to the focused element):
  // press('\uE009', 'z') is Ctrl+Z; '\uE010' is End, '\uE011' Home, '\uE017' Delete.
  press(...keys) {
    const seq = [...keys.map(k => ({type: 'keyDown', value: k})), ...keys.reverse().map(k => ({type: 'keyUp', value: k}))];
    return this.cmd('POST', '/actions', {actions: [{type: 'key', id: 'kb', actions: seq}]});
  }
  // Presses the mouse at (x1, y1) of the viewport, moves in `steps` to
  // (x2, y2) and lets go there.
  drag(x1, y1, x2, y2, steps = 8) {
    const moves = [];
    for (let i = 1; i <= steps; i++) {
      moves.push({type: 'pointerMove', duration: 30, origin: 'viewport',
        x: Math.round(x1 + ((x2 - x1) * i) / steps), y: Math.round(y1 + ((y2 - y1) * i) / steps)});
    }
    return this.cmd('POST', '/actions', {actions: [{type: 'pointer', id: 'mouse', parameters: {pointerType: 'mouse'}, actions: [
      {type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(x1), y: Math.round(y1)},
      {type: 'pointerDown', button: 0}, ...moves, {type: 'pointerUp', button: 0}]}]});
  }

  // CPU time (ms) used so far by the application's processes (the window's
  // process and WebKit's web and network processes, everything the driver
  // started), from /proc.
  cpuMs() {
    const stat = pid => { try { return fs.readFileSync(`/proc/${pid}/stat`, 'utf8'); } catch (e) { return null; } };
    const kids = new Map();
    for (const name of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      const st = stat(name);
      if (!st) continue;
      const f = st.slice(st.lastIndexOf(')') + 2).split(' ');
      kids.set(Number(name), {ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12])});
    }
    let ticks = 0;
    const walk = pid => { for (const [p, k] of kids) if (k.ppid === pid) { ticks += k.ticks; walk(p); } };
    walk(this.driverPid);
    return (ticks * 1000) / 100;
  }

  // The application's own process (the one the driver started).
  appPid() {
    for (const name of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      try {
        const st = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
        const comm = st.slice(st.indexOf('(') + 1, st.lastIndexOf(')'));
        const ppid = Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]);
        if (ppid === this.driverPid && comm === 'ostrel') return Number(name);
      } catch (e) { /* gone meanwhile */ }
    }
    return null;
  }

  // Ends the session (the window closes with it), then the driver and X.
  async close() {
    try { await request(this.base, 'DELETE', `/session/${this.id}`); } catch (e) { /* already gone */ }
    this.stopAll();
  }
}
