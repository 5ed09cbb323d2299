// Used by tests/packaging/check_package.sh: the page of an installed
// application reaches the board at its first start, without a sign-in.
// Usage: node package-first-start.mjs PAGE_URL FOLDER (FOLDER holds one clip).
import {launchBrowser, openPage} from './page-support.mjs';

const [url, folder] = process.argv.slice(2);
const browser = await launchBrowser();
try {
  const page = await openPage(browser, url);
  await page.waitForSelector('#start:not([hidden]) .pempty', {timeout: 20000});
  if (await page.locator('#signin').count()) throw new Error('the first screen asks to sign in');
  await page.fill('.newproj .path', folder);
  await page.click('.newproj .btn.primary');
  await page.waitForSelector('#board:not([hidden]) .board-empty h2', {timeout: 20000});
  const text = await page.textContent('.board-empty');
  if (!text.includes('文件夹里有 1 个视频')) throw new Error(`the board tells: ${text}`);
  if (page.errors.length) throw new Error(`page errors: ${page.errors.join('; ')}`);
  console.log('  the installed page reaches the board without a sign-in');
} finally {
  await browser.close();
}
