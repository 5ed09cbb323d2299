// The window opens as the user left it: the size given to it, and
// maximised when it was closed maximised (kept in the data folder).
import {test, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {makeSandbox, writeSystemAuthSettings} from '../e2e/page-support.mjs';
import {openWindow} from './window-driver.mjs';

const box = makeSandbox('ostrel-webkit-geometry-');
writeSystemAuthSettings(box, {required: false});
after(() => box.cleanup());

async function started() {
  const w = await openWindow(box);
  await w.waitForSelector('.pempty');
  return w;
}
const kept = () => JSON.parse(fs.readFileSync(path.join(box.appData, 'window.json'), 'utf8'));

test('the size and the maximised state of the window are kept from one start to the next', async () => {
  let w = await started();
  await w.cmd('POST', '/window/rect', {width: 1000, height: 700});
  await w.close();
  assert.deepEqual(kept(), {width: 1000, height: 700, maximized: false});

  w = await started();
  assert.deepEqual(await w.run(() => [innerWidth, innerHeight]), [1000, 700], 'opened at the size it was left at');
  await w.cmd('POST', '/window/maximize', {});
  await w.waitFor(() => innerWidth > 1000, {what: 'maximised'});
  await w.close();
  assert.deepEqual(kept(), {width: 1000, height: 700, maximized: true}, 'the size to come back to is kept');

  w = await started();
  await w.waitFor(() => innerWidth > 1000 && innerHeight > 700, {what: 'opened maximised'});
  await w.close();
});
