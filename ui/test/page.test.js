// The application's page in Debian's headless Chromium, against the real core
// that serves it, driven only through the names a person (or a screen reader)
// sees: "Path", "Add", "Browse", "Compress", "Restore", "Remove", "Output
// folder" and the status region. Each test starts its own core. Screenshots of
// the main screens go to $PAGE_ARTIFACT_DIR.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { deflateSync } from "node:zlib";

import { chromium } from "playwright-core";

import { jpeg, writeImage } from "../../tests/clients/lib/images.js";
import { Core } from "./core.js";

const artifactDir = process.env.PAGE_ARTIFACT_DIR;

// The flags of the other browser test, without --disable-web-security: the
// page and the API share one origin, so nothing needs loosening.
const CHROMIUM = {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
  ],
};

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const WIDTH = 640;
const HEIGHT = 400;

let browser;
before(async () => {
  mkdirSync(artifactDir, { recursive: true });
  browser = await chromium.launch(CHROMIUM);
});
after(async () => {
  await browser?.close();
});

// A work folder with a home folder, a core, and a page on it. Fails the test
// when the page logged an error or a CSP violation, or core a sanitizer fault.
async function session(t, { viewport = { width: 1280, height: 800 } } = {}) {
  const work = mkdtempSync(join(tmpdir(), "core-page-"));
  const home = join(work, "home");
  mkdirSync(home);
  const core = new Core(work, home);
  await core.start();
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && !/Failed to load resource|ERR_CONNECTION|net::/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  page.on("request", (r) => {
    const host = new URL(r.url()).hostname;
    if (!["127.0.0.1"].includes(host) && !r.url().startsWith("data:") && !r.url().startsWith("blob:")) {
      problems.push(`contacted ${r.url()}`);
    }
  });
  t.after(async () => {
    await context.close();
    await core.stop();
    rmSync(work, { recursive: true, force: true });
  });
  await page.goto(`${core.url}/`);
  await page.getByRole("status").waitFor();
  const check = () => {
    assert.deepEqual(problems, [], "the page reported problems");
    assert.equal(core.sanitizerFault(), false, `core reported a sanitizer fault:\n${core.tail()}`);
  };
  return { work, home, core, context, page, check };
}

function pictures(dir, names, { width = WIDTH, height = HEIGHT, seed = 1 } = {}) {
  mkdirSync(dir, { recursive: true });
  const hashes = {};
  names.forEach((name, i) => {
    hashes[name] = sha256(writeImage(join(dir, name), width, height, seed + i));
  });
  return hashes;
}

function filesIn(dir) {
  if (!existsSync(dir)) return {};
  return Object.fromEntries(
    readdirSync(dir, { withFileTypes: true })
      .filter((e) => e.isFile())
      .map((e) => {
        const bytes = readFileSync(join(dir, e.name));
        return [e.name, { size: bytes.length, sha256: sha256(bytes), head: bytes.subarray(0, 12) }];
      }),
  );
}

const list = (page) => page.getByRole("listbox", { name: "Images" });
const rows = (page) => list(page).getByRole("option");
const row = (page, name) => rows(page).filter({ has: page.getByText(name, { exact: true }) });
const status = (page) => page.getByRole("status");
// A command button, named with what it will touch ("Compress 4 images") or alone when it touches nothing.
const command = (page, name) => page.getByRole("button", { name: new RegExp(`^${name}( [\\d,]+ images?)?$`) });

async function statusMatches(page, pattern, timeout = 60000) {
  await page.waitForFunction(
    (source) => new RegExp(source).test(document.querySelector('[role="status"]')?.textContent ?? ""),
    pattern.source,
    { timeout, polling: "raf" },
  );
  return status(page).textContent();
}

async function addPath(page, path) {
  await page.getByLabel("Path").fill(path);
  await page.getByLabel("Path").press("Enter");
}

async function waitForStates(page, names, state, timeout = 120000) {
  for (const name of names) {
    try {
      await row(page, name).getByText(state, { exact: true }).waitFor({ timeout });
    } catch (err) {
      // What the page showed instead, kept for whoever reads the failure.
      await shot(page, `waiting-for-${name}-${state}`.replace(/[^\w.-]+/g, "_"));
      throw err;
    }
  }
}

async function shot(page, name) {
  await page.screenshot({ path: join(artifactDir, `page-${name}.png`) });
}

async function chooseOptions(page, { mode = "replace", format = "", targetKb = "", outputDir = null }) {
  await page.getByRole("radio", { name: mode === "replace" ? /Replace the originals/ : /output folder/ }).check();
  if (outputDir !== null) await page.getByRole("textbox", { name: "Output folder", exact: true }).fill(outputDir);
  await page.getByLabel("Format").selectOption(format);
  await page.getByLabel("Target size (kB)").fill(targetKb);
}

