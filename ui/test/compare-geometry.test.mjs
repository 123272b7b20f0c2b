// The compare view's geometry (src/compare/geometry.ts) under node's test
// runner: fit, zoom around a point, clamping the pan, the split position.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { transformSync } from "esbuild";

let dir;
let g;
before(async () => {
  const source = readFileSync(fileURLToPath(new URL("../src/compare/geometry.ts", import.meta.url)), "utf8");
  const { code } = transformSync(source, { loader: "ts", format: "esm" });
  dir = mkdtempSync(join(tmpdir(), "geometry-test-"));
  writeFileSync(join(dir, "geometry.mjs"), code);
  g = await import(join(dir, "geometry.mjs"));
});
after(() => rmSync(dir, { recursive: true, force: true }));

const PANE = { width: 600, height: 500 };
const TALL = { width: 794, height: 3352 };
const WIDE = { width: 2268, height: 1512 };
const SMALL = { width: 300, height: 200 };

// The picture's rectangle in the pane.
function rect(view, pane, picture) {
  const o = g.offsetOf(view, pane);
  return { x: o.x, y: o.y, width: picture.width * view.scale, height: picture.height * view.scale };
}

test("Fit shows the whole picture, centred, never enlarged", () => {
  const cases = [
    // [picture, expected scale, the side that touches the pane]
    [TALL, 500 / 3352, "height"],
    [WIDE, 600 / 2268, "width"],
    [SMALL, 1, null],
    [{ width: 6000, height: 4000 }, 0.1, "width"],
  ];
  for (const [picture, scale, touches] of cases) {
    const view = g.clampView(g.fitView(PANE, picture), PANE, picture);
    assert.ok(Math.abs(view.scale - scale) < 1e-12, `${picture.width}x${picture.height}: ${view.scale}`);
    const r = rect(view, PANE, picture);
    assert.ok(r.x >= 0 && r.y >= 0 && r.x + r.width <= PANE.width + 0.5 && r.y + r.height <= PANE.height + 0.5);
    // Centred to the pixel on both axes.
    assert.ok(Math.abs(r.x - (PANE.width - r.width) / 2) <= 0.5 && Math.abs(r.y - (PANE.height - r.height) / 2) <= 0.5);
    if (touches) assert.ok(Math.abs(r[touches] - PANE[touches]) < 1e-9);
    assert.equal(g.canPan(view, PANE, picture), false);
  }
  // A view at Fit follows a new pane size; a zoomed one does not change scale.
  const bigger = { width: 1200, height: 1000 };
  assert.equal(g.clampView(g.fitView(PANE, WIDE), bigger, WIDE).scale, 1200 / 2268);
  const zoomed = { scale: 0.5, cx: 1134, cy: 756, fit: false };
  assert.equal(g.clampView(zoomed, bigger, WIDE).scale, 0.5);
});

test("zooming keeps the picture point under the pointer in place, within 25% to 800%", () => {
  const start = g.clampView({ scale: 1, cx: 1000, cy: 700, fit: false }, PANE, WIDE);
  const cases = [
    // [new scale, pointer in the pane]
    [2, { x: 150, y: 100 }],
    [8, { x: 599, y: 0 }],
    [1.5, { x: 300, y: 250 }],
    [0.5, { x: 420, y: 380 }],
  ];
  for (const [scale, at] of cases) {
    const before = g.pictureAt(start, PANE, at);
    const next = g.zoomAt(start, scale, at, PANE, WIDE);
    assert.equal(next.scale, scale);
    const after = g.pictureAt(next, PANE, at);
    // Offsets are whole pixels: the point moves by at most half a pixel on screen.
    assert.ok(Math.abs(after.x - before.x) * scale <= 0.5 && Math.abs(after.y - before.y) * scale <= 0.5, `${scale} at ${at.x},${at.y}`);
  }
  assert.equal(g.zoomAt(start, 50, { x: 0, y: 0 }, PANE, WIDE).scale, g.MAX_ZOOM);
  assert.equal(g.zoomAt(start, 0.01, { x: 0, y: 0 }, PANE, WIDE).scale, g.MIN_ZOOM);
  // A picture that needs less than 25% to fit may still be shown whole.
  const huge = { width: 6000, height: 4000 };
  assert.equal(g.zoomAt(g.fitView(PANE, huge), 0.01, { x: 0, y: 0 }, PANE, huge).scale, 0.1);
  // Zooming out around a corner of a small picture keeps it centred.
  const out = g.zoomAt(g.clampView({ scale: 4, cx: 0, cy: 0, fit: false }, PANE, SMALL), 1, { x: 0, y: 0 }, PANE, SMALL);
  assert.deepEqual(rect(out, PANE, SMALL), { x: 150, y: 150, width: 300, height: 200 });
});

