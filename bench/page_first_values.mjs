// Loads the status page in chromium RUNS times, each in a fresh context, and
// prints the time from navigation to the first values on a card (the page's
// "first-values" mark), in ms, as JSON: {"ms": [...]}.
//   node page_first_values.mjs URL RUNS NODE_MODULES CHROMIUM
import { createRequire } from 'node:module';
import path from 'node:path';

const [url, runs, modules, chromiumPath] = process.argv.slice(2);
const { chromium } = createRequire(path.join(modules, 'x.js'))('playwright-core');
const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const ms = [];
try {
  for (let i = 0; i < Number(runs); i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(url);
    const t = await page.waitForFunction(() => performance.getEntriesByName('first-values')[0]?.startTime, null, { timeout: 15000 });
    ms.push(await t.jsonValue());
    await context.close();
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify({ ms }));