async function select(page, names) {
  let first = true;
  for (const name of names) {
    await row(page, name).click({ modifiers: first ? [] : ["Control"] });
    first = false;
  }
}

test("adds folders through the path field and the folder browser; a name with markup shows as text", async (t) => {
  const { work, home, page, check } = await session(t);
  const typed = join(work, "typed");
  pictures(typed, ["one.png", "<b>bold.jpg", "three.gif"]);
  pictures(join(home, "Holiday"), ["beach.jpg", "sunset.png"]);
  pictures(join(home, "Holiday", "nested"), ["deep.png"]);
  pictures(join(home, "Loose"), ["keep.png", "skip.png"]);

  assert.equal(await status(page).textContent(), "No images yet");
  const started = performance.now();
  await addPath(page, typed);
  assert.match(await statusMatches(page, /^3 images, /), /^3 images, [\d.]+ (kB|MB), none compressed yet$/);
  t.diagnostic(`Add to 3 rows: ${(performance.now() - started).toFixed(0)} ms`);
  assert.deepEqual(await rows(page).locator(".name").allTextContents(), ["<b>bold.jpg", "one.png", "three.gif"]);
  // Shown as text: no element came out of the name.
  assert.equal(await list(page).locator("b").count(), 0);
  await row(page, "one.png").locator("img").evaluate((img) => img.complete || new Promise((r) => img.addEventListener("load", r)));
  assert.ok(await row(page, "one.png").locator("img").evaluate((img) => img.naturalWidth > 0), "thumbnail shown");

  // The folder browser starts at home, goes down and up, adds a whole folder.
  await page.getByRole("button", { name: "Browse" }).click();
  const dialog = page.getByRole("dialog", { name: "Add pictures" });
  await dialog.getByRole("button", { name: "Holiday/" }).waitFor();
  assert.equal(await dialog.getByRole("textbox", { name: "Folder", exact: true }).inputValue(), home);
  await dialog.getByRole("button", { name: "Holiday/" }).click();
  await dialog.getByText("beach.jpg").waitFor();
  assert.equal(await dialog.getByRole("textbox", { name: "Folder", exact: true }).inputValue(), join(home, "Holiday"));
  await shot(page, "folder-browser");
  await dialog.getByRole("button", { name: "Up", exact: true }).click();
  await dialog.getByRole("button", { name: "Loose/" }).waitFor();
  await dialog.getByRole("button", { name: "Holiday/" }).click();
  await dialog.getByRole("button", { name: "Add this folder" }).click();
  await statusMatches(page, /^6 images, /);
  for (const name of ["beach.jpg", "sunset.png", "deep.png"]) await row(page, name).waitFor();

  // Chosen entries only; the folder is remembered among the recent ones. The
  // browser opens where it was left.
  await page.getByRole("button", { name: "Browse" }).click();
  await dialog.getByText("beach.jpg").waitFor();
  assert.equal(await dialog.getByRole("textbox", { name: "Folder", exact: true }).inputValue(), join(home, "Holiday"));
  await dialog.getByRole("button", { name: "Up", exact: true }).click();
  await dialog.getByRole("button", { name: "Loose/" }).click();
  await dialog.getByLabel("keep.png").check();
  await dialog.getByRole("button", { name: "Add chosen (1)" }).click();
  await statusMatches(page, /^7 images, /);
  assert.equal(await row(page, "skip.png").count(), 0);
  await page.getByRole("button", { name: "Browse" }).click();
  const recent = dialog.getByRole("navigation", { name: "Recent folders" });
  await recent.getByRole("button", { name: join(home, "Loose") }).waitFor();
  assert.equal(await recent.getByRole("button", { name: join(home, "Holiday") }).count(), 1);
  // Shown as typed: the leading slash stays in front.
  assert.equal(await recent.getByRole("button", { name: join(home, "Loose") }).innerText(), join(home, "Loose"));
  // Dot-folders only on request.
  mkdirSync(join(home, ".cache-like"));
  await dialog.getByRole("button", { name: "Home", exact: true }).click();
  await dialog.getByRole("button", { name: "Loose/" }).waitFor();
  assert.equal(await dialog.getByRole("button", { name: ".cache-like/" }).count(), 0);
  await dialog.getByLabel(/Show hidden folders/).check();
  await dialog.getByRole("button", { name: ".cache-like/" }).waitFor();
  // A folder that cannot be read says why, in words.
  await dialog.getByRole("textbox", { name: "Folder", exact: true }).fill(join(home, "missing"));
  await dialog.getByRole("button", { name: "Go", exact: true }).click();
  assert.match(await dialog.getByRole("alert").textContent(), /^Cannot open .*missing: \S/);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  check();
});

