// The compare view in Debian's headless Chromium against the real core: a
// tall and a wide picture, compressed in place, opened in the split view and
// measured pixel by pixel against the original drawn at the same place and
// size; zoom with the wheel and the keys, pan, the divider, loading and error
// states. Screenshots go to $PAGE_ARTIFACT_DIR as compare-*.png.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { chromium } from "playwright-core";

import { writeImage } from "../../tests/clients/lib/images.js";
import { Core } from "./core.js";

const artifactDir = process.env.PAGE_ARTIFACT_DIR;
const CHROMIUM = {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
};

let browser;
before(async () => {
  mkdirSync(artifactDir, { recursive: true });
  browser = await chromium.launch(CHROMIUM);
});
after(async () => {
  await browser?.close();
});

// A core with `files` (name → [width, height]) added and compressed in place,
// and the page at the given viewport. Fails the test on a page error.
async function compressed(t, files, viewport = { width: 1280, height: 800 }) {
  const work = mkdtempSync(join(tmpdir(), "core-compare-"));
  const home = join(work, "home");
  const folder = join(work, "pictures");
  mkdirSync(home);
  mkdirSync(folder);
  Object.entries(files).forEach(([name, [w, h]], i) => writeImage(join(folder, name), w, h, 3 + i));
  const core = new Core(work, home);
  await core.start();
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && !/Failed to load resource/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  t.after(async () => {
    await context.close();
    await core.stop();
    rmSync(work, { recursive: true, force: true });
  });
  await page.goto(`${core.url}/`);
  await page.getByLabel("Path").fill(folder);
  await page.getByLabel("Path").press("Enter");
  const count = Object.keys(files).length;
  await page.getByText(new RegExp(`^${count} images, `)).waitFor();
  await page.getByRole("button", { name: "Compress", exact: true }).click();
  await page.getByText(new RegExp(`^Finished: ${count} images compressed`)).waitFor({ timeout: 120000 });
  return { page, core, check: () => assert.deepEqual(problems, [], "the page reported problems") };
}

const rowOf = (page, name) =>
  page.getByRole("listbox", { name: "Images" }).getByRole("option").filter({ has: page.getByText(name, { exact: true }) });

// Opens the compare view of `name` and waits until the named pictures are drawn.
async function open(page, name) {
  await rowOf(page, name).dblclick();
  const dialog = page.getByRole("dialog", { name });
  await dialog.waitFor();
  await drawn(dialog, name);
  return dialog;
}

async function drawn(dialog, name) {
  for (const alt of [`Original of ${name}`, `Compressed ${name}`]) {
    const img = dialog.getByRole("img", { name: alt });
    await img.waitFor();
    await img.evaluate((el) => el.complete || new Promise((r) => el.addEventListener("load", r, { once: true })));
  }
}

async function shot(page, name) {
  await page.screenshot({ path: join(artifactDir, `compare-${name}.png`) });
}

const box = async (locator) => {
  const b = await locator.boundingBox();
  assert.ok(b, "not shown");
  return b;
};

// The split pane as the person sees it with the slider at `percent`, as a
// data URL, and where the divider and the original's picture are.
async function splitShot(page, dialog, percent) {
  await dialog.getByRole("slider", { name: "Split" }).fill(String(percent));
  await page.waitForFunction(
    (p) => {
      const pane = document.querySelector("dialog[open] .pane");
      const divider = pane?.querySelector('[data-testid="divider"]');
      return divider && Math.abs(parseFloat(divider.style.left) - (pane.clientWidth * p) / 100) <= 1;
    },
    percent,
    { polling: "raf" },
  );
  const png = await page.screenshot({ clip: await box(dialog.locator(".pane")) });
  return `data:image/png;base64,${png.toString("base64")}`;
}

// The slider's percent that puts the divider at `fraction` of the part of the
// picture that the pane shows.
async function onPicture(dialog, name, fraction) {
  const pane = await box(dialog.locator(".pane"));
  const picture = await box(dialog.getByRole("img", { name: `Original of ${name}` }));
  const from = Math.max(pane.x, picture.x);
  const to = Math.min(pane.x + pane.width, picture.x + picture.width);
  return Math.round(((from + (to - from) * fraction - pane.x) / pane.width) * 1000) / 10;
}

