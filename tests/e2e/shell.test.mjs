// The shell as the page meets it: `ostrel --browser` serving the real page,
// bridge.js calling operations and delivering progress, in chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, startOstrel, openPage, makeClip, tempDir, ostrelBinary } from './helpers.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('bridge.js calls operations and rejects failed calls with their message', async () => {
  const app = await startOstrel();
  try {
    const page = await openPage(browser, app);
    assert.equal(await page.title(), 'Ostrel');
    // Browser mode has no window: full screen stays off, the picker says it has no dialog.
    assert.deepEqual(await page.evaluate(() => api.set_fullscreen(true)), { ok: true, fullscreen: false });
    assert.match((await page.evaluate(() => api.pick_folder())).error, /无法打开选择文件夹的对话框/);
    const fault = await page.evaluate(() => api.no_such_operation(1, 'x').then(() => 'resolved', (e) => [e instanceof Error, e.message]));
    assert.deepEqual(fault, [true, '没有这个操作：no_such_operation']);
    // `api` itself is not a promise, so `await api` gives it back.
    assert.equal(await page.evaluate(async () => (await window.api) === window.api), true);
    // The token travels only in the fragment and the header: a request
    // without it is refused.
    const status = await page.evaluate(() => fetch('/api/call/cancel', { method: 'POST', body: '[]' }).then((r) => r.status));
    assert.equal(status, 403);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    const end = await app.stop();
    assert.deepEqual(end, { code: 0, signal: null }, 'SIGTERM ends ostrel cleanly');
  }
});

test('another site cannot call the backend', async () => {
  const app = await startOstrel();
  try {
    const page = await browser.newPage();
    await page.goto('data:text/html,<title>other</title>');
    const outcome = await page.evaluate(async ({ origin, token }) => {
      try {
        const r = await fetch(`${origin}/api/call/set_fullscreen`, {
          method: 'POST', headers: { 'X-Ostrel-Token': token }, body: '[]',
        });
        return `answered ${r.status}`;
      } catch (e) {
        return 'blocked';
      }
    }, { origin: app.origin, token: app.token });
    // No CORS headers are ever sent, so the browser withholds any answer.
    assert.equal(outcome, 'blocked');
  } finally {
    await app.stop();
  }
});

test('progress of an analysis reaches onProgress with a safe clip name', async (t) => {
  const app = await startOstrel();
  const clips = tempDir('ostrel-clips-');
  try {
    makeClip(path.join(clips, 'a"b\\c.mp4'));
    makeClip(path.join(clips, 'plain.mp4'));
    const page = await openPage(browser, app);
    await page.evaluate(() => ostrelBridge.ready);
    const created = await page.evaluate((dir) => api.create_project(dir, '进度').catch((e) => ({ fault: e.message })), clips);
    if (created && created.fault === '未实现') {
      t.skip('projects are not built yet');
      return;
    }
    assert.ok(created && created.id, JSON.stringify(created));
    const opened = await page.evaluate((id) => api.open_project(id), created.id);
    assert.ok(!opened.error, JSON.stringify(opened));

    const seen = await page.evaluate(async () => {
      const calls = [];
      window.onProgress = (...args) => calls.push(args);
      const result = await api.analyze().catch((e) => ({ fault: e.message }));
      if (result && result.fault) return { fault: result.fault };
      // Events travel apart from the answer: wait until both clips came in.
      // Other phases (sprite sheets) may be reported too; the frame analysis
      // posts one event per clip, before it is worked on.
      const analysing = () => calls.filter((c) => c[0] === '分析画面');
      for (let k = 0; k < 600 && analysing().length < 2; k++) await new Promise((r) => setTimeout(r, 50));
      return { calls: analysing(), error: result && result.error };
    });
    if (seen.fault === '未实现') {
      t.skip('analysis is not built yet');
      return;
    }
    assert.equal(seen.fault, undefined);
    assert.equal(seen.error, undefined);
    assert.deepEqual(seen.calls.map((c) => c.slice(0, 4)), [
      ['分析画面', 1, 2, "a'b c.mp4"],
      ['分析画面', 2, 2, 'plain.mp4'],
    ]);
    // Each report also tells how far the whole analysis is (all its phases).
    for (const c of seen.calls) {
      assert.equal(typeof c[4].done, 'number');
      assert.ok(c[4].done >= 0 && c[4].done <= 1);
      assert.ok(c[4].left === null || typeof c[4].left === 'number');
    }

    // A page without a hook sees no error when progress comes.
    await page.evaluate(async () => {
      delete window.onProgress;
      await api.analyze();
    });
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await app.stop();
    fs.rmSync(clips, { recursive: true, force: true });
  }
});

test('an installed tree serves the page', async () => {
  const build = path.dirname(ostrelBinary());
  const prefix = tempDir('ostrel-prefix-');
  try {
    execFileSync('cmake', ['--install', build, '--prefix', prefix], { stdio: 'ignore' });
    for (const f of ['bin/ostrel', 'share/ostrel/web/index.html', 'share/ostrel/web/bridge.js',
      'share/applications/ostrel.desktop', 'share/icons/hicolor/scalable/apps/ostrel.svg']) {
      assert.ok(fs.existsSync(path.join(prefix, f)), `${f} is installed`);
    }
    const desktop = fs.readFileSync(path.join(prefix, 'share/applications/ostrel.desktop'), 'utf8');
    assert.match(desktop, /^Exec=ostrel %F$/m);
    assert.match(desktop, /^Icon=ostrel$/m);

    const app = await startOstrel({ bin: path.join(prefix, 'bin/ostrel') });
    try {
      const page = await openPage(browser, app);
      assert.equal(await page.title(), 'Ostrel');
      assert.deepEqual(await page.evaluate(() => api.set_fullscreen(false)), { ok: true, fullscreen: false });
    } finally {
      await app.stop();
    }
  } finally {
    fs.rmSync(prefix, { recursive: true, force: true });
  }
});
