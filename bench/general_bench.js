// The general rate table read directly on Playwright's Node API, the way the
// crawler's general reader reads it: one mobile page, navigation, the wait
// for the rows, then per row the name and the two figure cells.
//
// Usage: node bench/general_bench.js URL
// Prints "read_end_unix_s <t>", "rows <n>", "peak_rss_kib <k>" lines.
'use strict';
const path = require('path');
const { chromium, firefox } = require(path.join(__dirname, '..', 'node_modules', 'playwright-core'));

const wallNow = () => (performance.timeOrigin + performance.now()) / 1000;

(async () => {
  const url = process.argv[2];
  // The crawler launches its browser set before it reads; so does this.
  const [chrome, fox] = await Promise.all([
    chromium.launch({ executablePath: '/usr/bin/chromium' }),
    firefox.launch({ channel: 'moz-firefox', executablePath: '/usr/bin/firefox-esr' }),
  ]);
  const context = await chrome.newContext({
    userAgent: 'Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36',
    hasTouch: true,
    viewport: { width: 412, height: 915 },
    screen: { width: 412, height: 915 },
  });
  const page = await context.newPage();
  await page.goto(url, { timeout: 120000, waitUntil: 'load' });
  const entries = page.locator('table#Dolar > tbody > tr');
  await entries.waitFor({ timeout: 120000, state: 'visible' }).catch(() => {});
  const value = async (cell) => {
    const texts = await cell.allInnerTexts();
    return texts.length ? texts[0].split(' ')[0].replace('=', '') : '';
  };
  let kept = 0;
  for (const entry of await entries.all()) {
    const title = await entry.locator('span.nombre').textContent({ timeout: 30000 }).catch(() => '');
    if (!title) continue;
    const compra = parseFloat((await value(entry.locator('td:nth-child(2)'))).replace(/[^0-9.]/g, '')) || 0;
    const venta = parseFloat((await value(entry.locator('td:nth-child(3)'))).replace(/[^0-9.]/g, '')) || 0;
    if (compra !== 0 && venta !== 0) kept++;
  }
  const readEnd = wallNow();
  await page.close();
  await context.close();
  await Promise.all([chrome.close(), fox.close()]);
  console.log(`read_end_unix_s ${readEnd.toFixed(6)}`);
  console.log(`rows ${kept}`);
  console.log(`peak_rss_kib ${process.resourceUsage().maxRSS}`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