test("compresses in place, compares, restores every original byte for byte", async (t) => {
  const { work, core, page, check } = await session(t);
  const folder = join(work, "pictures");
  const originals = pictures(folder, ["a.png", "b.jpg", "c.png", "d.gif"]);
  await addPath(page, folder);
  await statusMatches(page, /^4 images, /);

  await command(page, "Compress").click();
  await page.getByText(/^Finished: 4 images compressed/).waitFor({ timeout: 120000 });
  const totals = await statusMatches(page, /saved [\d.]+%$/);
  assert.match(totals, /^4 images, [\d.]+ (kB|MB) → [\d.]+ (kB|MB), saved [\d.]+%$/);
  await shot(page, "compressed");
  const onDisk = filesIn(folder);
  for (const name of Object.keys(originals)) {
    assert.notEqual(onDisk[name].sha256, originals[name], `${name} was not replaced`);
    assert.match(await row(page, name).textContent(), /compressed/);
  }
  assert.equal(Object.keys(filesIn(join(core.cacheDir, "backup"))).length, 4, "one backup per picture");

  // The compare view: facts of both sides, arrows move, Escape closes.
  await row(page, "a.png").dblclick();
  const compare = page.getByRole("dialog", { name: "a.png" });
  await compare.waitFor();
  await compare.getByTestId("original-facts").getByText(`${WIDTH} × ${HEIGHT} · PNG`, { exact: false }).waitFor();
  await compare.getByTestId("result-facts").getByText(`${WIDTH} × ${HEIGHT} · PNG`, { exact: false }).waitFor();
  await compare.getByRole("img", { name: "Compressed a.png" }).waitFor();
  await shot(page, "compare");
  await page.keyboard.press("ArrowRight");
  await page.getByRole("dialog", { name: "b.jpg" }).getByText(/· JPEG/).first().waitFor();
  await page.getByRole("button", { name: "Split", exact: true }).click();
  await page.getByRole("button", { name: "100%" }).click();
  await page.getByRole("slider", { name: "Split" }).fill("30");
  await shot(page, "compare-split");
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "hidden" });

  // Select all with the keyboard, then Restore.
  await list(page).focus();
  await page.keyboard.press("Home");
  await page.keyboard.press("Control+a");
  await page.getByRole("button", { name: "Restore" }).click();
  await waitForStates(page, Object.keys(originals), "restored");
  assert.match(await statusMatches(page, /none compressed yet$/), /^4 images, /);
  const back = filesIn(folder);
  for (const [name, hash] of Object.entries(originals)) assert.equal(back[name].sha256, hash, `${name} restored`);
  check();
});

test("Restore over an edit asks first, and Restore anyway keeps the edit; unusable names are reported", async (t) => {
  const { work, page, check } = await session(t);
  const folder = join(work, "pictures");
  const originals = pictures(folder, ["b.jpg"]);
  // A name that is not valid UTF-8 cannot be shown: it is left out, and the notice says so.
  mkdirSync(join(folder, "odd"));
  writeFileSync(Buffer.concat([Buffer.from(join(folder, "odd", "bad")), Buffer.from([0xff]), Buffer.from(".jpg")]), "x");
  await addPath(page, folder);
  await statusMatches(page, /^1 image, /);
  await page.getByText(/Left out: 1 name that is not valid UTF-8 \(.*bad\?\.jpg\)\./).waitFor();

  await command(page, "Compress").click();
  await waitForStates(page, ["b.jpg"], "compressed");
  // The user edits the compressed file.
  const edit = Buffer.from(filesIn(folder)["b.jpg"].head);
  writeFileSync(join(folder, "b.jpg"), Buffer.concat([edit, Buffer.alloc(3000, 7)]));
  const edited = filesIn(folder)["b.jpg"].sha256;

  await select(page, ["b.jpg"]);
  await page.getByRole("button", { name: "Restore" }).click();
  const ask = page.getByRole("dialog", { name: "Changed since it was compressed" });
  await ask.getByText(/was changed since it was compressed/).waitFor();
  await shot(page, "restore-edited");
  await ask.getByRole("button", { name: "Cancel" }).click();
  assert.equal(filesIn(folder)["b.jpg"].sha256, edited, "Cancel leaves the edit");
  await page.getByRole("button", { name: "Restore" }).click();
  await ask.getByRole("button", { name: "Restore anyway" }).click();
  await waitForStates(page, ["b.jpg"], "restored");
  const after = filesIn(folder);
  assert.equal(after["b.jpg"].sha256, originals["b.jpg"], "the original is back");
  assert.equal(after["b (edited).jpg"]?.sha256, edited, "the edit is kept beside it");
  check();
});