test("panning stops at the picture's edges and does not move a picture that fits", () => {
  const view = g.clampView({ scale: 1, cx: 1134, cy: 756, fit: false }, PANE, WIDE);
  assert.equal(g.canPan(view, PANE, WIDE), true);
  const cases = [
    // [dx, dy, expected x, expected y] of the picture's corner after the pan
    [100, 0, 300 - 1134 + 100, 250 - 756],
    [1e6, 1e6, 0, 0],
    [-1e6, -1e6, 600 - 2268, 500 - 1512],
    [0, -200, 300 - 1134, 250 - 756 - 200],
  ];
  for (const [dx, dy, x, y] of cases) {
    const r = rect(g.panBy(view, dx, dy, PANE, WIDE), PANE, WIDE);
    assert.deepEqual([r.x, r.y], [x, y], `pan by ${dx},${dy}`);
  }
  // The tall picture at 100%, 794 wide in a 600 pane: to its left and bottom edges.
  const tall = g.panBy(g.zoomAt(g.fitView(PANE, TALL), 1, { x: 300, y: 250 }, PANE, TALL), 500, -1e6, PANE, TALL);
  const r = rect(tall, PANE, TALL);
  assert.deepEqual([r.x, r.y], [0, 500 - 3352]);
  // A picture that fits stays centred whatever the pan.
  const small = g.panBy(g.clampView({ scale: 1, cx: 150, cy: 100, fit: false }, PANE, SMALL), 80, -40, PANE, SMALL);
  assert.deepEqual(rect(small, PANE, SMALL), { x: 150, y: 150, width: 300, height: 200 });
  assert.equal(g.canPan(small, PANE, SMALL), false);
});

test("zoom steps and the wheel", () => {
  const steps = [
    // [scale, direction, next]
    [500 / 3352, 1, 0.25],
    [0.25, -1, 0.25],
    [1, 1, 1.5],
    [1, -1, 2 / 3],
    [1.2, -1, 1],
    [8, 1, 8],
    [6, 1, 8],
  ];
  for (const [scale, direction, next] of steps) assert.equal(g.zoomStep(scale, direction), next, `${scale} ${direction}`);
  // Up one notch and down one notch come back; scrolling down zooms out.
  assert.ok(Math.abs(g.wheelScale(g.wheelScale(1, -100), 100) - 1) < 1e-12);
  assert.ok(g.wheelScale(1, 100) < 1 && g.wheelScale(1, -100) > 1);
  assert.deepEqual(["12%", "25%", "100%", "800%", "7.5%"], [0.1234, 0.25, 1, 8, 0.075].map(g.zoomText));
});

test("the split stays on the part of the pane the picture covers", () => {
  const fit = g.clampView(g.fitView(PANE, TALL), PANE, TALL);
  const r = rect(fit, PANE, TALL); // about 118 wide, centred
  const cases = [
    // [pointer x, expected pane x of the split]
    [300, 300],
    [0, r.x],
    [599, r.x + r.width],
    [r.x + 10, r.x + 10],
  ];
  for (const [x, expected] of cases) {
    assert.ok(Math.abs(g.splitAt(x, fit, PANE, TALL) * PANE.width - expected) < 1e-9, `pointer at ${x}`);
  }
  // Zoomed in past the pane's edges, any point of the pane is on the picture.
  const zoomed = g.zoomAt(g.fitView(PANE, WIDE), 2, { x: 300, y: 250 }, PANE, WIDE);
  assert.equal(g.splitAt(0, zoomed, PANE, WIDE), 0);
  assert.equal(g.splitAt(600, zoomed, PANE, WIDE), 1);
});
