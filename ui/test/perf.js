// Figures for the page with many images, against the real core:
//  - 10,000 images: time from pressing Enter in "Path" to the first rows and
//    to the complete list (the status region names all of them);
//  - 100,000 images: time to the complete list, frame times while the list
//    scrolls (requestAnimationFrame intervals and Chrome's own counters), DOM
//    size, and the page's memory.
// The pictures are hard links to one small PNG, so making them is cheap.
//   ui/test/perf.sh [CORE_BINARY]   (prints one JSON object)
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { chromium } from "playwright-core";

import { writeImage } from "../../tests/clients/lib/images.js";
import { Core } from "./core.js";

const COUNTS = (process.env.PERF_COUNTS ?? "10000,100000").split(",").map(Number);
const SCROLL_FRAMES = 300;

const work = mkdtempSync(join(tmpdir(), "core-page-perf-"));
const home = join(work, "home");
mkdirSync(home);
const source = join(work, "one.png");
writeImage(source, 64, 48, 7);

function folderOf(count) {
  const dir = join(work, `images-${count}`);
  mkdirSync(dir);
  // A file system allows some tens of thousands of links to one file.
  let target = source;
  for (let i = 0; i < count; i++) {
    const name = join(dir, `img-${String(i).padStart(6, "0")}.png`);
    if (i % 50000 === 0) {
      copyFileSync(source, name);
      target = name;
    } else {
      linkSync(target, name);
    }
  }
  return dir;
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run", "--enable-precise-memory-info"],
});
const figures = {};
try {
  for (const count of COUNTS) {
    const folder = folderOf(count);
    const core = new Core(join(work, `core-${count}`), home);
    await core.start();
    try {
      const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Performance.enable");
      await page.goto(`${core.url}/`);
      await page.getByRole("status").waitFor();
      await page.getByLabel("Path").fill(folder);

      // Timed inside the page, from the key press to the DOM states.
      const timing = page.evaluate((wanted) => new Promise((resolve) => {
        const input = document.querySelector("input[type=text]");
        let start = 0;
        let firstRows = 0;
        input.addEventListener("keydown", () => (start = performance.now()), { once: true });
        const watch = () => {
          if (start && !firstRows && document.querySelector('[role="option"][id^="row-"]')) firstRows = performance.now() - start;
          const text = document.querySelector('[role="status"]')?.textContent ?? "";
          if (start && text.startsWith(`${wanted.toLocaleString("en-US")} images`)) {
            resolve({ firstRowsMs: Math.round(firstRows), completeMs: Math.round(performance.now() - start) });
          } else {
            requestAnimationFrame(watch);
          }
        };
        requestAnimationFrame(watch);
      }), count);
      await page.getByLabel("Path").press("Enter");
      const result = { ...(await timing) };

      // Scroll through the list: one step per frame, as a wheel would.
      const before = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
      const frames = await page.evaluate((n) => new Promise((resolve) => {
        const viewport = document.querySelector('[role="listbox"]');
        const deltas = [];
        let last = 0;
        let i = 0;
        const step = (now) => {
          if (last) deltas.push(now - last);
          last = now;
          viewport.scrollTop += 97;
          if (++i < n) requestAnimationFrame(step);
          else resolve({ deltas, scrollTop: viewport.scrollTop, rowsInDom: viewport.querySelectorAll('[role="option"]').length });
        };
        requestAnimationFrame(step);
      }), SCROLL_FRAMES);
      const afterScroll = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
      const sorted = [...frames.deltas].sort((a, b) => a - b);
      const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
      result.scroll = {
        frames: sorted.length,
        medianMs: +pick(0.5).toFixed(1),
        p95Ms: +pick(0.95).toFixed(1),
        maxMs: +sorted.at(-1).toFixed(1),
        scriptMsPerFrame: +(((afterScroll.ScriptDuration - before.ScriptDuration) * 1000) / sorted.length).toFixed(2),
        layoutMsPerFrame: +(((afterScroll.LayoutDuration - before.LayoutDuration) * 1000) / sorted.length).toFixed(2),
        rowsInDom: frames.rowsInDom,
      };
      await cdp.send("HeapProfiler.collectGarbage");
      const metrics = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
      result.memory = {
        jsHeapUsedMB: +(metrics.JSHeapUsedSize / 1e6).toFixed(1),
        jsHeapTotalMB: +(metrics.JSHeapTotalSize / 1e6).toFixed(1),
        domNodes: metrics.Nodes,
      };
      figures[count] = result;
      await page.close();
    } finally {
      await core.stop();
    }
    rmSync(folder, { recursive: true, force: true });
  }
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
console.log(JSON.stringify(figures, null, 1));