test("output folder chosen in the browser, WebP, target size, and Remove's confirmation", async (t) => {
  const { work, home, page, check } = await session(t);
  const folder = join(work, "pictures");
  const out = join(home, "out");
  mkdirSync(out);
  const originals = pictures(folder, ["big.jpg", "to-out.png", "to-webp.png", "keep.png"], { width: 800, height: 600 });
  await addPath(page, folder);
  await statusMatches(page, /^4 images, /);

  // Into an output folder, picked with the folder browser.
  await page.getByRole("radio", { name: /output folder/ }).check();
  await page.getByRole("button", { name: "Choose folder" }).click();
  const chooser = page.getByRole("dialog", { name: "Choose the output folder" });
  await chooser.getByRole("button", { name: "out/" }).click();
  await chooser.getByRole("button", { name: "Choose this folder" }).click();
  assert.equal(await page.getByRole("textbox", { name: "Output folder", exact: true }).inputValue(), out);
  // The options panel keeps its width: the folder row never pushes it sideways.
  const panel = await page
    .getByRole("region", { name: "Options" })
    .evaluate((p) => ({ scroll: p.scrollWidth, client: p.clientWidth, left: p.scrollLeft }));
  assert.ok(panel.scroll <= panel.client && panel.left === 0, `options panel overflows sideways: ${JSON.stringify(panel)}`);
  await shot(page, "options-output-folder");
  await select(page, ["to-out.png"]);
  await command(page, "Compress").click();
  await waitForStates(page, ["to-out.png"], "compressed");
  assert.equal(filesIn(folder)["to-out.png"].sha256, originals["to-out.png"], "original untouched");
  assert.ok(filesIn(out)["to-out.png"].size < filesIn(folder)["to-out.png"].size);

  // The options are remembered across a reload.
  await page.reload();
  assert.equal(await page.getByRole("textbox", { name: "Output folder", exact: true }).inputValue(), out);
  await row(page, "to-out.png").getByText("compressed", { exact: true }).waitFor();

  // WebP, in place.
  await chooseOptions(page, { mode: "replace", format: "webp_lossy" });
  await select(page, ["to-webp.png"]);
  await command(page, "Compress").click();
  // The row now names the file that holds the result.
  await waitForStates(page, ["to-webp.png.webp"], "compressed");
  const webp = filesIn(folder)["to-webp.png.webp"];
  assert.equal(webp?.head.toString("latin1", 8, 12), "WEBP");

  // A target size.
  const target = 20;
  assert.ok(filesIn(folder)["big.jpg"].size > target * 1000, "the picture starts above the target");
  await chooseOptions(page, { mode: "replace", format: "", targetKb: String(target) });
  await select(page, ["big.jpg"]);
  await command(page, "Compress").click();
  await waitForStates(page, ["big.jpg"], "compressed");
  assert.ok(filesIn(folder)["big.jpg"].size <= target * 1000, `big.jpg is ${filesIn(folder)["big.jpg"].size} bytes`);

  // Remove an image compressed in place: a confirmation first; Cancel keeps it.
  await select(page, ["big.jpg"]);
  await page.getByRole("button", { name: "Remove" }).click();
  const confirm = page.getByRole("dialog", { name: /^Remove 1 image/ });
  await confirm.waitFor();
  await shot(page, "remove-confirmation");
  await confirm.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await row(page, "big.jpg").count(), 1);
  await page.getByRole("button", { name: "Remove" }).click();
  await confirm.getByRole("button", { name: /^Remove and discard/ }).click();
  await row(page, "big.jpg").waitFor({ state: "detached" });
  await statusMatches(page, /^3 images, /);
  // An image never compressed goes without a question.
  await select(page, ["keep.png"]);
  await page.getByRole("button", { name: "Remove" }).click();
  await statusMatches(page, /^2 images, /);
  assert.equal(await page.getByRole("dialog").count(), 0);
  check();
});

