// The whole system driven from a web page in headless Chromium, as the
// application's web view drives it: page/scenario.js includes a folder of
// generated pictures, compresses them four ways (page/plan.js), shows every
// thumbnail and result, and restores them all; this file checks what the page
// reports, the files on disk while the results are in force, and that every
// original comes back byte for byte. A screenshot of the page with all its
// pictures is kept in $BROWSER_ARTIFACT_DIR.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { chromium } from "playwright-core";

import { writeImage } from "../lib/images.js";
import { baseUrl } from "../lib/server.js";
import { HEIGHT, PICTURES, THUMBNAIL_BOX, WIDTH, resultName, targetSizeOf } from "./page/plan.js";
import { startPageServer } from "./page_server.js";

const cacheDir = process.env.CORE_CACHE_DIR;
const artifactDir = process.env.BROWSER_ARTIFACT_DIR;

// Debian's Chromium; nothing is downloaded. The page comes from our own server
// on another port, so every gRPC-Web call is cross-origin. core answers
// gRPC-Web POSTs with permissive CORS headers, but the browser first sends an
// OPTIONS pre-flight (the calls carry non-simple headers), and core answers
// every OPTIONS with 404 on purpose and has no route that could serve the page
// itself. So the browser runs with its web-security checks off: no pre-flight,
// and the page may read the image endpoint's answers. Only 127.0.0.1 is
// contacted, which the test checks.
const CHROMIUM = {
  executablePath: "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1280, height: 900 },
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-web-security",
  ],
};

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// name -> {size, sha256, head} of every file in `dir` (none if it is missing).
function filesIn(dir) {
  if (!existsSync(dir)) return {};
  return Object.fromEntries(readdirSync(dir).map((name) => {
    const bytes = readFileSync(join(dir, name));
    return [name, { size: bytes.length, sha256: sha256(bytes), head: bytes.subarray(0, 12) }];
  }));
}

