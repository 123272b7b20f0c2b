// The compare view in Debian's headless Chromium against the real core: a
// tall and a wide picture, compressed in place, opened in the split view and
// measured pixel by pixel against the original drawn at the same place and
// size; zoom with the wheel and the keys, pan, the divider, loading and error
// states. Screenshots go to $PAGE_ARTIFACT_DIR as compare-*.png.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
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

// The JPEG with an EXIF segment that holds only the orientation (1 to 8).
function withOrientation(jpeg, orientation) {
  const tiff = Buffer.from([0x4d, 0x4d, 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0]);
  const body = Buffer.concat([Buffer.from("Exif\0\0", "latin1"), tiff]);
  const head = Buffer.from([0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 0xff]);
  // After SOI and the JFIF segment, when there is one.
  const at = jpeg[3] === 0xe0 ? 4 + jpeg.readUInt16BE(4) : 2;
  return Buffer.concat([jpeg.subarray(0, at), head, body, jpeg.subarray(at)]);
}

// A core with `files` (name → [width, height, EXIF orientation]) added and
// compressed in place, and the page at the given viewport. Fails the test on
// a page error.
async function compressed(t, files, viewport = { width: 1280, height: 800 }) {
  const work = mkdtempSync(join(tmpdir(), "core-compare-"));
  const home = join(work, "home");
  const folder = join(work, "pictures");
  mkdirSync(home);
  mkdirSync(folder);
  Object.entries(files).forEach(([name, [w, h, orientation]], i) => {
    const bytes = writeImage(join(folder, name), w, h, 3 + i);
    if (orientation) writeFileSync(join(folder, name), withOrientation(bytes, orientation));
  });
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
  await page.getByText(new RegExp(`^${count} images?, `)).waitFor();
  await page.getByRole("button", { name: /^Compress( [\d,]+ images?)?$/ }).click();
  await page.getByText(new RegExp(`^Finished: ${count} images? compressed`)).waitFor({ timeout: 120000 });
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
  // turned.jpg is stored 1500 × 1000 and shown on its side (orientation 6).
  const files = { "tall.png": [794, 3352], "turned.jpg": [1500, 1000, 6], "wide.jpg": [2268, 1512] };
  const shown = { "tall.png": [794, 3352], "turned.jpg": [1000, 1500], "wide.jpg": [2268, 1512] };
  const { page, check } = await compressed(t, files);
  for (const [name, [width, height]] of Object.entries(shown)) {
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

// The pane's inside (without its border) and the picture's place in it.
async function placed(dialog, name, which = 0) {
  const pane = await box(dialog.locator(".pane").nth(which));
  const picture = await box(dialog.getByRole("img", { name }));
  return { pane: { x: pane.x + 1, y: pane.y + 1, width: pane.width - 2, height: pane.height - 2 }, picture };
}

async function zoomIs(dialog, text) {
  await dialog.getByTestId("zoom").getByText(text, { exact: true }).waitFor();
}

test("zoom with the wheel and the keys, pan with the arrows and by dragging, Page keys move, the divider drags", async (t) => {
  const { page, check } = await compressed(t, { "a-wide.jpg": [2268, 1512], "b-small.png": [400, 300] });
  const dialog = await open(page, "a-wide.jpg");
  const original = "Original of a-wide.jpg";
  await dialog.getByTestId("original-facts").getByText("2268 × 1512 · JPEG", { exact: false }).waitFor();

  // Side by side, both panes draw the picture at the same place.
  const sameInBoth = async () => {
    const a = await placed(dialog, original, 0);
    const b = await placed(dialog, "Compressed a-wide.jpg", 1);
    for (const k of ["x", "y"]) assert.ok(Math.abs(a.picture[k] - a.pane[k] - (b.picture[k] - b.pane[k])) <= 0.5, k);
    for (const k of ["width", "height"]) assert.ok(Math.abs(a.picture[k] - b.picture[k]) <= 0.5, k);
  };
  await sameInBoth();

  // The wheel zooms around the pointer: the picture point under it stays.
  const before = await placed(dialog, original);
  const at = { x: before.picture.x + before.picture.width * 0.3, y: before.picture.y + before.picture.height * 0.45 };
  const fitText = await dialog.getByTestId("zoom").textContent();
  await page.mouse.move(at.x, at.y);
  await page.mouse.wheel(0, -600);
  await dialog.getByTestId("zoom").filter({ hasNotText: fitText }).waitFor();
  const wheeled = await placed(dialog, original);
  assert.ok(wheeled.picture.width > before.picture.width * 1.5, "zoomed in");
  for (const [k, size] of [["x", "width"], ["y", "height"]]) {
    const was = (at[k] - before.picture[k]) / before.picture[size];
    const now = (at[k] - wheeled.picture[k]) / wheeled.picture[size];
    assert.ok(Math.abs(was - now) * wheeled.picture[size] <= 1, `${k}: the point under the pointer moved from ${was} to ${now}`);
  }
  await sameInBoth();

  // Keys: 1 is 100%, + and - step, 0 fits.
  const steps = [
    ["1", "100%"],
    ["+", "150%"],
    ["+", "200%"],
    ["-", "150%"],
    ["-", "100%"],
    ["-", "67%"],
    ["0", fitText],
    ["1", "100%"],
  ];
  for (const [key, text] of steps) {
    await page.keyboard.press(key);
    await zoomIs(dialog, text);
  }
  assert.equal((await placed(dialog, original)).picture.width, 2268);
  assert.equal(await dialog.getByRole("button", { name: "100%" }).getAttribute("aria-pressed"), "true");
  await shot(page, "side-100");

  // At 100% the arrows pan by a fifth of the pane and stop at the edges; the
  // view stays on this image.
  const start = await placed(dialog, original);
  const pans = [
    ["ArrowRight", -Math.round(start.pane.width * 0.2), 0],
    ["ArrowDown", 0, -Math.round(start.pane.height * 0.2)],
    ["ArrowLeft", Math.round(start.pane.width * 0.2), 0],
  ];
  for (const [key, dx, dy] of pans) {
    const from = await placed(dialog, original);
    await page.keyboard.press(key);
    await page.waitForFunction(
      ({ alt, x, y }) => {
        const r = document.querySelector(`dialog[open] img[alt="${alt}"]`).getBoundingClientRect();
        return Math.abs(r.x - x) <= 1 && Math.abs(r.y - y) <= 1;
      },
      { alt: original, x: from.picture.x + dx, y: from.picture.y + dy },
      { polling: "raf" },
    );
  }
  for (let i = 0; i < 12; i++) await page.keyboard.press("ArrowLeft");
  for (let i = 0; i < 12; i++) await page.keyboard.press("ArrowUp");
  await page.waitForFunction(
    (alt) => {
      const pane = document.querySelector("dialog[open] .pane");
      const p = pane.getBoundingClientRect();
      const r = document.querySelector(`dialog[open] img[alt="${alt}"]`).getBoundingClientRect();
      return r.x === p.x + pane.clientLeft && r.y === p.y + pane.clientTop;
    },
    original,
    { polling: "raf" },
  );
  assert.equal(await page.getByRole("dialog", { name: "a-wide.jpg" }).count(), 1);

  // Dragging pans by as much as the pointer moved.
  const dragFrom = await placed(dialog, original);
  const grab = { x: dragFrom.pane.x + dragFrom.pane.width / 2, y: dragFrom.pane.y + dragFrom.pane.height / 2 };
  await page.mouse.move(grab.x, grab.y);
  await page.mouse.down();
  await page.mouse.move(grab.x - 60, grab.y - 40, { steps: 4 });
  await page.mouse.move(grab.x - 150, grab.y - 90, { steps: 4 });
  await page.mouse.up();
  const dragged = await placed(dialog, original);
  assert.deepEqual([dragged.picture.x - dragFrom.picture.x, dragged.picture.y - dragFrom.picture.y], [-150, -90]);

  // Page Down moves to the next image; with nothing to pan there (after 0),
  // the arrows move too.
  await page.keyboard.press("PageDown");
  const small = page.getByRole("dialog", { name: "b-small.png" });
  await drawn(small, "b-small.png");
  await page.keyboard.press("0");
  await zoomIs(small, "100%"); // a small picture is not enlarged to fit
  assert.equal(await small.getByRole("button", { name: "Fit", exact: true }).getAttribute("aria-pressed"), "true");
  await small.getByText(/^Arrows or Page Up\/Page Down: previous\/next image/).waitFor();
  await page.keyboard.press("ArrowLeft");
  await drawn(dialog, "a-wide.jpg");

  // The divider drags from anywhere along its line, and only over the picture.
  await page.keyboard.press("0");
  await dialog.getByRole("button", { name: "Split", exact: true }).click();
  await drawn(dialog, "a-wide.jpg");
  const fitted = await placed(dialog, original);
  const divider = await box(dialog.getByTestId("divider"));
  const line = divider.x + divider.width / 2;
  await page.mouse.move(line, fitted.picture.y + fitted.picture.height * 0.1);
  await page.mouse.down();
  const target = fitted.pane.x + fitted.pane.width * 0.25;
  await page.mouse.move(target, fitted.picture.y + fitted.picture.height * 0.12, { steps: 6 });
  await page.mouse.up();
  const slider = dialog.getByRole("slider", { name: "Split" });
  const percent = Number(await slider.inputValue());
  assert.ok(Math.abs(percent - 25) <= 0.2, `slider at ${percent}`);
  const clip = await dialog.getByRole("img", { name: "Compressed a-wide.jpg" }).evaluate((img) => img.parentElement.style.clipPath);
  const clipX = Number(/inset\(0(?:px)? 0(?:px)? 0(?:px)? ([\d.]+)px\)/.exec(clip)?.[1]);
  assert.ok(Math.abs(clipX - (target - fitted.pane.x)) <= 1, `the result is cut at ${clip}, the pointer was at ${target - fitted.pane.x}`);
  assert.deepEqual(await placed(dialog, original), fitted, "dragging the divider moved the picture");
  await shot(page, "divider");
  // Past the picture's edge the divider stops at it.
  const moved = await box(dialog.getByTestId("divider"));
  await page.mouse.move(moved.x + moved.width / 2, fitted.picture.y + fitted.picture.height * 0.9);
  await page.mouse.down();
  await page.mouse.move(fitted.pane.x + 2, fitted.picture.y + fitted.picture.height * 0.9, { steps: 4 });
  await page.mouse.up();
  const stopped = await box(dialog.getByTestId("divider"));
  assert.ok(Math.abs(stopped.x + stopped.width / 2 - Math.max(fitted.picture.x, fitted.pane.x)) <= 1, "stops at the picture's edge");
  check();
});

test("a side that is loading says so; one that cannot be loaded says why and can be tried again", async (t) => {
  const { page, check } = await compressed(t, { "photo.jpg": [1600, 1200] });
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/image/*/original", async (route) => {
    await held;
    await route.continue();
  });
  await rowOf(page, "photo.jpg").dblclick();
  const dialog = page.getByRole("dialog", { name: "photo.jpg" });
  await dialog.getByText("Loading the original…", { exact: false }).waitFor();
  await dialog.getByRole("img", { name: "Compressed photo.jpg" }).waitFor();
  assert.equal(await dialog.getByRole("img", { name: "Original of photo.jpg" }).count(), 0);
  await shot(page, "loading");
  release();
  await drawn(dialog, "photo.jpg");
  await dialog.getByText("Loading the original…", { exact: false }).waitFor({ state: "detached" });
  await page.unroute("**/image/*/original");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });

  // The result is gone (404) when the view opens.
  await page.route("**/image/*/compressed*", (route) => route.fulfill({ status: 404, body: "" }));
  await rowOf(page, "photo.jpg").dblclick();
  const alert = dialog.getByRole("alert");
  await alert.getByText("The result cannot be loaded: the file is not there any more.", { exact: false }).waitFor();
  await dialog.getByRole("img", { name: "Original of photo.jpg" }).waitFor();
  await shot(page, "error");
  await page.unroute("**/image/*/compressed*");
  await alert.getByRole("button", { name: "Try again" }).click();
  await drawn(dialog, "photo.jpg");
  assert.equal(await dialog.getByRole("alert").count(), 0);
  check();
});