test("the Metadata choice: keep everything keeps a JPEG's comment, remove private data removes it", async (t) => {
  const { work, home, page, check } = await session(t);
  const folder = join(work, "pictures");
  const out = join(home, "out");
  pictures(folder, ["all.jpg", "private.jpg"], { width: 800, height: 600 });
  // A comment segment right after the start of image.
  const mark = "PAGE-COMMENT-MARK";
  for (const name of ["all.jpg", "private.jpg"]) {
    const jpeg = readFileSync(join(folder, name));
    const com = Buffer.concat([Buffer.from([0xff, 0xfe, 0, mark.length + 2]), Buffer.from(mark, "latin1")]);
    writeFileSync(join(folder, name), Buffer.concat([jpeg.subarray(0, 2), com, jpeg.subarray(2)]));
  }
  await addPath(page, folder);
  await statusMatches(page, /^2 images, /);
  await chooseOptions(page, { mode: "folder", outputDir: out });

  for (const [name, metadata, kept] of [["all.jpg", "all", true], ["private.jpg", "private", false]]) {
    await page.getByLabel("Metadata").selectOption(metadata);
    await select(page, [name]);
    await command(page, "Compress").click();
    await waitForStates(page, [name], "compressed");
    const result = readFileSync(join(out, name)).toString("latin1");
    assert.equal(result.includes(mark), kept, `${name} with metadata ${metadata}`);
  }
  // The choice is remembered across a reload.
  await page.reload();
  assert.equal(await page.getByLabel("Metadata").inputValue(), "private");
  check();
});

test("the quality presets: each sends its quality, the default sends none, a custom number goes as typed", async (t) => {
  const { work, home, core, page, check } = await session(t);
  const folder = join(work, "pictures");
  const out = join(home, "out");
  // The same picture three times, at quality 100 so that every preset makes it
  // smaller, and the results' sizes compare the qualities.
  mkdirSync(folder);
  const master = execFileSync("cjpeg", ["-quality", "100", "-sample", "1x1"], {
    maxBuffer: 1 << 24,
    input: execFileSync("djpeg", ["-ppm"], { input: jpeg(800, 600, 3), maxBuffer: 1 << 24 }),
  });
  for (const name of ["fine.jpg", "default.jpg", "custom.jpg"]) writeFileSync(join(folder, name), master);
  await addPath(page, folder);
  await statusMatches(page, /^3 images, /);
  await chooseOptions(page, { mode: "folder", outputDir: out });

  const quality = page.getByRole("group", { name: "Quality" });
  // The default quality's preset is chosen at the start, and the custom number waits.
  const preset = (name) => quality.getByRole("radio", { name, exact: true });
  assert.equal(await preset("Smallest").isChecked(), true);
  const custom = quality.getByRole("spinbutton", { name: "Custom quality (1 to 100)" });
  assert.equal(await custom.isDisabled(), true);
  // Each preset says what a person sees.
  assert.match(await quality.textContent(), /Visually lossless.*differences hard to see; quality \d+/);
  await preset("Visually lossless").check();
  await shot(page, "options-quality");

  // What core was asked for, one compression at a time (its log names the options).
  const asked = () =>
    readFileSync(core.log, "utf8")
      .split("\n")
      .filter((l) => l.includes("doCompress Option:"));
  const compress = async (name) => {
    const before = asked().length;
    await select(page, [name]);
    await command(page, "Compress").click();
    await waitForStates(page, [name], "compressed");
    const lines = asked().slice(before);
    assert.equal(lines.length, 1, lines.join("\n"));
    return lines[0].match(/quality: (\d+)/)?.[1] ?? "none";
  };
  const fine = await quality.locator("#preset-visually_lossless").textContent();
  const fineQuality = fine.match(/quality (\d+)/)[1];
  assert.equal(await compress("fine.jpg"), fineQuality);
  await preset("Smallest").check();
  assert.equal(await compress("default.jpg"), "none", "the default preset leaves the quality to the server");
  await quality.getByRole("radio", { name: "Custom", exact: true }).check();
  await custom.fill("30");
  assert.equal(await compress("custom.jpg"), "30");
  const sizes = filesIn(out);
  assert.ok(
    sizes["fine.jpg"].size > sizes["default.jpg"].size && sizes["default.jpg"].size > sizes["custom.jpg"].size,
    `sizes follow the qualities: ${sizes["fine.jpg"].size}, ${sizes["default.jpg"].size}, ${sizes["custom.jpg"].size}`,
  );

  // Lossless turns the quality off; the choice is remembered across a reload.
  await page.getByRole("checkbox", { name: "Lossless" }).check();
  assert.equal(await preset("Balanced").isDisabled(), true);
  await page.getByRole("checkbox", { name: "Lossless" }).uncheck();
  await page.reload();
  assert.equal(await quality.getByRole("radio", { name: "Custom", exact: true }).isChecked(), true);
  assert.equal(await custom.inputValue(), "30");
  check();
});

