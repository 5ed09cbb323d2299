// `ostrel FOLDER`: the first run starts the application on that folder's
// board; later runs hand their folder to the running one over its socket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, startOstrel, openPage, makeClip, tempDir, ostrelBinary } from './helpers.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Runs ostrel to its end with the given environment: { code, stdout, stderr }.
function runOstrel(args, env) {
  return new Promise((resolve) => {
    execFile(ostrelBinary(), args, { env: { ...process.env, ...env }, timeout: 30000 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code ?? error.signal : 0, stdout, stderr });
    });
  });
}

async function boardTitle(page, name) {
  await page.waitForFunction((n) => document.body.dataset.view === 'board' && document.title.startsWith(n), name,
    { timeout: 20000 });
}

test('a second `ostrel FOLDER` hands the folder to the running application', async () => {
  const clips = tempDir('ostrel-folders-');
  const a = path.join(clips, 'Shots A');
  const b = path.join(clips, '镜头 B');
  fs.mkdirSync(a);
  fs.mkdirSync(b);
  makeClip(path.join(a, 'a1.mp4'));
  makeClip(path.join(b, 'b1.mp4'));
  // One home for every run here: the same data folder (asking for no
  // sign-in) and the same runtime folder (mkdtemp: owner-only).
  const box = tempDir('ostrel-box-');
  const env = {
    HOME: box,
    XDG_DATA_HOME: path.join(box, 'data'),
    TMPDIR: path.join(box, 'tmp'),
    XDG_RUNTIME_DIR: tempDir('ostrel-run-'),
    OSTREL_AUTH_URL: 'http://127.0.0.1:9',
  };
  fs.mkdirSync(path.join(box, 'tmp'));
  fs.mkdirSync(path.join(box, 'data', 'Fennory'), { recursive: true });
  fs.writeFileSync(path.join(box, 'data', 'Fennory', 'auth.json'), JSON.stringify({ required: false }));
  const run = env.XDG_RUNTIME_DIR;
  const app = await startOstrel({ args: [a], env });
  try {
    // The first run shows the new project's board, ready to analyse.
    const page = await openPage(browser, app);
    await boardTitle(page, 'Shots A');

    // Its socket is the user's alone.
    const dir = path.join(run, 'ostrel');
    const [sock] = fs.readdirSync(dir).filter((f) => f.endsWith('.sock'));
    assert.ok(sock, 'the running application listens');
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
    assert.equal(fs.statSync(path.join(dir, sock)).mode & 0o777, 0o600);

    // A second run with another folder (given relative to its working
    // folder) ends at once, starts no server, and the page shows that board.
    const second = await runOstrel(['--browser', '--no-open', path.relative(process.cwd(), b)], env);
    assert.equal(second.code, 0, second.stderr);
    assert.match(second.stdout, /已交给正在运行的 Ostrel/);
    assert.doesNotMatch(second.stdout, /127\.0\.0\.1/);
    await boardTitle(page, '镜头 B');

    // The first folder again: its existing project, not a new one.
    const third = await runOstrel([a + '/'], env);
    assert.equal(third.code, 0, third.stderr);
    await boardTitle(page, 'Shots A');
    const projects = await page.evaluate(() => api.list_projects());
    assert.deepEqual(projects.map((p) => p.folder).sort(), [a, b].sort());

    // What is no folder is refused before anything is handed over.
    const bad = await runOstrel([path.join(a, 'a1.mp4')], env);
    assert.equal(bad.code, 2);
    assert.match(bad.stderr, /不是文件夹/);
    assert.deepEqual(page.pageErrors, []);

    // An instance killed outright leaves its socket behind; the next run
    // still starts (and owns the socket again) rather than failing to hand over.
    app.child.kill('SIGKILL');
    await new Promise((resolve) => app.child.once('exit', resolve));
    const next = await startOstrel({ args: [b], env });
    try {
      const page2 = await openPage(browser, next);
      await boardTitle(page2, '镜头 B');
      const fourth = await runOstrel([a], env);
      assert.equal(fourth.code, 0, fourth.stderr);
      await boardTitle(page2, 'Shots A');
    } finally {
      await next.stop();
    }
    assert.deepEqual(fs.readdirSync(dir).filter((f) => f.endsWith('.sock')), [], 'a clean end removes the socket');
  } finally {
    await app.stop();
    for (const d of [clips, run, box]) fs.rmSync(d, { recursive: true, force: true });
  }
});
