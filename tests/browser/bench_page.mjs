// Page benchmark (not part of ctest): draws a report of 3,000 items and takes a
// burst of 5,000 "scan-progress" events, measuring inside the browser.
//
//   DRAVELLE_BRIDGE_SERVER=<build>/tests/bridge_server node tests/browser/bench_page.mjs
//
// Reports the draw time of the list and the longest main-thread pause (the
// longest task Chromium saw, and the longest gap between timer ticks).
import { Home, cleanupTemps, launchBrowser, openPage, startServer } from './harness.mjs';

const ITEMS = 3000;
const EVENTS = 5000;

// Watches the main thread: long tasks (50 ms and over) and the largest gap between timer ticks.
function watchMainThread() {
  const w = { longest: 0, gap: 0, last: performance.now(), on: true };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) w.longest = Math.max(w.longest, e.duration);
  }).observe({ type: 'longtask' });
  const tick = () => {
    const now = performance.now();
    w.gap = Math.max(w.gap, now - w.last);
    w.last = now;
    if (w.on) setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
  window.benchWatch = w;
  window.benchReset = () => { w.longest = 0; w.gap = 0; w.last = performance.now(); };
}

async function main() {
  const home = new Home().settings({});
  for (let i = 0; i < ITEMS; i++) home.tree('Library/Caches/com.bench.app' + String(i).padStart(4, '0'), 1, 1000 + i, 10);
  const server = await startServer(home);
  const browser = await launchBrowser();
  try {
    const page = await openPage(browser, server);
    await page.locator('#idle').waitFor({ state: 'visible' });
    await page.evaluate(watchMainThread);

    // A real scan of the 3,000 folders, from the click to the drawn list.
    const scanMs = await page.evaluate(() => new Promise((resolve) => {
      const t0 = performance.now();
      const btn = document.getElementById('scanBtn');
      const obs = new MutationObserver(() => {
        if (document.querySelectorAll('.item').length > 0 && !btn.disabled) {
          obs.disconnect();
          resolve(performance.now() - t0);
        }
      });
      obs.observe(document.body, { childList: true, subtree: true, attributes: true });
      btn.click();
    }));
    await page.waitForFunction(() => pendingRows.length === 0);
    const rows = await page.locator('.item').count();

    // Drawing the list again from a click on a filter chip (each click redraws every row), layout included.
    await page.evaluate(() => {
      window.benchDraws = [];
      const groups = document.getElementById('groups');
      for (const chip of document.querySelectorAll('.chip')) {
        chip.addEventListener('click', () => { window.benchT0 = performance.now(); }, { capture: true });
      }
      window.benchAll = [];
      document.getElementById('tools').addEventListener('click', () => {
        void groups.offsetHeight;
        window.benchDraws.push(performance.now() - window.benchT0);
        const t0 = window.benchT0;
        // The rest of the rows arrive in slices; note when the last one is in.
        const done = () => {
          if (pendingRows.length) { setTimeout(done, 0); return; }
          void groups.offsetHeight;
          window.benchAll.push(performance.now() - t0);
        };
        setTimeout(done, 0);
      });
    });
    await page.waitForTimeout(200);
    await page.evaluate(() => window.benchReset());
    for (let i = 0; i < 8; i++) {
      await page.locator('.chip', { hasText: i % 2 ? 'All' : 'Safe' }).click();
      await page.waitForFunction((n) => window.benchAll.length >= n, i + 1, { timeout: 30000 });
      await page.waitForTimeout(100);
    }
    const draws = (await page.evaluate(() => window.benchDraws)).sort((a, b) => a - b);
    const alls = (await page.evaluate(() => window.benchAll)).sort((a, b) => a - b);
    await page.waitForTimeout(200);
    const drawPause = await page.evaluate(() => ({ longest: window.benchWatch.longest, gap: window.benchWatch.gap }));

    // The burst: 5,000 progress events through the event stream, with the progress panel showing.
    await page.evaluate((n) => {
      document.getElementById('progress').hidden = false;
      window.benchReset();
      window.benchBurst = { n: 0, first: 0, last: 0 };
      window.dravelle.listen('scan-progress', () => {
        const b = window.benchBurst;
        if (b.n === 0) b.first = performance.now();
        b.n += 1;
        b.last = performance.now();
      });
      return n;
    }, EVENTS);
    await page.waitForTimeout(300);
    await page.evaluate(() => window.benchReset());
    const payloads = [];
    for (let i = 0; i < EVENTS; i++) {
      payloads.push({ rule_index: i % 17, rule_total: 17, rule_name: 'App caches', current_path: '~/Library/Caches/com.bench.app' + i, found_bytes: i * 4096, items_found: i });
    }
    await server.emit('scan-progress', payloads);
    await page.waitForFunction((n) => window.benchBurst.n >= n, EVENTS, { timeout: 60000 });
    await page.waitForTimeout(200);
    const burst = await page.evaluate(() => ({
      received: window.benchBurst.n,
      spanMs: window.benchBurst.last - window.benchBurst.first,
      longest: window.benchWatch.longest,
      gap: window.benchWatch.gap,
      shown: document.getElementById('progFound').textContent,
    }));

    // The page's own share: 5,000 calls of its progress handler in one go, then one layout.
    const handlerMs = await page.evaluate((n) => {
      const t0 = performance.now();
      for (let i = 0; i < n; i++) {
        onScanProgress({ rule_index: i % 17, rule_total: 17, rule_name: 'App caches', current_path: '~/Library/Caches/x' + i, found_bytes: i * 4096, items_found: i });
      }
      void document.body.offsetHeight;
      return performance.now() - t0;
    }, EVENTS);

    const f = (x) => x.toFixed(1) + ' ms';
    console.log('items listed: ' + rows);
    console.log('scan of ' + ITEMS + ' folders, click to drawn list: ' + f(scanMs));
    console.log('redraw from a chip click (' + draws.length + ' clicks), first rows on screen: median ' + f(draws[draws.length >> 1]) + ', best ' + f(draws[0]) + ', worst ' + f(draws[draws.length - 1]));
    console.log('  all ' + rows + ' rows in: median ' + f(alls[alls.length >> 1]) + ', best ' + f(alls[0]) + ', worst ' + f(alls[alls.length - 1]));
    console.log('  longest task during the draws: ' + (drawPause.longest ? f(drawPause.longest) : 'none over 50 ms') + '; longest timer gap: ' + f(drawPause.gap));
    console.log('burst of ' + EVENTS + ' scan-progress events: ' + burst.received + ' received over ' + f(burst.spanMs) + ' (last shown: "' + burst.shown + '")');
    console.log('  longest task during the burst: ' + (burst.longest ? f(burst.longest) : 'none over 50 ms') + '; longest timer gap: ' + f(burst.gap));
    console.log('  the page\'s handler alone, ' + EVENTS + ' calls and one layout: ' + f(handlerMs));
    if (page.problems.length) console.log('page problems: ' + page.problems.join('; '));
  } finally {
    await browser.close();
    await server.stop();
    cleanupTemps();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