test("a reload in the middle of a batch shows the same states, and the progress goes on to the end, in every tab", async (t) => {
  const { work, core, context, page, check } = await session(t);
  const folder = join(work, "many");
  const names = Array.from({ length: 40 }, (_, i) => `photo-${String(i).padStart(2, "0")}.jpg`);
  const originals = pictures(folder, names, { width: 1600, height: 1200 });
  await addPath(page, folder);
  await statusMatches(page, /^40 images, /);
  await command(page, "Compress").click();
  const progress = page.getByRole("progressbar", { name: "Compression progress" });
  await page.getByText(/^[1-9]\d* of 40 done/).waitFor({ timeout: 120000 });
  await shot(page, "progress");

  // A second tab follows the same batch.
  const other = await context.newPage();
  await other.goto(`${core.url}/`);
  await other.getByRole("progressbar", { name: "Compression progress" }).waitFor({ timeout: 10000 });

  await page.reload();
  await progress.waitFor({ timeout: 10000 });
  const afterReload = await page.locator(".progress span").textContent();
  const [, doneAtReload, total] = /^(\d+) of (\d+) done/.exec(afterReload);
  // The whole batch, also the images that finished before the reload.
  assert.equal(Number(total), 40, afterReload);
  assert.match(await page.title(), /^\d+% — Compress images$/);
  assert.ok((await page.getByText(/^(waiting|compressing…)$/).count()) > 0, "rows still waiting or compressing");
  // It goes on: more done than at the reload, then the summary.
  await page.waitForFunction(
    (n) => {
      const m = /^(\d+) of \d+ done/.exec(document.querySelector(".progress span")?.textContent ?? "");
      return !m || Number(m[1]) > n;
    },
    Number(doneAtReload),
    { timeout: 120000, polling: "raf" },
  );
  await page.getByText(/^Finished: \d+ images? compressed/).waitFor({ timeout: 180000 });
  assert.match(await statusMatches(page, /saved [\d.]+%$/), /^40 images, /);
  assert.equal(await page.getByText(/^(waiting|compressing…)$/).count(), 0);
  // Both tabs sum up the same batch, exactly as the files on disk say.
  const onDisk = filesIn(folder);
  const compressed = names.filter((n) => onDisk[n].sha256 !== originals[n]).length;
  const line = `Finished: ${compressed} images compressed`;
  assert.match(await page.locator(".summary").textContent(), new RegExp(`^${line}[,.]`));
  await other.locator(".summary").getByText(new RegExp(`^${line}[,.]`)).waitFor({ timeout: 30000 });
  assert.match(await other.getByRole("status").textContent(), /^40 images, .*saved [\d.]+%$/);
  assert.equal(await page.title(), "Compress images");
  check();
});

test("when the server stops the page says so, and when it is back the page reconnects by itself", async (t) => {
  const { work, core, page, check } = await session(t);
  const folder = join(work, "pictures");
  pictures(folder, ["a.png", "b.png"]);
  await addPath(page, folder);
  await statusMatches(page, /^2 images, /);

  await core.stop();
  const alert = page.getByRole("alert").filter({ hasText: "The server has stopped" });
  await alert.waitFor({ timeout: 20000 });
  await shot(page, "server-gone");
  await core.start(core.port);
  await alert.waitFor({ state: "hidden", timeout: 20000 });
  // A new server has a new, empty registry, and the page shows that one.
  assert.equal(await statusMatches(page, /^No images yet$/), "No images yet");
  await addPath(page, folder);
  await statusMatches(page, /^2 images, /);
  check();
});

test("dark theme and a small window; a dropped file is answered with a hint", async (t) => {
  const { work, core, page, check } = await session(t, { viewport: { width: 800, height: 600 } });
  await page.emulateMedia({ colorScheme: "dark" });
  const folder = join(work, "pictures");
  pictures(folder, ["a.png", "b.jpg", "c.gif"]);
  await addPath(page, folder);
  await statusMatches(page, /^3 images, /);
  assert.ok(await page.getByLabel("Path").isVisible());
  for (const name of ["Add", "Browse", "Compress", "Stop", "Restore", "Remove"]) {
    const button = ["Add", "Browse"].includes(name) ? page.getByRole("button", { name, exact: true }) : command(page, name);
    assert.ok(await button.isVisible(), `${name} visible at 800x600`);
    const box = await button.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 800 && box.y + box.height <= 600, `${name} inside the window`);
  }
  // A picture dropped on the page does not open in its place: the page says what works.
  const dataTransfer = await page.evaluateHandle(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["x"], "dropped.png", { type: "image/png" }));
    return dt;
  });
  await page.dispatchEvent('[role="listbox"]', "drop", { dataTransfer });
  await page.locator(".notice").filter({ hasText: "Dropping files works in the desktop application; here, type or browse to a path" }).waitFor();
  assert.equal(page.url(), `${core.url}/`);
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.notEqual(background, "rgb(246, 247, 249)", "dark background");
  await shot(page, "dark-800x600");
  check();
});

