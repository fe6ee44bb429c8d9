// The Node side of bench/browser_bench: the same flows on Playwright's own
// Node API, with the same playwright-core and the same browsers.
//   node browser_bench.js launch
//   node browser_bench.js cycle URL N ENGINE...
'use strict';
const path = require('path');
const root = process.env.PLAYWRIGHT_DRIVER_PATH || path.join(__dirname, '..');
const pw = require(path.join(root, 'node_modules', 'playwright-core'));

const launchers = {
  chromium: () => pw.chromium.launch({executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium'}),
  firefox: () => pw.firefox.launch({channel: 'moz-firefox',
                                    executablePath: process.env.FIREFOX_PATH || '/usr/bin/firefox-esr'}),
};

async function launchSet(names, together) {
  const t = performance.now();
  const browsers = together ? await Promise.all(names.map((n) => launchers[n]()))
                            : [];
  if (!together) for (const n of names) browsers.push(await launchers[n]());
  const ms = performance.now() - t;
  await Promise.all(browsers.map((b) => b.close()));
  return ms;
}

async function cycle(browser, url) {
  const context = await browser.newContext({
    userAgent: 'Mozilla/5.0 (Linux; Android 13) bench', hasTouch: true,
    viewport: {width: 412, height: 915}, screen: {width: 412, height: 915}});
  const page = await context.newPage();
  await page.goto(url, {timeout: 30000, waitUntil: 'load'});
  for (let i = 0; i < 20; i++) await page.locator('#t' + i).textContent();
  await context.close();
}

function peakRss() {
  console.log('peak_rss_kib ' + process.resourceUsage().maxRSS);
}

async function main() {
  const [mode, url, n, ...engines] = process.argv.slice(2);
  if (mode === 'launch') {
    for (let round = 0; round < 3; round++) {
      console.log('launch_pair_sequential_ms ' + (await launchSet(['chromium', 'firefox'], false)).toFixed(1));
      console.log('launch_pair_concurrent_ms ' + (await launchSet(['chromium', 'firefox'], true)).toFixed(1));
    }
  } else if (mode === 'cycle') {
    for (const e of engines) {
      const b = await launchers[e]();
      await cycle(b, url);  // warm-up, not counted
      const t = performance.now();
      for (let k = 0; k < Number(n); k++) await cycle(b, url);
      console.log(`cycle_${e}_ms ` + ((performance.now() - t) / Number(n)).toFixed(2));
      await b.close();
    }
  } else {
    console.error('usage: browser_bench.js launch | cycle URL N ENGINE...');
    process.exit(64);
  }
  peakRss();
}
main().catch((e) => { console.error(e); process.exit(1); });