// Three views of the split pane: the slider at 100% (only the original
// shows), at 0% (only the result) and at `percent`. Measures, as the mean
// difference per colour channel (0 to 255) over the picture:
// - `composite`: the view at `percent` against the original left of the
//   divider and the result right of it (the clipping);
// - `sides`: the original against the result where both are drawn; a seam,
//   a different scale or doubled content makes this large;
// - `reference`: the original against the test's own drawing of the original
//   file at the place and size where the view draws it, and `moved`: the same
//   with the test's drawing moved by a tenth of the picture (what this measure
//   gives for a wrong place).
async function measureSplit(page, dialog, name, percent) {
  const shots = { original: await splitShot(page, dialog, 100), result: await splitShot(page, dialog, 0) };
  shots.both = await splitShot(page, dialog, percent);
  return page.evaluate(
    async ({ shots, alt, percent }) => {
      const pane = document.querySelector("dialog[open] .pane");
      const original = [...pane.querySelectorAll("img")].find((i) => i.alt === alt);
      const p = pane.getBoundingClientRect();
      const r = original.getBoundingClientRect();
      const width = Math.round(p.width);
      const height = Math.round(p.height);
      const splitX = Math.round(p.left + pane.clientLeft + (pane.clientWidth * percent) / 100 - p.left);
      const canvas = (draw) => {
        const c = document.createElement("canvas");
        c.width = width;
        c.height = height;
        const g = c.getContext("2d");
        g.imageSmoothingQuality = "high";
        draw(g);
        return g.getImageData(0, 0, width, height).data;
      };
      const decoded = async (url) => {
        const img = new Image();
        img.src = url;
        await img.decode();
        return canvas((g) => g.drawImage(img, 0, 0, width, height));
      };
      const [a, b, m] = [await decoded(shots.original), await decoded(shots.result), await decoded(shots.both)];
      const drawnAt = (dx, dy) => canvas((g) => g.drawImage(original, r.left - p.left + dx, r.top - p.top + dy, r.width, r.height));
      // Where the picture is, away from its edges and from the divider at
      // either end and at the split (its line and grip).
      const x0 = Math.max(0, Math.ceil(r.left - p.left) + 10);
      const x1 = Math.min(width, Math.floor(r.right - p.left) - 10);
      const y0 = Math.max(0, Math.ceil(r.top - p.top) + 2);
      const y1 = Math.min(height, Math.floor(r.bottom - p.top) - 2);
      const skip = (x) => x < 12 || x > width - 12 || Math.abs(x - splitX) < 12;
      const mean = (u, v, from = 0, to = width) => {
        let sum = 0;
        let n = 0;
        for (let y = y0; y < y1; y++) {
          for (let x = Math.max(from, x0); x < Math.min(to, x1); x++) {
            if (skip(x)) continue;
            const i = (y * width + x) * 4;
            sum += Math.abs(u[i] - v[i]) + Math.abs(u[i + 1] - v[i + 1]) + Math.abs(u[i + 2] - v[i + 2]);
            n += 3;
          }
        }
        return n ? sum / n : NaN;
      };
      const reference = drawnAt(0, 0);
      return {
        picture: { x: r.left - p.left, y: r.top - p.top, width: r.width, height: r.height },
        splitX,
        composite: Math.max(mean(m, a, 0, splitX), mean(m, b, splitX, width)),
        sides: mean(a, b),
        sidesNearSplit: mean(a, b, splitX - 60, splitX + 60),
        reference: mean(a, reference),
        moved: mean(drawnAt(r.width / 10, r.height / 10), reference),
      };
    },
    { shots, alt: `Original of ${name}`, percent },
  );
}

// Both sides show the same picture at the same place, where the original
// belongs: limits well above what compression and the browser's own scaling
// change, and well below what a wrong place gives.
function assertSameOnBothSides(t, m, label) {
  t.diagnostic(`${label}: ${Object.entries(m).filter(([, v]) => typeof v === "number").map(([k, v]) => `${k} ${v.toFixed(2)}`).join(", ")}`);
  const detail = `${label}: ${JSON.stringify(m)}`;
  assert.ok(m.composite < 0.5, `the divider does not show the original left and the result right: ${detail}`);
  assert.ok(m.moved > 16, `the measure cannot tell a wrong place: ${detail}`);
  assert.ok(m.sides < 6 && m.sidesNearSplit < 6, `original and result differ: ${detail}`);
  assert.ok(m.reference < 6, `the original is not where it belongs: ${detail}`);
}

test("the split view shows the same point of the picture on both sides at Fit and zoomed", async (t) => {
  const files = { "tall.png": [794, 3352], "wide.jpg": [2268, 1512] };
  const { page, check } = await compressed(t, files);
  for (const [name, [width, height]] of Object.entries(files)) {
    const dialog = await open(page, name);
    const format = name.endsWith(".png") ? "PNG" : "JPEG";
    await dialog.getByTestId("original-facts").getByText(`${width} × ${height} · ${format}`, { exact: false }).waitFor();
    await dialog.getByTestId("result-facts").getByText(`${width} × ${height} · ${format}`, { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Split", exact: true }).click();
    await drawn(dialog, name);
    assert.equal(await dialog.getByRole("button", { name: "Fit", exact: true }).getAttribute("aria-pressed"), "true");
    const fit = await measureSplit(page, dialog, name, 50);
    await shot(page, `split-fit-${name.replace(/\..*/, "")}`);
    // The whole picture is in the pane, centred, one of its sides touching.
    const pane = await box(dialog.locator(".pane"));
    const inner = { width: pane.width - 2, height: pane.height - 2 };
    const scale = Math.min(inner.width / width, inner.height / height);
    assert.ok(Math.abs(fit.picture.width - width * scale) < 1 && Math.abs(fit.picture.height - height * scale) < 1, JSON.stringify(fit));
    assertSameOnBothSides(t, fit, `${name} at Fit`);

    // Zoomed in by the wheel, the divider elsewhere.
    await page.mouse.move(pane.x + pane.width * 0.35, pane.y + pane.height * 0.4);
    await page.mouse.wheel(0, -500);
    await dialog.getByTestId("zoom").filter({ hasNotText: `${Math.round(scale * 100)}%` }).waitFor();
    const zoomed = await measureSplit(page, dialog, name, await onPicture(dialog, name, 0.3));
    assertSameOnBothSides(t, zoomed, `${name} zoomed`);
    assert.ok(zoomed.picture.width > fit.picture.width * 2, `the wheel zoomed in: ${JSON.stringify(zoomed.picture)}`);
    await shot(page, `split-zoomed-${name.replace(/\..*/, "")}`);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
  }
  check();
});