// A page of another origin (here another port of 127.0.0.1) that puts the
// application in a frame sees no application there: the browser refuses to
// show it, so nothing in it can be clicked through an overlay.
test("another origin cannot frame the page", async (t) => {
  const { work, core, context, check } = await session(t);
  pictures(join(work, "pictures"), ["a.png"]);
  const framer = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(`<!doctype html><title>Play video</title><p>Play video</p><iframe src="${core.url}/" width="900" height="500"></iframe>`);
  });
  await new Promise((resolve) => framer.listen(0, "127.0.0.1", resolve));
  t.after(() => new Promise((resolve) => framer.close(resolve)));
  const other = await context.newPage();
  await other.goto(`http://127.0.0.1:${framer.address().port}/`);
  const frame = await (await other.locator("iframe").elementHandle()).contentFrame();
  await frame.waitForLoadState("load");
  // The browser put its own error page in the frame instead of ours.
  assert.match(frame.url(), /^chrome-error:/, "the frame holds the application");
  assert.equal(await frame.getByRole("button", { name: /^Compress/ }).count(), 0, "the application shows in the frame");
  assert.equal(await frame.getByLabel("Path").count(), 0, "the path field shows in the frame");
  await shot(other, "framed-by-another-origin");
  check();
});

// A 1x1 grey PNG, deflated at the highest level: no encoder makes it smaller.
function tinyPng(path) {
  const crc = (bytes) => {
    let c = ~0;
    for (const b of bytes) {
      c ^= b;
      for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
    }
    return ~c >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0]);
  const bytes = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.from([0, 7]), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
  writeFileSync(path, bytes);
  return sha256(bytes);
}

test("typed paths: ~ is home, a relative path is refused in words, each kind of miss is told apart, an unreachable server is named", async (t) => {
  const { work, home, core, page, check } = await session(t);
  pictures(join(home, "Pictures"), ["a.png", "b.jpg"]);
  mkdirSync(join(home, "Empty"));
  writeFileSync(join(work, "notes.txt"), "text");
  const notice = page.locator(".notice");

  await addPath(page, "~/Pictures");
  await statusMatches(page, /^2 images, /);
  await row(page, "a.png").getByText(join(home, "Pictures"), { exact: true }).waitFor();

  const cases = [
    ["imgs/mix", /^Cannot add “imgs\/mix”: type a full path, e\.g\. \/home\/me\/Pictures\./],
    [join(work, "missing"), /does not exist/],
    [join(work, "notes.txt"), /is not a picture or a folder/],
    [join(home, "Empty"), /holds no pictures/],
  ];
  for (const [typed, said] of cases) {
    await addPath(page, typed);
    await notice.filter({ hasText: said }).waitFor({ timeout: 20000 });
  }
  await shot(page, "typed-paths");
  assert.match(await status(page).textContent(), /^2 images, /, "nothing was added by the refused paths");

  // An output folder inside the added folder is refused, as the command line refuses it.
  await chooseOptions(page, { mode: "folder", outputDir: join(home, "Pictures", "small") });
  await command(page, "Compress").click();
  await notice.filter({ hasText: /lies inside the added folder/ }).waitFor();
  assert.equal(existsSync(join(home, "Pictures", "small")), false);

  // The server goes away: adding says it is not reachable, in words.
  await core.stop();
  await page.getByRole("alert").filter({ hasText: "The server has stopped" }).waitFor({ timeout: 20000 });
  await addPath(page, "~/Pictures");
  await notice.filter({ hasText: /the server is not reachable/ }).waitFor({ timeout: 20000 });
  assert.equal(await notice.filter({ hasText: /Failed to fetch/ }).count(), 0);
  // After the restart the list is empty, and the folder comes back in one click.
  await core.start(core.port);
  const again = page.getByRole("navigation", { name: "Add recent folders again" });
  await again.getByRole("button", { name: join(home, "Pictures") }).click();
  await statusMatches(page, /^2 images, /);
  check();
});