test("a page in Chromium includes, compresses four ways, shows every picture and restores them all", { timeout: 300000 }, async () => {
  assert.ok(cacheDir && artifactDir, "start the test with browser/run.sh");
  const work = mkdtempSync(join(tmpdir(), "core-browser-"));
  const folder = join(work, "pictures");
  const outputDir = join(work, "out");
  const backups = join(cacheDir, "backup");
  mkdirSync(folder);
  mkdirSync(outputDir);
  const originals = new Map(PICTURES.map((p, i) => [p.name, sha256(writeImage(join(folder, p.name), WIDTH, HEIGHT, i + 1))]));

  const pages = await startPageServer();
  let context = null;
  const browserLog = [];
  const contacted = [];
  let atCheckpoint = null;
  try {
    context = await chromium.launchPersistentContext(join(work, "chromium-profile"), CHROMIUM);
    const page = context.pages()[0] ?? (await context.newPage());
    page.on("console", (m) => browserLog.push(`${m.type()}: ${m.text()}`));
    page.on("pageerror", (e) => browserLog.push(`page error: ${e.message}`));
    page.on("requestfailed", (r) => browserLog.push(`failed: ${r.url()} ${r.failure()?.errorText}`));
    page.on("request", (r) => contacted.push(new URL(r.url()).hostname));

    // The page calls this once every picture is on screen, before it restores.
    await page.exposeFunction("checkpoint", async (report) => {
      mkdirSync(artifactDir, { recursive: true });
      const screenshot = join(artifactDir, "browser-scenario.png");
      await page.screenshot({ path: screenshot, fullPage: true });
      atCheckpoint = { report, folder: filesIn(folder), out: filesIn(outputDir), backups: filesIn(backups), screenshot };
    });

    const query = new URLSearchParams({ core: baseUrl, folder, out: outputDir });
    await page.goto(`${pages.origin}/page/?${query}`);
    await page.waitForFunction(() => window.outcome !== undefined, null, { timeout: 280000, polling: 100 });
    const outcome = await page.evaluate(() => window.outcome);
    const why = (text) => `${text}\n--- browser console\n${browserLog.join("\n")}\n--- page outcome\n${JSON.stringify(outcome, null, 1)}`;

    assert.equal(outcome.error, null, why("the page failed"));
    assert.deepEqual(outcome.include, { done: true, included: PICTURES.length, names: PICTURES.map((p) => p.name) }, why("Include"));
    assert.ok(outcome.compressAnswers.length === 4 && outcome.compressAnswers.every((a) => a.success), why("Compress answers"));

    // Progress: START then SUCCESS for every picture, nothing else.
    for (const p of outcome.pictures) {
      const events = outcome.events.filter((e) => e.id === p.id);
      assert.deepEqual(events.map((e) => e.status), ["START", "SUCCESS"], why(`events of ${p.name}: ${JSON.stringify(events)}`));
    }
    assert.equal(outcome.events.length, 2 * PICTURES.length, why("stray events"));

    // The pictures as the page showed them.
    assert.ok(atCheckpoint, why("the page never reached the checkpoint"));
    assert.deepEqual(outcome.pictures, atCheckpoint.report.pictures);
    for (const p of outcome.pictures) {
      const success = outcome.events.find((e) => e.id === p.id && e.status === "SUCCESS");
      const size = success.compressedSize;
      assert.ok(size > 0 && size < p.originalSize, why(`${p.name}: ${size} bytes from ${p.originalSize}`));
      if (p.kind === "targetSize") {
        assert.ok(size <= targetSizeOf(p.originalSize), why(`${p.name}: ${size} bytes, wanted ${targetSizeOf(p.originalSize)}`));
      }

      // A real thumbnail, not the larger placeholder, in the picture's proportions.
      const { thumbnail, result } = p;
      assert.ok(thumbnail.loaded, why(`thumbnail of ${p.name}: ${JSON.stringify(thumbnail)}`));
      assert.equal(Math.max(thumbnail.width, thumbnail.height), THUMBNAIL_BOX, why(`thumbnail of ${p.name}: ${JSON.stringify(thumbnail)}`));
      assert.ok(Math.abs(thumbnail.height - (THUMBNAIL_BOX * HEIGHT) / WIDTH) <= 1, why(`thumbnail of ${p.name}: ${JSON.stringify(thumbnail)}`));

      assert.ok(result?.loaded, why(`result of ${p.name}: ${JSON.stringify(result)}`));
      if (p.kind === "targetSize") {
        assert.ok(result.width > 0 && result.width <= WIDTH, why(`result of ${p.name}: ${JSON.stringify(result)}`));
        assert.ok(Math.abs(result.height / result.width - HEIGHT / WIDTH) < 0.02, why(`result of ${p.name}: ${JSON.stringify(result)}`));
      } else {
        assert.deepEqual([result.width, result.height], [WIDTH, HEIGHT], why(`result of ${p.name}: ${JSON.stringify(result)}`));
      }

      // The files while the results are in force.
      const { folder: inFolder, out: inOut } = atCheckpoint;
      const original = originals.get(p.name);
      const written = p.kind === "outputDir" ? inOut[p.name] : inFolder[resultName(p)];
      assert.equal(written?.size, size, `${p.name}: result file ${JSON.stringify(written)}, reported ${size} bytes`);
      assert.notEqual(written.sha256, original, `${p.name}: the result is the original`);
      if (p.kind === "outputDir") assert.equal(inFolder[p.name]?.sha256, original, `${p.name}: original touched`);
      if (p.kind === "webp") {
        assert.equal(inFolder[p.name], undefined, `${p.name}: still next to its WebP`);
        assert.equal(written.head.toString("latin1", 8, 12), "WEBP", `${p.name}.webp is not WebP`);
      }
    }
    // One backup per picture whose result took its original's place.
    const replaced = PICTURES.filter((p) => p.kind !== "outputDir").length;
    assert.equal(Object.keys(atCheckpoint.backups).length, replaced, `backups: ${Object.keys(atCheckpoint.backups)}`);

    // Restore: results gone, originals served and back on disk byte for byte.
    assert.equal(outcome.restoreAnswer, true, why("Restore answer"));
    for (const p of outcome.pictures) {
      const after = outcome.afterRestore.find((a) => a.id === p.id);
      assert.deepEqual(after, { id: p.id, compressedStatus: 404, originalStatus: 200, originalBytes: p.originalSize }, why(`${p.name} after Restore`));
    }
    const restored = filesIn(folder);
    assert.deepEqual(Object.keys(restored).sort(), PICTURES.map((p) => p.name), "files in the folder after Restore");
    for (const p of PICTURES) assert.equal(restored[p.name].sha256, originals.get(p.name), `${p.name} is not the original`);
    assert.deepEqual(filesIn(outputDir), {}, "results left in the output folder");
    assert.deepEqual(Object.keys(filesIn(backups)), [], "backups left after Restore");

    assert.deepEqual([...new Set(contacted)], ["127.0.0.1"], "hosts the browser contacted");
  } finally {
    await context?.close();
    await pages.close();
    rmSync(work, { recursive: true, force: true });
  }
});
