// Who may see what the local server holds: clips, sprite sheets and cover
// thumbnails load in the page (its first bridge call gives it a session
// cookie) and nowhere else; browser mode hands the page's address to the
// browser without putting it on a command line.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeAuthSettings, makeClips, startApp, launchBrowser, openPage} from './page-support.mjs';

let box, app, browser, opened;

before(async () => {
  box = makeSandbox();
  writeAuthSettings(box, {required: false});
  makeClips(path.join(box.home, 'clips'), [['bars', 2]]);
  // In place of the desktop's opener: writes down what it was given.
  const bin = path.join(box.root, 'bin');
  opened = path.join(box.root, 'opened.txt');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${opened}'\n`, {mode: 0o755});
  app = await startApp(box, {PATH: `${bin}:${process.env.PATH}`}, {open: true});
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  box?.cleanup();
});

async function until(check, what, ms = 20000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`no ${what} in time`);
    await new Promise(r => setTimeout(r, 50));
  }
}

test('browser mode opens an owner-only launcher file, never the address itself', async () => {
  await until(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').endsWith('\n'), 'call of xdg-open');
  const args = fs.readFileSync(opened, 'utf8').trimEnd().split('\n');
  const token = /token=([0-9a-f]+)/.exec(app.url)[1];
  assert.equal(args.length, 1);
  assert.ok(!args[0].includes(token), `the command line holds the token: ${args[0]}`);
  assert.equal(fs.statSync(args[0]).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.dirname(args[0])).mode & 0o777, 0o700);
  // The launcher is the only way in that file gives, and it is not served.
  const origin = new URL(app.url).origin;
  assert.equal((await fetch(`${origin}/${path.basename(args[0])}`)).status, 404);

  const page = await browser.newPage();
  await page.goto(`file://${args[0]}`);
  await page.waitForURL(u => u.href === app.url);
  await page.waitForFunction(() => window.api);
  assert.deepEqual(await page.evaluate(() => window.api.set_fullscreen(false)), {ok: true, fullscreen: false});
  await page.close();
});

test('clips, sprite sheets and thumbnails load in the page and need its session elsewhere', async () => {
  const page = await openPage(browser, app.url);
  await page.waitForFunction(() => window.api);
  const urls = await page.evaluate(async (folder) => {
    const p = await window.api.create_project(folder, '会话');
    await window.api.open_project(p.id);
    await window.api.analyze();
    const found = [];
    const walk = v => {
      if (Array.isArray(v)) v.forEach(walk);
      else if (v && typeof v === 'object') {
        for (const k of ['video', 'sprite']) if (typeof v[k] === 'string') found.push(v[k]);
        Object.values(v).forEach(walk);
      }
    };
    walk(await window.api.current_payload());
    const listed = await window.api.list_projects();
    for (const q of listed) if (q.thumb) found.push(q.thumb);
    return found;
  }, path.join(box.home, 'clips'));
  assert.ok(urls.some(u => u.startsWith('videos/')), JSON.stringify(urls));
  assert.ok(urls.some(u => u.startsWith('sprites/')), JSON.stringify(urls));
  assert.ok(urls.some(u => u.startsWith('projthumbs/')), JSON.stringify(urls));

  // In the page: every one loads.
  const loaded = await page.evaluate(urls => Promise.all(urls.map(u => new Promise(resolve => {
    const el = u.startsWith('videos/') ? document.createElement('video') : new Image();
    el.onerror = () => resolve(`${u}: error`);
    if (el instanceof HTMLVideoElement) { el.preload = 'auto'; el.muted = true; el.onloadeddata = () => resolve('ok'); }
    else el.onload = () => resolve('ok');
    el.src = u;
  }))), urls);
  assert.deepEqual(loaded, urls.map(() => 'ok'));

  // The cookie is out of the page's scripts' reach and never sent from
  // another site.
  assert.equal(await page.evaluate(() => document.cookie), '');
  const cookies = await browser.context.cookies(app.url);
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].httpOnly, true);
  assert.equal(cookies[0].sameSite, 'Strict');

  // Anyone else who finds the port: refused, listings included.
  const origin = new URL(app.url).origin;
  for (const u of [...urls, 'videos/', 'sprites/', 'projthumbs/']) {
    assert.equal((await fetch(`${origin}/${u}`)).status, 403, u);
    assert.equal((await fetch(`${origin}/${u}`, {headers: {cookie: `${cookies[0].name}=${'0'.repeat(cookies[0].value.length)}`}})).status, 403, u);
  }
  assert.equal((await fetch(`${origin}/${urls[0]}`, {headers: {cookie: `${cookies[0].name}=${cookies[0].value}`}})).status, 200);
  assert.equal((await fetch(`${origin}/index.html`)).status, 200);
  assert.deepEqual(page.errors, []);
  await page.close();
});