test("commands touch only the selected rows that are shown, and the toolbar says how many", async (t) => {
  const { work, page, check } = await session(t);
  const folder = join(work, "pictures");
  const originals = pictures(folder, ["a.png", "b.png", "c.png", "d.png"]);
  await addPath(page, folder);
  await statusMatches(page, /^4 images, /);
  await select(page, ["a.png", "b.png"]);
  await command(page, "Compress").click();
  await waitForStates(page, ["a.png", "b.png"], "compressed");

  // Everything selected, then a filter hides the compressed ones.
  await list(page).focus();
  await page.keyboard.press("Control+a");
  await page.getByLabel("Show").selectOption("idle");
  await rows(page).nth(1).waitFor();
  assert.equal(await rows(page).count(), 2);
  await page.getByText(/2 images selected \(2 more selected are hidden by the filter and left alone\)/).waitFor();
  assert.equal(await page.getByRole("button", { name: /^Restore/ }).textContent(), "Restore");
  assert.ok(await page.getByRole("button", { name: /^Restore/ }).isDisabled(), "nothing shown to restore");
  await shot(page, "filter-hides-selected");
  await page.getByRole("button", { name: "Remove 2 images" }).click();
  await statusMatches(page, /^2 images, /);
  await page.getByLabel("Show").selectOption("all");
  for (const name of ["a.png", "b.png"]) await row(page, name).getByText("compressed", { exact: true }).waitFor();
  const onDisk = filesIn(folder);
  for (const name of ["a.png", "b.png"]) assert.notEqual(onDisk[name].sha256, originals[name], `${name} stays compressed`);
  check();
});

test("Stop mid-batch keeps what finished; a result that is not smaller is kept, not failed; the result's new name and details", async (t) => {
  const { work, core, page, check } = await session(t);
  const folder = join(work, "many");
  const names = Array.from({ length: 30 }, (_, i) => `photo-${String(i).padStart(2, "0")}.jpg`);
  const originals = pictures(folder, names, { width: 1600, height: 1200 });
  await addPath(page, folder);
  await statusMatches(page, /^30 images, /);
  await command(page, "Compress").click();
  await page.getByText(/^[1-9]\d* of 30 done/).waitFor({ timeout: 120000 });
  await page.getByRole("button", { name: /^Stop \d+ images?$/ }).click();
  await page.locator(".summary").waitFor({ timeout: 60000 });
  await shot(page, "stopped");
  const summary = await page.locator(".summary").textContent();
  const [, done, stopped] = /^Finished: (\d+) images? compressed, (\d+) stopped/.exec(summary) ?? [];
  assert.ok(Number(done) >= 1 && Number(stopped) >= 1, summary);
  assert.equal(Number(done) + Number(stopped), 30, summary);
  const onDisk = filesIn(folder);
  const kept = names.filter((n) => onDisk[n].sha256 !== originals[n]);
  assert.equal(kept.length, Number(done), "the finished ones stay compressed; the stopped ones untouched");
  assert.equal(await page.getByText(/^failed/).count(), 0, "nothing is shown failed");
  await page.getByLabel("Show").selectOption("stopped");
  assert.equal(await rows(page).first().locator(".state").textContent(), "stopped");
  await page.getByLabel("Show").selectOption("all");

  // Not smaller: kept, neutral, and not counted as failed.
  const small = join(work, "small");
  mkdirSync(small);
  const tinyHash = tinyPng(join(small, "tiny.png"));
  pictures(small, ["wide.png"], { width: 400, height: 100 });
  await addPath(page, small);
  await statusMatches(page, /^32 images, /);
  // Names from Z to A: the two new pictures are the first rows, in view.
  await page.getByRole("button", { name: "Name", exact: true }).click();
  await select(page, ["tiny.png"]);
  await command(page, "Compress").click();
  await row(page, "tiny.png").getByText("kept: already optimal", { exact: true }).waitFor({ timeout: 60000 });
  await chooseOptions(page, { mode: "replace", format: "webp_lossy" });
  await select(page, ["wide.png"]);
  await command(page, "Compress").click();
  const color = await row(page, "tiny.png").locator(".state").evaluate((e) => getComputedStyle(e).color);
  const errorColor = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--error"));
  assert.notEqual(color, errorColor.trim());
  assert.equal(filesIn(small)["tiny.png"].sha256, tinyHash);
  // WebP in place: the row shows the new name, and its folder.
  await row(page, "wide.png.webp").waitFor({ timeout: 60000 });
  await page.locator(".summary").getByText(/^Finished: 1 image compressed/).waitFor();
  assert.equal(await page.locator(".summary").getByText(/failed/).count(), 0);
  await row(page, "wide.png.webp").click();
  await page.getByRole("button", { name: "Details" }).click();
  const details = page.getByRole("dialog", { name: "Details: wide.png.webp" });
  await details.getByText(join(small, "wide.png.webp"), { exact: true }).waitFor();
  await details.getByText("WebP", { exact: true }).waitFor();
  await details.getByText("400×100", { exact: true }).first().waitFor();
  await shot(page, "details");
  await details.getByRole("button", { name: "Close" }).click();
  assert.ok(existsSync(join(small, "wide.png.webp")));
  void core;
  check();
});
