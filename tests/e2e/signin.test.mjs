// Signing in on the page against the development account service: the panel
// in front of the projects, the code countdown, a wrong and a right code, the
// offline banner, signing out and deleting the account.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import path from 'node:path';
import {repo, makeSandbox, writeAuthSettings, startApp, launchBrowser, openPage} from './page-support.mjs';

const SERVICE = path.join(repo, 'tools', 'dev-account-service', 'server.js');
let box, app, browser, page, service;

function startService() {
  const proc = spawn(process.execPath, [SERVICE, '--port', '0'], {stdio: ['ignore', 'pipe', 'inherit']});
  return new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.setEncoding('utf8');
    proc.stdout.on('data', d => {
      out += d;
      const m = /listening (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve({url: m[1], proc, stop: () => new Promise(r => { if (proc.exitCode !== null) return r(); proc.once('exit', r); proc.kill(); })});
    });
    proc.once('exit', code => reject(new Error(`account service ended (${code}): ${out}`)));
  });
}

before(async () => {
  box = makeSandbox();
  service = await startService();
  // auth.json is read on every status check, so the tests can point the
  // application at another service later.
  writeAuthSettings(box, {base_url: service.url});
  app = await startApp(box);
  browser = await launchBrowser();
  page = await openPage(browser, app.url);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await service?.stop();
  box?.cleanup();
});

async function signIn(phone) {
  await page.waitForSelector('#signin .phone');
  await page.fill('#signin .phone', phone);
  await page.click('#signin .send');
  await page.waitForSelector('#signin .amsg.ok');
  const code = /开发服务：(\d+)/.exec(await page.textContent('#signin .amsg'))[1];
  await page.fill('#signin .code', code);
  await page.click('#signin .login');
  await page.waitForSelector('#start:not([hidden]) .abtn');
}

test('the sign-in panel stands in front of the projects until a right code is given', async () => {
  await page.waitForSelector('#signin .phone');
  assert.equal(await page.isVisible('#start'), false);
  await page.fill('#signin .phone', '13800001111');
  await page.click('#signin .send');
  await page.waitForSelector('#signin .amsg.ok');
  const right = /开发服务：(\d+)/.exec(await page.textContent('#signin .amsg'))[1];
  assert.match(await page.textContent('#signin .send'), /^\d+ 秒后重发$/);
  assert.equal(await page.isDisabled('#signin .send'), true);
  await page.fill('#signin .code', right === '000000' ? '111111' : '000000');
  await page.click('#signin .login');
  await page.waitForFunction(() => /验证码错误/.test(document.querySelector('#signin .amsg').textContent));
  assert.equal(await page.isVisible('#start'), false);
  await page.fill('#signin .code', right);
  await page.click('#signin .login');
  await page.waitForSelector('#start:not([hidden]) .abtn');
  assert.match(await page.textContent('.abtn'), /138\*\*\*\*1111/);
  assert.equal(await page.locator('#signin').count(), 0);
});

test('an unreachable service within the grace period shows the offline banner', async () => {
  await service.stop();
  await page.reload();
  await page.waitForSelector('#banner:not([hidden])');
  assert.equal(await page.textContent('#banner'), '账号服务器暂时连不上，已进入离线可用模式。');
  assert.equal(await page.isVisible('#start'), true);
});

test('signing out returns to the sign-in panel, even offline', async () => {
  await page.click('.abtn');
  await page.click('.amenu >> text=退出登录');
  await page.waitForSelector('#signin .phone');
  assert.equal(await page.isVisible('#banner'), false);
  // Asking for a code while the service is down says so in plain words,
  // with the address tried and where to change it.
  await page.fill('#signin .phone', '13800001111');
  await page.click('#signin .send');
  await page.waitForFunction(() => /无法连接账号服务器/.test(document.querySelector('#signin .amsg').textContent));
  const msg = await page.textContent('#signin .amsg');
  assert.ok(msg.includes(`地址：${service.url}`) && msg.includes('base_url'), msg);
  const words = msg.replace(service.url, '').replace(/\S*auth\.json/, '').replace(/base_url|OSTREL_AUTH_URL/g, '');
  assert.doesNotMatch(words, /[A-Za-z]{4,}/, 'no text of the network library');
});

test('deleting the account is confirmed and signs out', async () => {
  service = await startService();
  writeAuthSettings(box, {base_url: service.url});
  await signIn('13900002222');
  await page.click('.abtn');
  await page.click('.amenu >> text=注销账号…');
  await page.waitForSelector('.modal.confirm');
  await page.click('.modal.confirm .btn.danger');
  await page.waitForSelector('#signin .phone');
  assert.deepEqual(page.errors, []);
});

test('a sign-in status that cannot be checked shows the error and a retry, never the projects', async () => {
  writeAuthSettings(box, {base_url: service.url, offline_days: '七天'});
  await page.reload();
  await page.waitForSelector('#authfail .retry');
  assert.match(await page.textContent('#authfail .amsg'), /offline_days/);
  assert.equal(await page.isVisible('#start'), false);
  assert.equal(await page.locator('#board:not([hidden])').count(), 0);
  writeAuthSettings(box, {required: false});
  await page.click('#authfail .retry');
  await page.waitForSelector('#start:not([hidden])');
  assert.equal(await page.locator('#authfail').count(), 0);
  assert.deepEqual(page.errors, []);
});
